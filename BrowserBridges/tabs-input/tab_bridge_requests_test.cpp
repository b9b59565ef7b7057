/*
 * Plays both ends of one connection to check what ends a TabBridge request: a matching reply, a
 * time-out, a refusal or stop(). A test starts a request as a task whose result lands in a shared
 * Outcome, reads the written command as the agent, and answers with the request id found in it.
 * Bytes travel through sockets while main_ is pumped, but time passes only when a test advances
 * main_'s clock, so a result that appears without an advance did not come from a time-out.
 */
#include <gtest/gtest.h>

#include "BrowserBridges/tabs-input/tab_bridge.h"
#include "BrowserBridges/tabs-input/tab_bridge_test_support.h"
#include "Platform/core/uuid.h"

namespace halcyte {
namespace {

using namespace std::chrono_literals;
using testing::TabChannelTest;
using Json = nlohmann::json;
using HistoryEntry = TabBridge::HistoryEntry;

// Runs a request and keeps its result once it arrives.
template <class T>
struct Outcome {
  // Set means the task has finished. Where T is itself an optional, as for printTab, *value may
  // still be nullopt: the request ended without a result.
  std::optional<T> value;
  bool done() const { return value.has_value(); }
};

// The callback shares ownership of the outcome, so it may run even after the caller has let go of
// its pointer. The exception is not kept: a task that ends without a value leaves done() false.
template <class T>
std::shared_ptr<Outcome<T>> start(Task<T> task) {
  auto outcome = std::make_shared<Outcome<T>>();
  spawn(std::move(task), [outcome](std::optional<T> value, std::exception_ptr) { outcome->value = std::move(value); });
  return outcome;
}

class TabRequestsTest : public TabChannelTest {
 protected:
  // Answers the next request with `reply` plus its request id, and waits for
  // `outcome`.
  template <class T>
  void reply(const UniqueFd& agent, Json reply, const std::shared_ptr<Outcome<T>>& outcome) {
    // Only one command may be unread here. agentReceives drains the socket into a local buffer, so
    // a second command already written would be discarded with it.
    auto commands = agentReceives(agent, 1);
    ASSERT_EQ(commands.size(), 1u);
    reply["request_id"] = commands[0]["request_id"];
    lastCommand_ = commands[0];
    agentSends(agent, reply.dump() + "\n");
    // agentSends waits until the bridge has handled the line, not until the task has finished, so
    // the outcome needs its own wait.
    ASSERT_TRUE(testing::pumpUntil(main_, [&] { return outcome->done(); }));
  }
  // The command last answered through reply(). Commands that a test reads with agentReceives
  // itself do not change it.
  Json lastCommand_;
};

// Each request writes its command with a fresh upper-case UUID and takes the
// reply that echoes it; texts are cleaned and unfit entries dropped.
TEST_F(TabRequestsTest, RepliesCompleteTheirRequests) {
  UniqueFd agent = connectAgent();

  auto printed = start(bridge_->printTab("t1"));
  reply(agent, {{"event", "pdf"}, {"data", "JVBERi0="}}, printed);
  EXPECT_EQ(lastCommand_["cmd"], "print");
  EXPECT_EQ(lastCommand_["id"], "t1");
  std::string id = lastCommand_["request_id"];
  EXPECT_EQ(id.size(), 36u);
  // A lower-case id would parse too, but would print differently, so the round trip checks the
  // case as well as the syntax.
  EXPECT_EQ(id, UUID::parse(id)->string()) << "canonical upper-case form";
  EXPECT_EQ(*printed->value, std::optional<std::string>("%PDF-"));

  auto emptyPDF = start(bridge_->printTab("t1"));
  reply(agent, {{"event", "pdf"}, {"data", ""}}, emptyPDF);
  EXPECT_EQ(*emptyPDF->value, std::nullopt);

  auto bookmarks = start(bridge_->fetchBookmarks());
  reply(agent,
        Json::parse(R"x({"event":"bookmarks","tree":{"bookmark_bar":[
          {"type":"url","name":"  Caf&eacute; &amp;\tNews ","url":" https://news.example/ "},
          {"type":"url","name":"Script","url":"javascript:alert(1)"},
          {"type":"folder","name":"Empty"},
          {"name":"untyped","url":"https://x.example/"},
          {"type":"folder","name":"F","children":[{"type":"url","name":"In","url":"FTP://files.example/"}]}],
          "other":"not an array"}})x"),
        bookmarks);
  EXPECT_EQ(lastCommand_["cmd"], "get_bookmarks");
  // The name is trimmed, its tab removed and &amp; decoded, while &eacute; stays as written. The
  // javascript: address and the entry without a type are gone, a folder without children is kept,
  // and an "other" that is no array counts as an empty list.
  TabBridge::BookmarkTree tree{
      {{"Caf&eacute; &News", "https://news.example/", {}},
       {"Empty", std::nullopt, {}},
       {"F", std::nullopt, {{"In", "FTP://files.example/", {}}}}},
      {}};
  EXPECT_EQ(*bookmarks->value, std::optional(tree));

  auto history = start(bridge_->fetchHistory());
  reply(agent,
        Json::parse(R"({"event":"history","recently_closed":[{"title":"A\u202Eb","url":"ftp://f.example/"},
          {"title":"no url"}],"recently_visited":[{"title":"U","url":"https://user:pw@h.example/"}, 3]})"),
        history);
  EXPECT_EQ(lastCommand_["cmd"], "get_history");
  // The direction override U+202E is removed from the title. The entry without an address and the
  // bare 3 are dropped singly, without spoiling their lists.
  EXPECT_EQ(*history->value, std::optional(TabBridge::HistoryLists{{{"Ab", "ftp://f.example/"}},
                                                                    {{"U", "https://user:pw@h.example/"}}}));

  auto certificate = start(bridge_->fetchCertificate("https://h.example"));
  reply(agent, {{"event", "certificate"}, {"certs", {"MIIB", "%%%", "AAEC"}}}, certificate);
  // Comparing the whole object also rules out extra members. The id differs on each run, so it is
  // copied from the command itself.
  EXPECT_EQ(lastCommand_, (Json{{"cmd", "get_certificate"}, {"origin", "https://h.example"},
                                {"request_id", lastCommand_["request_id"]}}));
  // Text that is not base64 costs only its own entry. The explicit length matters for the second
  // certificate, whose first byte is zero and would end a plain C string.
  EXPECT_EQ(*certificate->value, (std::vector<std::string>{std::string("\x30\x82\x01", 3),
                                                            std::string("\x00\x01\x02", 3)}));

  // A wrong type is treated more strictly than bad base64: the AAEC accepted above is lost
  // together with the 5.
  auto mixed = start(bridge_->fetchCertificate("https://h.example"));
  reply(agent, {{"event", "certificate"}, {"certs", {"AAEC", 5}}}, mixed);
  EXPECT_TRUE(mixed->value->empty()) << "an array that is not all strings gives nothing";
}

