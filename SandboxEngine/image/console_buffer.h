#pragma once

// The console text of one build VM and the waits on it. The owner feeds the
// buffer from the VM's console (ConsoleFeed, any thread) and waits for one
// marker after another (waitFor, on the main sequence). A wait ends when the
// marker appears anywhere in the text received so far, when one of its
// failure markers appears (its error is thrown unchanged), or when the
// console stays silent for `timeout` (SandboxError::vmStartFailed). The text
// is kept to 64,000 characters: beyond that only the last 32,000 survive.
// Characters are grapheme clusters, so trimming never splits one.
//
// Polls run twice a second on the executor's timers; no thread ever blocks.

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/core/cancellation_token.h"
#include "Platform/core/main_executor.h"
#include "Platform/core/task.h"
#include "SandboxEngine/base/progress_event.h"

namespace halcyte {

class ConsoleBuffer {
 public:
  static constexpr std::size_t kTrimThreshold = 64000;  // characters
  static constexpr std::size_t kTrimKeep = 32000;
  static constexpr std::size_t kTailLength = 1024;
  static constexpr std::chrono::milliseconds kPollInterval{500};
  // A guest flooding its console between two polls is trimmed as it
  // arrives once the text passes this many bytes.
  static constexpr std::size_t kAppendCapBytes = 1u << 20;

  struct PollResult {
    bool found = false;
    std::size_t length = 0;  // characters before any trimming
    std::string tail;        // the last kTailLength characters
  };

  // A marker that ends the wait with `error` (thrown as it is).
  struct FailMarker {
    std::string marker;
    std::exception_ptr error;
  };

  using Progress = std::function<void(const ProgressEvent&)>;

  explicit ConsoleBuffer(MainExecutor& executor) : executor_(executor) {}
  ConsoleBuffer(const ConsoleBuffer&) = delete;
  ConsoleBuffer& operator=(const ConsoleBuffer&) = delete;

  // Appends decoded console text (trimmed at once past kAppendCapBytes).
  // Any thread.
  void append(std::string_view text);
  // The text kept so far.
  std::string text() const;

  // One poll: whether `marker` occurs, the character count and the tail;
  // then the trim rule.
  PollResult pollAndTrim(std::string_view marker);

  // Waits until `marker` has appeared (see above). `timeout` is the longest
  // tolerated silence in seconds; `progress` is accepted for the callers'
  // symmetry and never called (console text reaches the user through the
  // feed). Throws OperationCancelled when `cancellation` fires, at once.
  // Waits on one buffer are sequential.
  Task<void> waitFor(std::string marker, double timeout, Progress progress, std::vector<FailMarker> failMarkers,
                     CancellationToken cancellation = CancellationToken::none());

  // The text of the silence error: "Timed out waiting for '<marker>' — " and
  // the reason chosen from `tail`.
  static std::string timeoutText(std::string_view marker, double timeout, std::string_view tail);

 private:
  bool containsAndTrim(std::string_view marker);
  void trimLocked(std::size_t length);  // mutex_ held

  MainExecutor& executor_;
  mutable std::mutex mutex_;
  std::string buffer_;
};

}  // namespace halcyte
