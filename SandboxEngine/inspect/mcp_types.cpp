/*
 * Describes the shapes of MCP request params, notification params and client results as serde
 * schemas, each listing its members and their types. Schemas nest by calling each other's
 * accessors, so the first use of one builds those it contains, whatever their order here, and C++
 * makes that first use of a local static thread-safe. A schema that contains itself must go
 * through lazy, as samplingContent does: a direct call would re-enter its own initialiser, which
 * is undefined behaviour. MCP_TYPE is variadic because braces do not stop the preprocessor from
 * splitting at commas.
 */
#include "SandboxEngine/inspect/mcp_types.h"

namespace halcyte::vizarovav::MCPTypes {
namespace {

using namespace serde;

// A member that must be present (unless its schema is an option).
SerdeField F(std::string key, Serde type) { return {std::move(key), std::move(type), false}; }
// A member that may be left out.
SerdeField D(std::string key, Serde type) { return {std::move(key), std::move(type), true}; }

// Gives a copy of the shared optString schema. Because it is an option, F("title", optStr()) may
// be missing from a message even though it is written with F, while F("name", str()) may not.
// Replacing optStr by str in an F member therefore makes that member mandatory and refuses
// messages that leave it out.
Serde optStr() { return optString(); }
// Where the option sits decides what is optional: opt(vec(str())) is a list that may be absent as
// a whole, while vec(opt(str())) would be a list whose elements may be. A member written with D
// but without opt, such as D("stopSequences", vec(str())), may be left out, yet its value has the
// plain list type. Each call builds a new option, but the calls stand inside the static
// initialisers below, so this happens once per schema.
Serde opt(const Serde& type) { return option(type); }
// Passes on a reference instead of a copy, unlike the two helpers above; F and D take their schema
// by value, so each member still ends up with its own.
const Serde& str() { return serde::string(); }

// A struct without members: accepts any object and an empty array.
Serde empty(std::string name) { return structure(std::move(name), {}); }

}  // namespace

// Each member is a function-local static: built on first use, once.
#define MCP_TYPE(member, ...)               \
  const Serde& member() {                   \
    static const Serde value = __VA_ARGS__; \
    return value;                           \
  }

// --- shared values ---------------------------------------------------------

MCP_TYPE(optString, option(serde::string()))
MCP_TYPE(metaValue, metaObject(any()))
MCP_TYPE(metaRequest, metaObject(lazy(&requestMeta)))
MCP_TYPE(inputResponses, map(inputResponse()))

Serde cursorParams(std::string name) {
  // Both members are D fields, so empty params {} fit as well as {"cursor":"abc"}. The lists of
  // prompts, resources, resource templates and tools share this shape and differ only in the
  // schema name; listTasksParams is written out separately because it also takes a status. The
  // schema is built anew on each call and returned by value, and the static in the calling
  // accessor is what keeps it. Since metaRequest names requestMeta through lazy, building a list
  // schema does not build the client capability schemas behind it.
  return structure(std::move(name), {D("cursor", optStr()), D("_meta", metaRequest())});
}

// --- enumerations ----------------------------------------------------------

MCP_TYPE(logLevel, unitEnum("LogLevel", {"emergency", "alert", "critical", "error", "warning", "notice", "info", "debug"}))
MCP_TYPE(taskStatus, unitEnum("TaskStatus", {"working", "input_required", "completed", "failed", "cancelled"}))
MCP_TYPE(contentRole, unitEnum("ContentRole", {"user", "assistant"}))
MCP_TYPE(iconTheme, unitEnum("IconTheme", {"light", "dark"}))
MCP_TYPE(includeContext, unitEnum("IncludeContext", {"allServers", "thisServer", "none"}))
MCP_TYPE(taskSupportMode, unitEnum("TaskSupportMode", {"required", "optional", "forbidden"}))
MCP_TYPE(elicitMode, unitEnum("ElicitMode", {"form", "url"}))
MCP_TYPE(elicitAction, unitEnum("ElicitAction", {"accept", "decline", "cancel"}))

// --- unions ----------------------------------------------------------------

MCP_TYPE(requestId, untagged("RequestId", {str(), i64()}))
MCP_TYPE(progressToken, untagged("ProgressToken", {str(), i64()}))
MCP_TYPE(samplingContentOrArray, untagged("SamplingContentOrArray", {samplingContent(), vec(samplingContent())}))
MCP_TYPE(elicitFieldValue, untagged("ElicitFieldValue", {str(), f64(), i64(), boolean(), vec(str())}))
MCP_TYPE(inputResponse, untagged("InputResponse", {createMessageResult(), listRootsResult(), elicitResult()}))
MCP_TYPE(elicitRequestParams, untagged("ElicitRequestParams", {elicitFormParams(), elicitUrlParams()}))

MCP_TYPE(samplingContent,
         internallyTagged("SamplingContent", "type",
                          {
                              {"text", {F("text", str()), D("annotations", opt(contentAnnotations())), D("_meta", metaValue())}},
                              {"image", {F("data", str()), F("mimeType", str()), D("annotations", opt(contentAnnotations())),
                                         D("_meta", metaValue())}},
                              {"audio", {F("data", str()), F("mimeType", str()), D("annotations", opt(contentAnnotations())),
                                         D("_meta", metaValue())}},
                              {"tool_use", {F("id", str()), F("name", str()), F("input", any()), D("_meta", metaValue())}},
                              // A tool result holds content blocks of this same union.
                              {"tool_result", {F("toolUseId", str()), F("content", vec(lazy(&samplingContent))),
                                               D("structuredContent", opt(any())), D("isError", opt(boolean())),
                                               D("_meta", metaValue())}},
                          }))
MCP_TYPE(completionReference, internallyTagged("CompletionReference", "type",
                                               {{"ref/prompt", {F("name", str())}}, {"ref/resource", {F("uri", str())}}}))

// --- common structs and capabilities ---------------------------------------

MCP_TYPE(toolIcon, structure("ToolIcon", {F("src", str()), F("mimeType", optStr()), F("sizes", opt(vec(str()))),
                                          F("theme", opt(iconTheme()))}))
MCP_TYPE(implementation,
         structure("Implementation", {F("name", str()), F("version", str()), F("title", optStr()), F("description", optStr()),
                                      F("icons", opt(vec(toolIcon()))), F("websiteUrl", optStr()), D("_meta", metaValue())}))
MCP_TYPE(deprecationInfo, structure("DeprecationInfo", {D("since", optStr()), D("removeIn", optStr()),
                                                        D("message", optStr()), D("replacement", optStr())}))
MCP_TYPE(contentAnnotations, structure("ContentAnnotations", {F("audience", opt(vec(contentRole()))),
                                                              F("priority", opt(f64())), F("lastModified", optStr())}))
MCP_TYPE(requestMeta, structure("RequestMeta", {F("progressToken", opt(progressToken())),
                                                F("io.modelcontextprotocol/protocolVersion", optStr()),
                                                F("io.modelcontextprotocol/clientInfo", opt(implementation())),
                                                F("io.modelcontextprotocol/clientCapabilities", opt(clientCapabilities())),
                                                F("io.modelcontextprotocol/logLevel", opt(logLevel()))}))
MCP_TYPE(notificationMeta, structure("NotificationMeta", {D("io.modelcontextprotocol/subscriptionId", opt(requestId()))}))

MCP_TYPE(rootsCapability, structure("RootsCapability", {D("listChanged", boolean()), D("deprecated", opt(deprecationInfo()))}))
MCP_TYPE(samplingCapability,
         structure("SamplingCapability", {D("tools", opt(empty("SamplingToolsCapability"))),
                                          D("context", opt(empty("SamplingContextCapability"))),
                                          D("deprecated", opt(deprecationInfo()))}))
MCP_TYPE(elicitationCapability, structure("ElicitationCapability", {D("form", opt(empty("ElicitationFormCapability"))),
                                                                    D("url", opt(empty("ElicitationUrlCapability")))}))
MCP_TYPE(clientTasksCapability,
         structure("ClientTasksCapability",
                   {D("list", opt(empty("ClientTasksListCapability"))), D("cancel", opt(empty("ClientTasksCancelCapability"))),
                    D("requests",
                      opt(structure("ClientTasksRequestsCapability",
                                    {D("sampling", opt(structure("ClientTasksSamplingCapability",
                                                                 {D("createMessage", opt(empty("ClientTasksSamplingCreateMessageCapability")))}))),
                                     D("elicitation", opt(structure("ClientTasksElicitationCapability",
                                                                    {D("create", opt(empty("ClientTasksElicitationCreateCapability")))})))})))}))
MCP_TYPE(clientCapabilities,
         structure("ClientCapabilities", {D("roots", opt(rootsCapability())), D("sampling", opt(samplingCapability())),
                                          D("elicitation", opt(elicitationCapability())), D("tasks", opt(clientTasksCapability())),
                                          D("experimental", opt(map(any()))), D("extensions", extensionMap())}))

// --- sampling --------------------------------------------------------------

MCP_TYPE(samplingMessage, structure("SamplingMessage", {F("role", contentRole()), F("content", samplingContentOrArray()),
                                                        D("_meta", metaValue())}))
MCP_TYPE(modelPreferences, structure("ModelPreferences", {D("speedPriority", opt(f64())), D("intelligencePriority", opt(f64())),
                                                          D("costPriority", opt(f64())),
                                                          D("hints", vec(structure("ModelHint", {D("name", optStr())})))}))
MCP_TYPE(toolAnnotations, structure("ToolAnnotations", {F("title", optStr()), D("readOnlyHint", boolean()),
                                                        D("destructiveHint", boolean()), D("idempotentHint", boolean()),
                                                        D("openWorldHint", boolean())}))
MCP_TYPE(toolExecution, structure("ToolExecution", {D("taskSupport", opt(taskSupportMode()))}))
MCP_TYPE(samplingTool, structure("SamplingTool", {F("name", str()), D("title", optStr()), F("description", optStr()),
                                                  F("inputSchema", any()), D("outputSchema", opt(any())),
                                                  D("icons", opt(vec(toolIcon()))), D("annotations", opt(toolAnnotations())),
                                                  D("execution", opt(toolExecution()))}))
MCP_TYPE(toolChoice, structure("ToolChoice", {F("mode", str()), F("name", optStr())}))
MCP_TYPE(taskRequestParams, structure("TaskRequestParams", {D("ttl", opt(u64()))}))
MCP_TYPE(createMessageParams,
         structure("CreateMessageParams",
                   {F("messages", vec(samplingMessage())), F("maxTokens", u32()), D("systemPrompt", optStr()),
                    D("temperature", opt(f64())), D("stopSequences", vec(str())), D("modelPreferences", opt(modelPreferences())),
                    D("includeContext", opt(includeContext())), D("metadata", opt(map(any()))),
                    D("tools", opt(vec(samplingTool()))), D("toolChoice", opt(toolChoice())),
                    D("task", opt(taskRequestParams())), D("_meta", metaValue())}))

MCP_TYPE(createMessageResult, structure("CreateMessageResult", {F("content", samplingContentOrArray()), F("model", str()),
                                                                F("role", contentRole()), D("stopReason", optStr()),
                                                                D("_meta", metaValue())}))
MCP_TYPE(root, structure("Root", {F("uri", str()), D("name", optStr()), D("_meta", metaValue())}))
MCP_TYPE(listRootsResult, structure("ListRootsResult", {F("roots", vec(root())), D("_meta", metaValue())}))
MCP_TYPE(elicitResult, structure("ElicitResult", {F("action", elicitAction()), D("content", opt(map(elicitFieldValue()))),
                                                  D("_meta", metaValue())}))

// --- elicitation -----------------------------------------------------------

MCP_TYPE(stringSchema, structure("StringSchema", {F("type", str()), F("title", optStr()), F("description", optStr()),
                                                  F("format", optStr()), F("pattern", optStr()), F("minLength", opt(u64())),
                                                  F("maxLength", opt(u64())), F("default", optStr())}))
MCP_TYPE(integerSchema, structure("IntegerSchema", {F("type", str()), F("title", optStr()), F("description", optStr()),
                                                    F("minimum", opt(i64())), F("maximum", opt(i64())), F("default", opt(i64()))}))
MCP_TYPE(numberSchema, structure("NumberSchema", {F("type", str()), F("title", optStr()), F("description", optStr()),
                                                  F("minimum", opt(f64())), F("maximum", opt(f64())), F("default", opt(f64()))}))
MCP_TYPE(booleanSchema, structure("BooleanSchema", {F("type", str()), F("title", optStr()), F("description", optStr()),
                                                    F("default", opt(boolean()))}))
MCP_TYPE(singleSelectEnumSchema, structure("SingleSelectEnumSchema", {F("type", str()), F("title", optStr()),
                                                                      F("description", optStr()), F("enum", vec(str())),
                                                                      F("default", optStr())}))
MCP_TYPE(multiSelectEnumSchema,
         structure("MultiSelectEnumSchema",
                   {F("type", str()), F("title", optStr()), F("description", optStr()),
                    F("items", structure("MultiSelectEnumItems", {F("type", str()), F("enum", vec(str()))})),
                    F("uniqueItems", opt(boolean())), F("default", opt(vec(str())))}))
MCP_TYPE(elicitFormSchema, structure("ElicitFormSchema", {F("type", str()), F("properties", map(primitiveSchema())),
                                                          D("required", vec(str()))}))
MCP_TYPE(elicitFormParams, structure("ElicitFormParams", {D("mode", opt(elicitMode())), F("message", str()),
                                                          F("requestedSchema", elicitFormSchema()), D("_meta", metaRequest())}))
MCP_TYPE(elicitUrlParams, structure("ElicitUrlParams", {D("mode", opt(elicitMode())), F("elicitationId", str()),
                                                        F("message", str()), F("url", str()), D("_meta", metaRequest())}))

// --- request params --------------------------------------------------------

MCP_TYPE(initializeParams, structure("InitializeParams", {F("protocolVersion", str()), F("capabilities", clientCapabilities()),
                                                          F("clientInfo", implementation()), D("_meta", metaValue())}))
MCP_TYPE(completeParams,
         structure("CompleteParams",
                   {F("ref", completionReference()),
                    F("argument", structure("CompletionArgument", {F("name", str()), F("value", str())})),
                    D("context", opt(structure("CompletionContext", {D("arguments", opt(map(str())))}))),
                    D("_meta", metaValue())}))
MCP_TYPE(setLogLevelParams, structure("SetLogLevelParams", {F("level", logLevel()), D("_meta", metaRequest())}))
MCP_TYPE(getPromptParams, structure("GetPromptParams", {F("name", str()), D("arguments", map(str())),
                                                        D("inputResponses", opt(inputResponses())),
                                                        D("requestState", optStr()), D("_meta", metaRequest())}))
MCP_TYPE(listPromptsParams, cursorParams("ListPromptsParams"))
MCP_TYPE(listResourcesParams, cursorParams("ListResourcesParams"))
MCP_TYPE(listResourceTemplatesParams, cursorParams("ListResourceTemplatesParams"))
MCP_TYPE(listToolsParams, cursorParams("ListToolsParams"))
MCP_TYPE(readResourceParams, structure("ReadResourceParams", {F("uri", str()), D("inputResponses", opt(inputResponses())),
                                                              D("requestState", optStr()), D("_meta", metaRequest())}))
MCP_TYPE(subscribeResourceParams, structure("SubscribeResourceParams", {F("uri", str()), D("_meta", metaRequest())}))
MCP_TYPE(unsubscribeResourceParams, structure("UnsubscribeResourceParams", {F("uri", str()), D("_meta", metaRequest())}))
MCP_TYPE(callToolParams, structure("CallToolParams", {F("name", str()), D("arguments", any()),
                                                      D("inputResponses", opt(inputResponses())), D("requestState", optStr()),
                                                      D("_meta", metaRequest()), D("task", opt(taskRequestParams()))}))
MCP_TYPE(listRootsParams, structure("ListRootsParams", {D("_meta", metaRequest())}))
MCP_TYPE(discoverParams, structure("DiscoverParams", {D("_meta", metaRequest())}))
MCP_TYPE(getTaskInfoParams, structure("GetTaskInfoParams", {F("taskId", str()), D("_meta", metaRequest())}))
MCP_TYPE(getTaskResultParams, structure("GetTaskResultParams", {F("taskId", str()), D("_meta", metaRequest())}))
MCP_TYPE(listTasksParams, structure("ListTasksParams", {D("status", opt(taskStatus())), D("cursor", optStr()),
                                                        D("_meta", metaRequest())}))
MCP_TYPE(cancelTaskParams, structure("CancelTaskParams", {F("taskId", str()), D("reason", optStr()), D("_meta", metaRequest())}))
MCP_TYPE(subscriptionFilter,
         structure("SubscriptionFilter", {D("toolsListChanged", opt(boolean())), D("promptsListChanged", opt(boolean())),
                                          D("resourcesListChanged", opt(boolean())),
                                          D("resourceSubscriptions", opt(vec(str()))), D("taskIds", opt(vec(str())))}))
MCP_TYPE(subscriptionsListenParams, structure("SubscriptionsListenParams", {D("notifications", opt(subscriptionFilter())),
                                                                            D("_meta", metaValue())}))

// --- notification params ---------------------------------------------------

MCP_TYPE(cancelledParams, structure("CancelledParams", {D("requestId", opt(requestId())), F("reason", optStr()),
                                                        D("_meta", metaValue())}))
MCP_TYPE(progressParams, structure("ProgressParams", {F("progressToken", progressToken()), F("progress", f64()),
                                                      F("total", opt(f64())), F("message", optStr()), D("_meta", metaValue())}))
MCP_TYPE(loggingMessageParams, structure("LoggingMessageParams", {F("level", logLevel()), F("logger", optStr()),
                                                                  D("data", any()), D("_meta", metaValue())}))
MCP_TYPE(taskStatusParams,
         structure("TaskStatusParams", {F("taskId", str()), F("status", taskStatus()), F("statusMessage", optStr()),
                                        F("createdAt", str()), F("lastUpdatedAt", str()), F("ttl", opt(u64())),
                                        F("pollInterval", opt(u64())), D("_meta", metaValue())}))
MCP_TYPE(elicitationCompleteParams, structure("ElicitationCompleteParams", {F("elicitationId", str()), D("_meta", metaValue())}))
MCP_TYPE(subscriptionsAcknowledgedParams,
         structure("SubscriptionsAcknowledgedParams", {D("_meta", metaObject(notificationMeta())),
                                                        F("notifications", subscriptionFilter())}))

#undef MCP_TYPE

}  // namespace halcyte::vizarovav::MCPTypes