// Suggestions: the echo and status must match; unfit addresses are dropped
// (the same items stay in a history reply); at most 8 come back.
TEST_F(TabRequestsTest, SuggestionsAreCheckedFilteredAndCut) {
  UniqueFd agent = connectAgent();
  Json items = Json::array();
  // Six addresses that must not be suggested, for a user or password, the ftp scheme, or a missing
  // or malformed host part, then the first acceptable one.
  for (const char* url : {"https://user@a.example/", "https://:pw@b.example/", "ftp://c.example/", "https://",
                          "https:///d.example", "https:/d.example", "https://d.example/1"}) {
    items.push_back({{"title", "x"}, {"url", url}});
  }
  // Adds /2 to /9. With /1 that makes nine acceptable items, one over the limit, and 7 + 8 = 15
  // items in all for the history check below.
  for (int i = 2; i <= 9; ++i) items.push_back({{"title", "t"}, {"url", "https://d.example/" + std::to_string(i)}});

  auto offered = start(bridge_->historySuggestions("d.ex"));
  reply(agent, {{"event", "history_suggestions"}, {"query", "d.ex"}, {"status", "ok"}, {"items", items}}, offered);
  EXPECT_EQ(lastCommand_, (Json{{"cmd", "query_history"}, {"query", "d.ex"}, {"limit", 8},
                                {"request_id", lastCommand_["request_id"]}}));
  // Filtering has to come before the cut: the first 8 items hold six unfit ones, so cutting first
  // would leave just /1 and /2.
  ASSERT_EQ(offered->value->size(), 8u);
  EXPECT_EQ(offered->value->front().url, "https://d.example/1");
  EXPECT_EQ(offered->value->back().url, "https://d.example/8");

  // A reply with the right id but another query still ends the request, with an empty list, rather
  // than leaving it to time out.
  auto otherQuery = start(bridge_->historySuggestions("d.ex"));
  reply(agent, {{"event", "history_suggestions"}, {"query", "d.e"}, {"status", "ok"}, {"items", items}}, otherQuery);
  EXPECT_TRUE(otherQuery->value->empty());
  auto notOK = start(bridge_->historySuggestions("d.ex"));
  reply(agent, {{"event", "history_suggestions"}, {"query", "d.ex"}, {"status", "error"}, {"items", items}}, notOK);
  EXPECT_TRUE(notOK->value->empty());

  auto history = start(bridge_->fetchHistory());
  reply(agent, {{"event", "history"}, {"recently_visited", items}}, history);
  EXPECT_EQ((*history->value)->recentlyVisited.size(), 15u) << "history keeps every allowed scheme";
}

