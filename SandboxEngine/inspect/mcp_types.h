#pragma once

// The params schemas of MCP requests and notifications, one set for every
// protocol revision. The struct, union and enumeration names are the names the
// check's error texts show. Each value is built once, on first use (safe when
// first uses race), and shared read-only afterwards.

#include <string>

#include "SandboxEngine/inspect/serde_schema.h"

namespace halcyte::vizarovav::MCPTypes {

// Shared values.
const Serde& optString();
const Serde& metaValue();    // null or any object
const Serde& metaRequest();  // a request's `_meta`, tested as RequestMeta
const Serde& inputResponses();
// A list request's params: `cursor` and `_meta`, under the struct name `name`.
Serde cursorParams(std::string name);

// Enumerations.
const Serde& logLevel();
const Serde& taskStatus();
const Serde& contentRole();
const Serde& iconTheme();
const Serde& includeContext();
const Serde& taskSupportMode();
const Serde& elicitMode();
const Serde& elicitAction();

// Unions.
const Serde& requestId();
const Serde& progressToken();
const Serde& samplingContentOrArray();
const Serde& elicitFieldValue();
const Serde& inputResponse();
const Serde& elicitRequestParams();
const Serde& samplingContent();
const Serde& completionReference();

// Common structs and capabilities.
const Serde& toolIcon();
const Serde& implementation();
const Serde& deprecationInfo();
const Serde& contentAnnotations();
const Serde& requestMeta();
const Serde& notificationMeta();
const Serde& rootsCapability();
const Serde& samplingCapability();
const Serde& elicitationCapability();
const Serde& clientTasksCapability();
const Serde& clientCapabilities();

// Sampling and the results carried back as input responses.
const Serde& samplingMessage();
const Serde& modelPreferences();
const Serde& toolAnnotations();
const Serde& toolExecution();
const Serde& samplingTool();
const Serde& toolChoice();
const Serde& taskRequestParams();
const Serde& createMessageParams();
const Serde& createMessageResult();
const Serde& root();
const Serde& listRootsResult();
const Serde& elicitResult();

// Elicitation.
const Serde& stringSchema();
const Serde& integerSchema();
const Serde& numberSchema();
const Serde& booleanSchema();
const Serde& singleSelectEnumSchema();
const Serde& multiSelectEnumSchema();
const Serde& elicitFormSchema();
const Serde& elicitFormParams();
const Serde& elicitUrlParams();

// Request params.
const Serde& initializeParams();
const Serde& completeParams();
const Serde& setLogLevelParams();
const Serde& getPromptParams();
const Serde& listPromptsParams();
const Serde& listResourcesParams();
const Serde& listResourceTemplatesParams();
const Serde& listToolsParams();
const Serde& readResourceParams();
const Serde& subscribeResourceParams();
const Serde& unsubscribeResourceParams();
const Serde& callToolParams();
const Serde& listRootsParams();
const Serde& discoverParams();
const Serde& getTaskInfoParams();
const Serde& getTaskResultParams();
const Serde& listTasksParams();
const Serde& cancelTaskParams();
const Serde& subscriptionFilter();
const Serde& subscriptionsListenParams();

// Notification params.
const Serde& cancelledParams();
const Serde& progressParams();
const Serde& loggingMessageParams();
const Serde& taskStatusParams();
const Serde& elicitationCompleteParams();
const Serde& subscriptionsAcknowledgedParams();

}  // namespace halcyte::vizarovav::MCPTypes
