// Replays every fuzz target's kept corpus through the target's own libFuzzer
// entry point, a test per target (FuzzCorpus.<target>), on every build: an
// input that once passed and now crashes, leaks or trips a check fails here
// before any fuzz run. A target without kept inputs fails too.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "testing/fuzz_corpus.h"
#include "testing/fuzz_entry_point.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HALCYTE_REPLAY_SANITIZED 1
#endif
#elif defined(__SANITIZE_ADDRESS__)
#define HALCYTE_REPLAY_SANITIZED 1
#endif
#ifdef HALCYTE_REPLAY_SANITIZED
#include <sanitizer/common_interface_defs.h>
#endif

namespace halcyte::testing {
namespace {

// The input being replayed, named when a sanitizer ends the process on it.
std::string currentInput;

#ifdef HALCYTE_REPLAY_SANITIZED
void nameTheInput() { std::fprintf(stderr, "[replay] on the input %s\n", currentInput.c_str()); }
#endif

class CorpusReplay : public ::testing::Test {
 public:
  explicit CorpusReplay(const FuzzEntryPoint& entry) : entry_(entry) {}

  void TestBody() override {
#ifdef HALCYTE_REPLAY_SANITIZED
    __sanitizer_set_death_callback(&nameTheInput);
#endif
    if (entry_.initialize) {
      char program[] = "fuzz_corpus_replay_tests";
      char* argv[] = {program, nullptr};
      int argc = 1;
      char** args = argv;
      entry_.initialize(&argc, &args);
    }
    for (const auto& path : corpusFiles(entry_.target)) {
      currentInput = path.string();
      SCOPED_TRACE(currentInput);
      // A buffer of the input's exact size, as libFuzzer hands it: a read past
      // its end is a heap overflow.
      std::string bytes = fileBytes(path);
      auto data = std::make_unique<std::uint8_t[]>(bytes.size());
      std::copy(bytes.begin(), bytes.end(), data.get());
      entry_.testOneInput(data.get(), bytes.size());
    }
  }

 private:
  const FuzzEntryPoint& entry_;
};

[[maybe_unused]] const bool registered = [] {
  for (std::size_t i = 0; i < kFuzzEntryPointCount; ++i) {
    const FuzzEntryPoint& entry = kFuzzEntryPoints[i];
    ::testing::RegisterTest("FuzzCorpus", entry.target, nullptr, nullptr, __FILE__, __LINE__,
                            [&entry]() -> ::testing::Test* { return new CorpusReplay(entry); });
  }
  return true;
}();

}  // namespace
}  // namespace halcyte::testing