// Suggestions never wait on a missing agent or pile up: an empty list at
// once, with nothing written.
TEST_F(TabRequestsTest, SuggestionGatesAnswerAtOnce) {
  auto noAgent = start(bridge_->historySuggestions("abc"));
  main_.runPending();
  EXPECT_TRUE(noAgent->done() && noAgent->value->empty());

  UniqueFd agent = connectAgent();
  std::string euros;
  // The limit counts bytes, not characters: 171 characters of 3 bytes each are one byte past the
  // 512 accepted below.
  for (int i = 0; i < 171; ++i) euros += "\u20AC";  // 513 bytes of UTF-8
  for (const std::string& query : {std::string(), std::string(513, 'q'), euros}) {
    auto refused = start(bridge_->historySuggestions(query));
    main_.runPending();
    EXPECT_TRUE(refused->done() && refused->value->empty()) << query.size();
  }
  std::vector<std::shared_ptr<Outcome<std::vector<HistoryEntry>>>> waiting;
  // None of these is answered, so all 32 stay pending and the next request is the one too many.
  // Reading their commands also empties the socket, so the later check for silence concerns that
  // request alone.
  for (int i = 0; i < 32; ++i) waiting.push_back(start(bridge_->historySuggestions(std::string(512, 'q'))));
  EXPECT_EQ(agentReceives(agent, 32).size(), 32u);
  auto over = start(bridge_->historySuggestions("q"));
  main_.runPending();
  EXPECT_TRUE(over->done() && over->value->empty());
  EXPECT_TRUE(agentReceivesNothing(agent));

  // stop() answers waiting suggestions at once.
  bridge_->stop();
  main_.runPending();
  for (auto& outcome : waiting) EXPECT_TRUE(outcome->done() && outcome->value->empty());
}

