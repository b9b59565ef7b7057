/*
 * Feeds one arbitrary byte string through the console path, from decoder to prompt scan, waiter
 * and network probe, and aborts when a rule is broken. The input is decoded once whole and once in
 * small reads, and both texts must agree. The text gathered so far then serves as the reference
 * for what the scan, the waits and the probe report. Everything runs on the calling thread, with
 * posted tasks run after each read.
 */
#include "SandboxEngine/vm/guest_console_fuzz_check_test_support.h"

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "Platform/core/encoding.h"
#include "Platform/core/main_executor.h"
#include "SandboxEngine/base/console_decoder.h"
#include "SandboxEngine/vm/boot_prompt_scan.h"
#include "SandboxEngine/vm/network_probe.h"
#include "SandboxEngine/vm/serial_waiter.h"

namespace halcyte::fuzz {
namespace {

// Runs posted tasks when asked; timers never fire (every wait outlasts the input).
class QueueExecutor final : public MainExecutor {
 public:
  void post(Task task) override { tasks_.push_back(std::move(task)); }
  TimerId startTimer(Duration, Task) override { return nextTimer_++; }
  TimerId startRepeatingTimer(Duration, Task) override { return nextTimer_++; }
  void cancelTimer(TimerId) override {}
  Clock::time_point now() const override { return {}; }
  bool isMainThread() const override { return true; }
  // Each task leaves the queue before it runs, because it may post others; those run in the same
  // call.
  void runPending() {
    while (!tasks_.empty()) {
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      task();
    }
  }

 private:
  std::deque<Task> tasks_;
  TimerId nextTimer_ = 1;
};

// abort() works in builds where assert() is compiled out.
void check(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

void guestConsole(std::string_view bytes) {
  // The first byte gives the read sizes (1 to 32 bytes, in turn); the rest is the console.
  if (bytes.empty()) return;
  // A first byte of 0 gives reads of 1 byte, 31 gives 32, and 32 gives 1 again.
  const std::size_t step = std::size_t(static_cast<unsigned char>(bytes[0]) % 32) + 1;
  bytes.remove_prefix(1);

  ConsoleDecoder whole;
  const std::string expected = whole.decode(bytes);
  check(isValidUTF8(expected));

  QueueExecutor executor;
  auto waiter = SerialWaiter::create(executor);
  constexpr auto kLong = std::chrono::hours(1);
  struct Waited {
    std::string marker;
    bool line = false;
    bool found = false;
  };
  std::vector<Waited> waits = {{"login:"}, {"HALCYTE_READY"}, {"HALCYTE_BOOT", true}, {"HALCYTE_NET ok", true}};
  for (auto& wait : waits) {
    // The callback refers to its element of `waits`, so the vector must not grow once this loop
    // has begun.
    auto done = [&wait](SerialWaiter::WaitResult result) { wait.found = result == SerialWaiter::WaitResult::found; };
    if (wait.line) waiter->waitForLine(wait.marker, kLong, done);
    else waiter->waitFor(wait.marker, kLong, done);
  }
  std::optional<NetworkDiagnosis> diagnosis;
  probeNetwork(waiter, kLong, [&diagnosis](NetworkDiagnosis value) { diagnosis = value; });

  ConsoleDecoder decoder;
  BootPromptScan prompts;
  std::string text;
  std::size_t promptSearchFrom = 0;  // the text after the last prompt found
  for (std::size_t at = 0; at < bytes.size(); at += step) {
    std::string chunk = decoder.decode(bytes.substr(at, step));
    // At most three bytes are carried: a four-byte character still lacking its last.
    check(isValidUTF8(chunk) && decoder.carriedBytes() < 4);
    text += chunk;
    // A prompt is seen in the read that completes it, however the reads cut it.
    const std::string_view unseen = std::string_view(text).substr(promptSearchFrom);
    const bool completes = unseen.find(BootPromptScan::kRootPrompt) != std::string_view::npos ||
                           unseen.find(BootPromptScan::kLoginPrompt) != std::string_view::npos;
    check(prompts.feed(chunk) == completes);
    // The scan forgets its tail on a match, so the reference search also starts afresh, after the
    // whole chunk and not just after the prompt.
    if (completes) promptSearchFrom = text.size();
    waiter->feed(chunk);
    executor.runPending();
    check(waiter->bufferedText().size() <= SerialWaiter::kBufferByteLimit);
  }
  check(text == expected);

  // Checked one way only: a wait reported as found needs its marker in the text, but a marker in
  // the text need not have ended a wait.
  for (const auto& wait : waits) check(!wait.found || text.find(wait.marker) != std::string::npos);
  // No timer fires here, so a diagnosis can only come from a marker in the text; a value outside
  // these three leaves the pointer null and fails.
  if (diagnosis) {
    const char* marker = *diagnosis == NetworkDiagnosis::ok      ? "HALCYTE_NET_OK"
                         : *diagnosis == NetworkDiagnosis::noIP  ? "HALCYTE_NET_NO_IP"
                         : *diagnosis == NetworkDiagnosis::noTraffic ? "HALCYTE_NET_NO_TRAFFIC"
                                                                     : nullptr;
    check(marker && text.find(marker) != std::string::npos);
  }

  const std::size_t length = utf8Length(text);
  // For ten characters the counts are 1, 6, 10 and 11; the last asks for more than there is and
  // must give the whole text.
  for (std::size_t count : {std::size_t(1), length / 2 + 1, length, length + 1}) {
    std::size_t offset = utf8OffsetOfLast(text, count);
    check(offset <= text.size() && utf8Length(std::string_view(text).substr(offset)) == std::min(count, length));
  }
}

}  // namespace halcyte::fuzz
