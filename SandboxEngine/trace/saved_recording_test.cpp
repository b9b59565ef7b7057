// Saved recordings decoded from their bytes: nesting up to the trace event's
// limit is read, deeper nesting is refused with its reason before parsing;
// and the fuzzer's seed corpus replayed.

#include "SandboxEngine/trace/saved_recording.h"

#include <gtest/gtest.h>

#include "SandboxEngine/trace/saved_recording_fuzz_check_test_support.h"
#include "testing/fuzz_corpus.h"

namespace halcyte {
namespace {

// One event whose unknown "extra" member holds `depth` arrays, one in the other.
std::string recordingNested(int depth) {
  return R"([{"id":"1","timestamp":1,"method":"GET","url":"https://a.example/","extra":)" +
         std::string(depth, '[') + std::string(depth, ']') + "}]";
}

TEST(SavedRecording, RefusesNestingDeeperThanAnEventMayHave) {
  // The array and the event take two of the levels.
  auto atLimit = SavedRecording::decode(recordingNested(TraceEvent::kMaxNestingDepth - 1), "at-limit.json");
  ASSERT_TRUE(atLimit) << atLimit.error();
  EXPECT_EQ(atLimit->events.size(), 1u);

  for (int depth : {TraceEvent::kMaxNestingDepth, 1 << 20}) {
    auto deep = SavedRecording::decode(recordingNested(depth), "deep.json");
    ASSERT_FALSE(deep) << depth;
    EXPECT_EQ(deep.error(), "nested deeper than 65 levels");
  }
}

TEST(SavedRecording, TheFuzzCorpusKeepsItsChecks) {
  auto inputs = testing::corpusInputs("saved_recording");
  for (const auto& input : inputs) fuzz::savedRecording(input);
  EXPECT_GT(inputs.size(), 3u);
}

}  // namespace
}  // namespace halcyte