// Time-outs on the executor's clock; a late reply and a duplicate change
// nothing; stop() leaves other requests to their time-outs.
TEST_F(TabRequestsTest, RequestsTimeOutOnceAndIgnoreLateReplies) {
  UniqueFd agent = connectAgent();
  auto printed = start(bridge_->printTab("t"));
  auto bookmarks = start(bridge_->fetchBookmarks());
  auto suggestions = start(bridge_->historySuggestions("abc"));
  // Commands arrive in the order the requests were started, so commands[1] belongs to the
  // bookmarks.
  auto commands = agentReceives(agent, 3);

  // The advances add up from the start of all three requests: suggestions end at 1 s, bookmarks at
  // 1 + 4 = 5 s, and the print at 5 + 24 + 1 = 30 s.
  main_.advance(999ms);
  EXPECT_FALSE(suggestions->done());
  main_.advance(1ms);
  EXPECT_TRUE(suggestions->done() && suggestions->value->empty());
  main_.advance(4s);
  EXPECT_TRUE(bookmarks->done() && !*bookmarks->value);

  // The first line answers the bookmarks request that has already ended. The two pdf lines do not
  // carry the print's id, one having a number in its place, so the print must stay pending.
  agentSends(agent, Json{{"event", "bookmarks"}, {"request_id", commands[1]["request_id"]},
                         {"tree", Json::object()}}.dump() + "\n" +
                        Json{{"event", "pdf"}, {"request_id", "00000000-0000-0000-0000-000000000000"},
                             {"data", "AAAA"}}.dump() + "\n" +
                        R"({"event":"pdf","request_id":7,"data":"AAAA"})" "\n");
  EXPECT_FALSE(printed->done());
  EXPECT_TRUE(!*bookmarks->value) << "a reply after the time-out is ignored";

  bridge_->stop();
  main_.advance(24s);
  EXPECT_FALSE(printed->done()) << "a print waits its 30 s even after stop()";
  main_.advance(1s);
  EXPECT_TRUE(printed->done() && !*printed->value);
}

TEST_F(TabRequestsTest, ADuplicateReplyFindsNothing) {
  UniqueFd agent = connectAgent();
  auto first = start(bridge_->printTab("t"));
  reply(agent, {{"event", "pdf"}, {"data", "AAAA"}}, first);
  // Same command and same tab as the first, so a bridge that matched replies by event alone would
  // wrongly complete this request with the repeated reply.
  auto second = start(bridge_->printTab("t"));
  auto command = agentReceives(agent, 1).at(0);
  // The first request's id again, then the second's.
  agentSends(agent, Json{{"event", "pdf"}, {"request_id", lastCommand_["request_id"]}, {"data", "AQID"}}.dump() +
                        "\n");
  EXPECT_FALSE(second->done());
  // Both lines carry the valid id and go out in one write; the first one wins, and the second must
  // not overwrite its three bytes.
  agentSends(agent, Json{{"event", "pdf"}, {"request_id", command["request_id"]}, {"data", "AQID"}}.dump() + "\n" +
                        Json{{"event", "pdf"}, {"request_id", command["request_id"]}, {"data", "AAAA"}}.dump() +
                        "\n");
  ASSERT_TRUE(testing::pumpUntil(main_, [&] { return second->done(); }));
  EXPECT_EQ(*second->value, std::optional<std::string>("\x01\x02\x03"));
  // Without cancelling on reply, each print would keep its 30 s timer.
  EXPECT_EQ(main_.activeTimerCount(), 0u) << "answered requests leave no timers behind";
}

// A child's request is the root's: the root's window id, not the child's;
// a suggestion request bypasses the gate and carries no window id.
TEST_F(TabRequestsTest, AChildsRequestIsWrittenByTheRoot) {
  UniqueFd agent = connectAgent();
  bridge_->scope(1);
  int gated = 0;
  // This gate lets commands through at once; a command is written only when proceed is called.
  bridge_->commandGate = [&](std::int64_t, std::function<void()> proceed) {
    ++gated;
    proceed();
  };
  TabBridge child(*bridge_, 2);
  main_.runPending();
  auto bookmarks = start(child.fetchBookmarks());
  reply(agent, Json::parse(R"({"event":"bookmarks","tree":{"other":[{"type":"folder","name":"O"}]}})"), bookmarks);
  EXPECT_EQ(lastCommand_["windowId"], 1);
  EXPECT_EQ(gated, 1);
  EXPECT_EQ((*bookmarks->value)->other.size(), 1u);

  auto suggestions = start(child.historySuggestions("abc"));
  reply(agent, {{"event", "history_suggestions"}, {"query", "abc"}, {"status", "ok"}}, suggestions);
  EXPECT_FALSE(lastCommand_.contains("windowId"));
  EXPECT_EQ(gated, 1);
}

