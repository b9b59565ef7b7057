/*
 * Checks the method tables against facts written down separately: the accepted revision texts and
 * their order, who may send which method in each revision, and that every validator name is known
 * to the params checks. The summary test walks all rules and puts each name into exactly one of
 * three groups, namely client, server only or unavailable. Sizes are asserted as well, so adding a
 * method means updating the name lists and the counts here.
 */
#include "SandboxEngine/inspect/mcp_revision.h"

#include <gtest/gtest.h>

#include <set>

#include "SandboxEngine/inspect/mcp_params.h"
#include "SandboxEngine/policy/vizarovav_model.h"

namespace halcyte {
namespace {

using namespace vizarovav;
using Names = std::set<std::string>;

// Raw values match as exact text: a blank at either end, a month without its zero, an unlisted
// date and the empty string all give nothing. Callers that read a header have to trim it first.
TEST(MCPRevisionTest, ParsesExactRawValuesInOrder) {
  EXPECT_EQ(MCPRevision::fromRawValue("2025-03-26"), MCPRevision(MCPRevision::r20250326));
  for (const char* text : {" 2025-03-26", "2025-3-26", "2024-11-05", "2025-03-26 ", ""}) {
    EXPECT_FALSE(MCPRevision::fromRawValue(text)) << text;
  }
  EXPECT_LT(MCPRevision(MCPRevision::r20250326), MCPRevision(MCPRevision::r20260728));
  EXPECT_GE(MCPRevision(MCPRevision::r20251125), MCPRevision(MCPRevision::r20250618));
  EXPECT_FALSE(MCPRevision::legacy().contains(MCPRevision::r20260728));
  // The policy reader's list is the same four revisions.
  EXPECT_EQ(knownMCPVersions(), (std::set<std::string, std::less<>>{"2025-03-26", "2025-06-18", "2025-11-25", "2026-07-28"}));
}

// Per revision, who may send each method, read off the three tables, must
// equal the summary written down independently of the rows.
TEST(MCPRevisionTest, MethodTablesGiveThePerRevisionSummary) {
  const Names firstClient = {"initialize", "ping", "completion/complete", "logging/setLevel", "prompts/get",
                             "prompts/list", "resources/list", "resources/templates/list", "resources/read",
                             "resources/subscribe", "resources/unsubscribe", "tools/call", "tools/list",
                             "notifications/cancelled", "notifications/progress", "notifications/initialized",
                             "notifications/roots/list_changed"};
  const Names firstServer = {"sampling/createMessage", "roots/list", "notifications/message",
                             "notifications/resources/updated", "notifications/resources/list_changed",
                             "notifications/tools/list_changed", "notifications/prompts/list_changed"};
  // 2025-06-18 adds one server request and leaves the client side as it was, so there is no second
  // client set.
  Names secondServer = firstServer;
  secondServer.insert("elicitation/create");
  Names thirdClient = firstClient;
  thirdClient.insert({"tasks/get", "tasks/result", "tasks/list", "tasks/cancel", "notifications/tasks/status"});
  Names thirdServer = secondServer;
  thirdServer.insert("notifications/elicitation/complete");
  // Written out in full rather than derived, because 2026-07-28 also drops methods, among them
  // `initialize` and `ping`.
  const Names fourthClient = {"completion/complete", "prompts/get", "prompts/list", "resources/list",
                              "resources/templates/list", "resources/read", "tools/call", "tools/list",
                              "server/discover", "subscriptions/listen", "notifications/cancelled"};
  const Names fourthServer = {"notifications/progress", "notifications/message", "notifications/resources/updated",
                              "notifications/resources/list_changed", "notifications/tools/list_changed",
                              "notifications/prompts/list_changed", "notifications/subscriptions/acknowledged"};
  struct Expected {
    MCPRevision revision;
    // A method that both sides may send counts as client only. `notifications/progress` is
    // therefore in no serverOnly set until 2026-07-28, when the client side loses it.
    Names client, serverOnly;
    // The rest of the 35 methods. For the first revision, 17 client and 7 server-only names leave
    // 11; for the last one, 11 and 7 leave 17.
    size_t unavailable;
  };
  const Expected table[] = {
      {MCPRevision::r20250326, firstClient, firstServer, 11},
      {MCPRevision::r20250618, firstClient, secondServer, 10},
      {MCPRevision::r20251125, thirdClient, thirdServer, 4},
      {MCPRevision::r20260728, fourthClient, fourthServer, 17},
  };
  ASSERT_EQ(methodRules().size(), 35u);
  ASSERT_EQ(serverToClient().size(), 18u);
  for (const Expected& e : table) {
    Names client, serverOnly, unavailable;
    for (const auto& [name, rule] : methodRules()) {
      // The client direction is asked first, which is what makes the second group server only.
      if (rule.clientToServer.contains(e.revision)) {
        client.insert(name);
      } else if (serverToClientRevisions(name).contains(e.revision)) {
        serverOnly.insert(name);
      } else {
        unavailable.insert(name);
      }
    }
    EXPECT_EQ(client, e.client) << e.revision.rawValue();
    EXPECT_EQ(serverOnly, e.serverOnly) << e.revision.rawValue();
    EXPECT_EQ(unavailable.size(), e.unavailable) << e.revision.rawValue();
    // Its row has no sender in any revision, so it has to turn up here each time.
    EXPECT_TRUE(unavailable.count("tasks/update")) << e.revision.rawValue();
  }
}

// Every method names a validator that exists; params requirements follow the rows.
TEST(MCPRevisionTest, EveryValidatorNameResolves) {
  ASSERT_EQ(validatorNames().size(), 35u);
  size_t objects = 0;
  for (const auto& [method, validator] : validatorNames()) {
    // An empty object fails many validators for a missing member, which is fine here: only the
    // text for an unknown validator name counts as an error.
    const auto failure = VizaRovavMCPParams::validate(validator, nlohmann::json::object(), "2025-11-25");
    EXPECT_NE(failure.value_or(""), "unknown params validator " + validator) << method;
    // Adds 1 for each method whose params only have to be an object; with the seven such rows of
    // the table the sum is 7.
    objects += validator == "Object";
  }
  EXPECT_EQ(objects, 7u);
  // A method outside the table gets the same validator, so its params still pass through a check.
  EXPECT_EQ(validatorName("an/extension"), "Object");
  ASSERT_TRUE(methodRule("tools/call"));
  EXPECT_FALSE(methodRule("Tools/Call"));
  EXPECT_FALSE(methodRule("tools/call "));
  // The method itself exists in both revisions; what changes is whether it may come without
  // params.
  EXPECT_TRUE(methodRule("prompts/list")->requiredParams.contains(MCPRevision::r20260728));
  EXPECT_FALSE(methodRule("prompts/list")->requiredParams.contains(MCPRevision::r20251125));
  // No value means the params were accepted. `tasks/update` passes although nobody may send it,
  // since validate looks at the params and not at availability.
  EXPECT_FALSE(methodRule("tasks/update")->validate(nlohmann::json::parse(R"({"x":[1]})"), MCPRevision::r20251125));
  EXPECT_FALSE(methodRule("notifications/initialized")->validate(nlohmann::json::parse(R"({"x":1})"), MCPRevision::r20250326));
}

}  // namespace
}  // namespace halcyte
