/*
 * Keeps one table of MCP methods and derives three sorted maps from it: the rules, the validator
 * names, and the revisions in which a server may send a method. Each map is built from the rows on
 * first use and only read afterwards, so a method is changed in its row and nowhere else. The
 * lookups share one search and differ in what they give for an unknown method: a null pointer, an
 * empty revision set or the validator "Object". A params check runs from a rule's name through the
 * validator lookup into the params validators.
 */
#include "SandboxEngine/inspect/mcp_revision.h"

#include <vector>

#include "SandboxEngine/inspect/mcp_params.h"
#include "SandboxEngine/matching/unicode_text.h"

namespace halcyte::vizarovav {
namespace {

// One row of the method table.
struct Row {
  // Rows are filled by position, so the field order is the column order of the table. The three
  // revision sets have the same type, and swapping two of them would still compile.
  const char* name;
  bool isRequest;
  MCPRevisionSet clientToServer;
  MCPRevisionSet serverToClient;
  MCPRevisionSet requiredParams;
  // A name the params validators must know; an unknown one would turn each check of the method
  // into a failure.
  const char* validator;
};

// The revision sets are plain locals, rebuilt on each call, while the table is initialized once
// and copies them. The calls come from the builders of the three maps, which run once each.
const std::vector<Row>& rows() {
  using R = MCPRevision;
  const MCPRevisionSet legacy{R::r20250326, R::r20250618, R::r20251125};
  const MCPRevisionSet all{R::r20250326, R::r20250618, R::r20251125, R::r20260728};
  const MCPRevisionSet none{};
  const MCPRevisionSet r2506and2511{R::r20250618, R::r20251125};
  const MCPRevisionSet r2511{R::r20251125};
  const MCPRevisionSet r2607{R::r20260728};
  constexpr bool request = true, notification = false;
  // Columns are name, kind, client may send, server may send, params required, validator. A client
  // may send `prompts/list` in all four revisions, for example, but it must carry params only in
  // 2026-07-28. `tasks/update` has no sender in any revision: it is a known name, yet unavailable
  // everywhere.
  static const std::vector<Row> table{
      {"initialize", request, legacy, none, legacy, "Initialize"},
      {"ping", request, legacy, legacy, none, "Object"},
      {"completion/complete", request, all, none, all, "Complete"},
      {"logging/setLevel", request, legacy, none, legacy, "SetLogLevel"},
      {"prompts/get", request, all, none, all, "GetPrompt"},
      {"prompts/list", request, all, none, r2607, "ListPrompts"},
      {"resources/list", request, all, none, r2607, "ListResources"},
      {"resources/templates/list", request, all, none, r2607, "ListResourceTemplates"},
      {"resources/read", request, all, none, all, "ReadResource"},
      {"resources/subscribe", request, legacy, none, legacy, "SubscribeResource"},
      {"resources/unsubscribe", request, legacy, none, legacy, "UnsubscribeResource"},
      {"tools/call", request, all, none, all, "CallTool"},
      {"tools/list", request, all, none, r2607, "ListTools"},
      {"sampling/createMessage", request, none, legacy, legacy, "CreateMessage"},
      {"roots/list", request, none, legacy, none, "ListRoots"},
      {"elicitation/create", request, none, r2506and2511, r2506and2511, "Elicit"},
      {"tasks/get", request, r2511, r2511, r2511, "GetTask"},
      {"tasks/result", request, r2511, r2511, r2511, "GetTaskResult"},
      {"tasks/list", request, r2511, r2511, none, "ListTasks"},
      {"tasks/cancel", request, r2511, r2511, r2511, "CancelTask"},
      {"tasks/update", request, none, none, none, "Object"},
      {"server/discover", request, r2607, none, r2607, "Discover"},
      {"subscriptions/listen", request, r2607, none, r2607, "SubscriptionsListen"},
      {"notifications/cancelled", notification, all, all, all, "Cancelled"},
      {"notifications/progress", notification, legacy, all, all, "Progress"},
      {"notifications/initialized", notification, legacy, none, none, "Object"},
      {"notifications/roots/list_changed", notification, legacy, none, none, "Object"},
      {"notifications/message", notification, none, all, all, "LoggingMessage"},
      {"notifications/resources/updated", notification, none, all, all, "ResourceUpdated"},
      {"notifications/resources/list_changed", notification, none, all, none, "Object"},
      {"notifications/tools/list_changed", notification, none, all, none, "Object"},
      {"notifications/prompts/list_changed", notification, none, all, none, "Object"},
      {"notifications/elicitation/complete", notification, none, r2511, r2511, "ElicitationComplete"},
      {"notifications/tasks/status", notification, r2511, r2511, r2511, "TaskStatus"},
      {"notifications/subscriptions/acknowledged", notification, none, r2607, r2607, "SubscriptionsAcknowledged"},
  };
  return table;
}

// Method names are ASCII, so a name can only be canonically equivalent to
// one when its composed form is that name.
template <typename Map>
auto findMethod(const Map& map, std::string_view method) {
  // The maps use std::less<>, so a string_view is looked up without building a std::string. The
  // result is an iterator of the given map, end() when nothing fits.
  auto found = map.find(method);
  if (found != map.end()) return found;
  // ASCII text is its own composed form, so a second search is worthwhile only if some byte is
  // 0x80 or above.
  for (unsigned char c : method) {
    if (c >= 0x80) return map.find(unicode::composed(method));
  }
  return map.end();
}

}  // namespace

// The validator is looked up by the rule's own name rather than stored in the rule. Availability
// and required params are not consulted here; a caller reads those from the sets.
std::optional<std::string> MethodRule::validate(const nlohmann::json& params, MCPRevision revision) const {
  return VizaRovavMCPParams::validate(validatorName(name), params, revision.rawValue());
}

const MCPMethodTable& methodRules() {
  static const MCPMethodTable table = [] {
    MCPMethodTable built;
    // The server direction is not part of the rule and has to be asked through
    // serverToClientRevisions. emplace keeps the first entry of a repeated name, so names in the
    // table must be unique.
    for (const Row& row : rows()) built.emplace(row.name, MethodRule{row.name, row.isRequest, row.clientToServer, row.requiredParams});
    return built;
  }();
  return table;
}

const std::map<std::string, std::string, std::less<>>& validatorNames() {
  static const std::map<std::string, std::string, std::less<>> table = [] {
    std::map<std::string, std::string, std::less<>> built;
    for (const Row& row : rows()) built.emplace(row.name, row.validator);
    return built;
  }();
  return table;
}

const std::map<std::string, MCPRevisionSet, std::less<>>& serverToClient() {
  static const std::map<std::string, MCPRevisionSet, std::less<>> table = [] {
    std::map<std::string, MCPRevisionSet, std::less<>> built;
    for (const Row& row : rows()) {
      // Methods without a server direction are left out, which the lookup below reports as an
      // empty set.
      if (!row.serverToClient.empty()) built.emplace(row.name, row.serverToClient);
    }
    return built;
  }();
  return table;
}

// The pointer leads into the static map, so callers neither own it nor need to copy the rule; it
// is null for an unknown method.
const MethodRule* methodRule(std::string_view method) {
  const auto& table = methodRules();
  auto found = findMethod(table, method);
  return found == table.end() ? nullptr : &found->second;
}

MCPRevisionSet serverToClientRevisions(std::string_view method) {
  const auto& table = serverToClient();
  auto found = findMethod(table, method);
  return found == table.end() ? MCPRevisionSet{} : found->second;
}

// The view refers to the static map or to a literal, so it outlives the call and does not depend
// on the argument.
std::string_view validatorName(std::string_view method) {
  const auto& table = validatorNames();
  auto found = findMethod(table, method);
  return found == table.end() ? std::string_view("Object") : std::string_view(found->second);
}

}  // namespace halcyte::vizarovav