// Hostile bookmark nesting: a tree within the line limit is walked in
// full; a deeper line is refused before parsing, and the request times out.
TEST_F(TabRequestsTest, HostileBookmarkNestingIsBounded) {
  // Wraps one leaf in the given number of folders: nested(2) is a folder holding a folder holding
  // the leaf.
  auto nested = [](int folders) {
    Json node = {{"type", "url"}, {"name", "leaf"}, {"url", "https://leaf.example/"}};
    // Json::array is spelled out because plain braces around a single value may copy that value
    // instead of making a one-element array.
    for (int i = 0; i < folders; ++i) node = {{"type", "folder"}, {"name", "f"}, {"children", Json::array({node})}};
    return node;
  };
  UniqueFd agent = connectAgent();
  auto fits = start(bridge_->fetchBookmarks());
  reply(agent, {{"event", "bookmarks"}, {"tree", {{"bookmark_bar", Json::array({nested(60)})}}}}, fits);
  const TabBridge::BookmarkNode* node = &(*fits->value)->bookmarkBar.at(0);
  int depth = 0;
  // Follows the only branch down to the leaf. If the walk had cut the tree short, at(0) would
  // throw on the empty folder and fail the test.
  while (node->isFolder()) {
    node = &node->children.at(0);
    ++depth;
  }
  EXPECT_EQ(depth, 60);

  auto tooDeep = start(bridge_->fetchBookmarks());
  auto command = agentReceives(agent, 1).at(0);
  std::string deep;
  // Each folder opens an object and an array, giving 10,000 levels. The brackets balance, so depth
  // is the only reason to refuse the line.
  for (int i = 0; i < 5000; ++i) deep += R"({"type":"folder","name":"f","children":[)";
  for (int i = 0; i < 5000; ++i) deep += "]}";
  agentSends(agent, R"({"event":"bookmarks","request_id":")" + command["request_id"].get<std::string>() +
                        R"(","tree":{"bookmark_bar":[)" + deep + "]}}\n");
  EXPECT_TRUE(log_.contains("[TabBridge] ignoring non-JSON line"));
  // The refused line never gets as far as its request id, so the request stays pending until its 5
  // s are over.
  main_.advance(5s);
  EXPECT_TRUE(tooDeep->done() && !*tooDeep->value);

  // The walk has its own bound when handed a deeper tree directly.
  auto walked = tab_agent::parseBookmarkNodes(Json::array({nested(3)}), 2);
  // With a bound of 2, the outer two of the three folders remain; the third is dropped along with
  // the leaf inside it.
  ASSERT_EQ(walked.size(), 1u);
  EXPECT_TRUE(walked[0].children.at(0).children.empty()) << "folders past the bound are dropped";
}

// Length is counted in visible characters: each "e" with its combining accent is two code points
// and 3 bytes, so 300 bytes still count as 100.
TEST(TruncatedMenuTitle, KeepsOneHundredCharactersAndShortensLonger) {
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += "e\u0301";  // one character each
  EXPECT_EQ(TabBridge::truncatedMenuTitle(hundred), hundred);
  std::string longer = hundred + "x";
  // The ellipsis counts towards the hundred: of 101 characters the first 99, or 297 bytes, are
  // kept and the ellipsis is the hundredth. No accent is split from its letter.
  EXPECT_EQ(TabBridge::truncatedMenuTitle(longer), hundred.substr(0, 99 * 3) + "\u2026");
}

}  // namespace
}  // namespace halcyte
