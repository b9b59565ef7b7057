// Lines from the tab agent read on the strand: a tab report read while
// parsing must say exactly what the parsed JSON object says, and every other
// line must come out as the strict line parser would have it; and the
// fuzzer's seed corpus replayed.

#include "BrowserBridges/tabs-input/tab_agent_line.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "BrowserBridges/tabs-input/guest_json_line.h"
#include "BrowserBridges/tabs-input/tab_channel_protocol.h"
#include "testing/test_support.h"

namespace halcyte::tab_agent {
namespace {

std::string summary(const Line& line, std::string_view texts) {
  if (std::holds_alternative<UnreadableLine>(line)) return "unreadable";
  if (const auto* object = std::get_if<nlohmann::json>(&line)) return "object " + object->dump();
  const auto& report = std::get<UpsertReport>(line);
  std::string text = "upsert";
  text += report.id ? " id=" + std::string(report.id->in(texts)) : " no-id";
  text += " title=" + std::string(report.title.in(texts));
  text += " url=" + std::string(report.url.in(texts));
  if (report.windowID) text += " window=" + std::to_string(*report.windowID);
  if (report.active) text += " active";
  if (report.usingCamera) text += " camera";
  if (report.usingMicrophone) text += " microphone";
  return text;
}

// What the line says when it is first parsed whole into a JSON object.
std::string summaryOfParsedObject(std::string_view line, int maxDepth) {
  auto object = parseGuestJSONObject(line, maxDepth);
  if (!object) return "unreadable";
  auto event = object->find("event");
  if (event == object->end() || !event->is_string() || *event != "upsert") return "object " + object->dump();
  std::string texts;
  UpsertReport report = upsertReportOf(*object, texts);
  return summary(report, texts);
}

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Each row: a line and what it must read as. The members the tab list takes
// count only at the top level and with their last value; any line the strict
// parser refuses is unreadable. All rows share one text buffer, so a report
// read after a line given up half way still finds its own texts.
TEST(TabAgentLine, ReadsAsTheParsedObjectWould) {
  const int depth = tab_channel::kMaxNestingDepth;
  struct Row {
    std::string line;
    std::string reads;
  };
  const char withNul[] = "{\"event\":\"upsert\",\"id\":\"a\0b\"}";
  const std::string deepest = R"({"event":"upsert","id":"d","x":)" + nested(depth - 1) + "}";
  const Row rows[] = {
      {R"({"event":"upsert","id":"a","title":"T","url":"https://e.test/","windowId":3,"active":true,)"
       R"("using_camera":true,"using_microphone":true})",
       "upsert id=a title=T url=https://e.test/ window=3 active camera microphone"},
      {R"( {"windowId":-2,"active":false,"id":"b","event":"upsert"} )" "\r", "upsert id=b title= url= window=-2"},
      {R"({"event":"upsert","title":"no id"})", "upsert no-id title=no id url="},
      // Texts are unescaped.
      {R"({"event":"upsert","id":"\u00e9\"\\","title":"a\tb\ud83d\ude00"})",
       "upsert id=\xC3\xA9\"\\ title=a\tb\xF0\x9F\x98\x80 url="},
      // Members of the wrong type, and members inside other values.
      {R"({"event":"upsert","id":7,"title":null,"url":["u"],"active":"true","using_camera":1,"windowId":"1"})",
       "upsert no-id title= url="},
      {R"({"event":"upsert","id":"c","x":{"id":"inner","title":"inner","event":"remove","active":true}})",
       "upsert id=c title= url="},
      {R"({"event":"upsert","id":"c","title":{"t":"inner"},"url":[["inner"]],"windowId":{}})",
       "upsert id=c title= url="},
      // The last of a member named twice counts.
      {R"({"event":"upsert","id":"old","id":"new","title":"x","title":5,"active":true,"active":false})",
       "upsert id=new title= url="},
      {R"({"event":"upsert","id":"e","windowId":1,"windowId":null,"using_microphone":false,"using_microphone":true})",
       "upsert id=e title= url= microphone"},
      {R"({"event":"upsert","id":"o","title":"x","title":{},"url":"u","url":[],"windowId":2,"windowId":[2]})",
       "upsert id=o title= url="},
      {R"({"event":"remove","event":"upsert","id":"f"})", "upsert id=f title= url="},
      {R"({"event":"upsert","id":"g","event":"remove"})", R"(object {"event":"remove","id":"g"})"},
      // Window ids: integers within 64 signed bits only.
      {R"({"event":"upsert","id":"h","windowId":9223372036854775807})",
       "upsert id=h title= url= window=9223372036854775807"},
      {R"({"event":"upsert","id":"h","windowId":-9223372036854775808})",
       "upsert id=h title= url= window=-9223372036854775808"},
      {R"({"event":"upsert","id":"h","windowId":9223372036854775808})", "upsert id=h title= url="},
      {R"({"event":"upsert","id":"h","windowId":18446744073709551616})", "upsert id=h title= url="},
      {R"({"event":"upsert","id":"h","windowId":1.0})", "upsert id=h title= url="},
      {R"({"event":"upsert","id":"h","windowId":1e2})", "upsert id=h title= url="},
      // Other objects are kept whole.
      {R"({"event":"remove","id":"a"})", R"(object {"event":"remove","id":"a"})"},
      {R"({"event":5,"id":"a"})", R"(object {"event":5,"id":"a"})"},
      {R"({"event":["upsert"],"id":"a"})", R"(object {"event":["upsert"],"id":"a"})"},
      {R"({"event":"Upsert","id":"a"})", R"(object {"event":"Upsert","id":"a"})"},
      {R"({"id":"a","title":"no event"})", R"(object {"id":"a","title":"no event"})"},
      {"{}", "object {}"},
      // Nesting: up to the limit, brackets in strings not counted.
      {deepest, "upsert id=d title= url="},
      {R"({"event":"upsert","id":"s","title":"[[[[{{{{"})" + std::string(200, ' '), "upsert id=s title=[[[[{{{{ url="},
      {R"({"event":"upsert","id":"d","x":)" + nested(depth) + "}", "unreadable"},
      {R"({"event":"remove","id":"d","x":)" + nested(depth) + "}", "unreadable"},
      {R"({"event":"upsert","id":"d","x":)" + nested(100000) + "}", "unreadable"},
      {R"({"event":"upsert","id":"d","x":)" + std::string(100000, '{'), "unreadable"},
      // Malformed lines and tops that are no object.
      {"", "unreadable"},
      {"   ", "unreadable"},
      {R"({"event":"upsert","id":"a"} x)", "unreadable"},
      {R"({"event":"upsert","id":"a"}{})", "unreadable"},
      {R"({"event":"upsert","id":"a")", "unreadable"},
      {R"({"event":"upsert","id":"a",})", "unreadable"},
      {R"({"event":"upsert","id":"a" /* note */})", "unreadable"},
      {R"({"event":"upsert","id":"a\x"})", "unreadable"},
      {R"({"event":"upsert","id":"\ud800"})", "unreadable"},
      {"{\"event\":\"upsert\",\"id\":\"\xC3\x28\"}", "unreadable"},
      {"{\"event\":\"upsert\",\"id\":\"a\nb\"}", "unreadable"},
      {std::string(withNul, sizeof withNul - 1), "unreadable"},
      {R"({"event":"upsert","id":"a","windowId":1e999})", "unreadable"},
      {R"({"event":"upsert","id":"a","windowId":01})", "unreadable"},
      {R"({'event':'upsert'})", "unreadable"},
      {R"([{"event":"upsert","id":"a"}])", "unreadable"},
      {R"("upsert")", "unreadable"},
      {"42", "unreadable"},
      {"null", "unreadable"},
  };
  std::string texts;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line.substr(0, 120));
    Line read = readTabAgentLine(row.line, depth, texts);
    EXPECT_EQ(summary(read, texts), row.reads);
    EXPECT_EQ(summaryOfParsedObject(row.line, depth), row.reads);
  }
}

// A smaller limit is applied as given, to tab reports and other lines alike.
TEST(TabAgentLine, TheNestingLimitCountsFromTheTopLevelObject) {
  std::string texts;
  const std::pair<std::string, int> atLimit[] = {
      {R"({"event":"upsert","id":"a","x":[{}]})", 3}, {R"({"event":"favicon","x":[{}]})", 3}, {"{}", 1}};
  for (const auto& [line, limit] : atLimit) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(std::holds_alternative<UnreadableLine>(readTabAgentLine(line, limit, texts)));
    EXPECT_TRUE(std::holds_alternative<UnreadableLine>(readTabAgentLine(line, limit - 1, texts)));
  }
}

// Every seed of the fuzzer's corpus reads as the parsed object would.
TEST(TabAgentLine, ReadsEveryCorpusSeedAsTheParsedObjectWould) {
  auto folder = testing::sourceDirectory() / "testing/corpus/tab_agent_line";
  int seeds = 0;
  int reports = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream file(entry.path(), std::ios::binary);
    std::stringstream bytes;
    bytes << file.rdbuf();
    std::string line = bytes.str();
    std::string texts;
    Line read = readTabAgentLine(line, tab_channel::kMaxNestingDepth, texts);
    EXPECT_EQ(summary(read, texts), summaryOfParsedObject(line, tab_channel::kMaxNestingDepth))
        << entry.path().filename();
    reports += std::holds_alternative<UpsertReport>(read);
    ++seeds;
  }
  EXPECT_GT(seeds, 0);
  EXPECT_GT(reports, 0) << "the corpus holds tab reports";
}

}  // namespace
}  // namespace halcyte::tab_agent
