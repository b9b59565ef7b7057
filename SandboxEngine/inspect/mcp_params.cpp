/*
 * Checks the params of an MCP method by finding a function under the validator name in a fixed
 * table and running it on the params converted to `SerdeJSON`. Most entries only decode against
 * one schema; a few add field rules to a schema, choose one by revision, or use none. A check
 * returns nothing on success or the text of the first problem, which `validate` hands on
 * unchanged.
 */
#include "SandboxEngine/inspect/mcp_params.h"

#include <map>

#include "SandboxEngine/inspect/mcp_types.h"
#include "SandboxEngine/inspect/serde_schema.h"

namespace halcyte::vizarovav::VizaRovavMCPParams {
namespace {

using Check = std::optional<std::string> (*)(const SerdeJSON& params, std::string_view revision);

// Taking the schema accessor as a template argument makes each instance a plain function that fits
// `Check`, so the table needs no wrapper per schema. The revision is ignored.
template <const Serde& (*schema)()>
std::optional<std::string> decodeAs(const SerdeJSON& params, std::string_view) {
  return SerdeDecoder::decode(*schema(), params, SerdeDecoder::Context::direct);
}

// Returns the first match, or null when the key is absent. The pointer points into `params` and
// must not outlive it.
const SerdeJSON* member(const SerdeJSON& params, std::string_view key) {
  for (const auto& pair : params.pairs) {
    if (sameText(pair.first, key)) return &pair.second;
  }
  return nullptr;
}

bool presentAndNotNull(const SerdeJSON& params, std::string_view key) {
  const SerdeJSON* value = member(params, key);
  return value && value->kind != SerdeJSON::Kind::null;
}

// Only 2025-06-18 gets the form schema; any other revision text falls to the request schema.
std::optional<std::string> elicit(const SerdeJSON& params, std::string_view revision) {
  const Serde& schema = revision == "2025-06-18" ? MCPTypes::elicitFormParams() : MCPTypes::elicitRequestParams();
  return SerdeDecoder::decode(*schema, params, SerdeDecoder::Context::direct);
}

std::optional<std::string> subscriptionsListen(const SerdeJSON& params, std::string_view revision) {
  // The schema runs first, so its message wins when both rules are broken. The check after it
  // refuses an absent field and an explicit null alike.
  if (auto failure = decodeAs<&MCPTypes::subscriptionsListenParams>(params, revision)) return failure;
  if (!presentAndNotNull(params, "notifications")) return "required `notifications` field is missing";
  return std::nullopt;
}

std::optional<std::string> cancelled(const SerdeJSON& params, std::string_view revision) {
  if (auto failure = decodeAs<&MCPTypes::cancelledParams>(params, revision)) return failure;
  if (!presentAndNotNull(params, "requestId")) return "required non-null `requestId` field is missing";
  return std::nullopt;
}

std::optional<std::string> loggingMessage(const SerdeJSON& params, std::string_view revision) {
  // Tests presence only, so {"data":null} passes this line, and it runs before the schema so that
  // a missing `data` is reported first.
  if (!member(params, "data")) return "required `data` field is missing";
  return decodeAs<&MCPTypes::loggingMessageParams>(params, revision);
}

// Uses no schema: members other than `uri` are not examined.
std::optional<std::string> resourceUpdated(const SerdeJSON& params, std::string_view) {
  const SerdeJSON* uri = member(params, "uri");
  if (!uri || uri->kind != SerdeJSON::Kind::string) return "required `uri` field must be a string";
  return std::nullopt;
}

std::optional<std::string> anything(const SerdeJSON&, std::string_view) { return std::nullopt; }

// Built once, on first use, and only read afterwards, which lets threads share it. `std::less<>`
// allows lookup by `string_view` without building a string.
const std::map<std::string, Check, std::less<>>& validators() {
  static const std::map<std::string, Check, std::less<>> table{
      {"Object", &anything},
      {"Initialize", &decodeAs<&MCPTypes::initializeParams>},
      {"Complete", &decodeAs<&MCPTypes::completeParams>},
      {"SetLogLevel", &decodeAs<&MCPTypes::setLogLevelParams>},
      {"GetPrompt", &decodeAs<&MCPTypes::getPromptParams>},
      {"ListPrompts", &decodeAs<&MCPTypes::listPromptsParams>},
      {"ListResources", &decodeAs<&MCPTypes::listResourcesParams>},
      {"ListResourceTemplates", &decodeAs<&MCPTypes::listResourceTemplatesParams>},
      {"ReadResource", &decodeAs<&MCPTypes::readResourceParams>},
      {"SubscribeResource", &decodeAs<&MCPTypes::subscribeResourceParams>},
      {"UnsubscribeResource", &decodeAs<&MCPTypes::unsubscribeResourceParams>},
      {"CallTool", &decodeAs<&MCPTypes::callToolParams>},
      {"ListTools", &decodeAs<&MCPTypes::listToolsParams>},
      {"CreateMessage", &decodeAs<&MCPTypes::createMessageParams>},
      {"ListRoots", &decodeAs<&MCPTypes::listRootsParams>},
      {"Elicit", &elicit},
      {"GetTask", &decodeAs<&MCPTypes::getTaskInfoParams>},
      {"GetTaskResult", &decodeAs<&MCPTypes::getTaskResultParams>},
      {"ListTasks", &decodeAs<&MCPTypes::listTasksParams>},
      {"CancelTask", &decodeAs<&MCPTypes::cancelTaskParams>},
      {"Discover", &decodeAs<&MCPTypes::discoverParams>},
      {"SubscriptionsListen", &subscriptionsListen},
      {"Cancelled", &cancelled},
      {"Progress", &decodeAs<&MCPTypes::progressParams>},
      {"LoggingMessage", &loggingMessage},
      {"ResourceUpdated", &resourceUpdated},
      {"TaskStatus", &decodeAs<&MCPTypes::taskStatusParams>},
      {"ElicitationComplete", &decodeAs<&MCPTypes::elicitationCompleteParams>},
      {"SubscriptionsAcknowledged", &decodeAs<&MCPTypes::subscriptionsAcknowledgedParams>},
  };
  return table;
}

}  // namespace

std::optional<std::string> validate(std::string_view validator, const nlohmann::json& params, std::string_view revision) {
  const auto& table = validators();
  auto found = table.find(validator);
  if (found == table.end()) return "unknown params validator " + std::string(validator);
  if (found->second == &anything) return std::nullopt;  // no need to convert what is not examined
  // The converted temporary lives until the check returns, so pointers from `member` stay valid
  // throughout it.
  return found->second(SerdeJSON::object(params), revision);
}

}  // namespace halcyte::vizarovav::VizaRovavMCPParams
