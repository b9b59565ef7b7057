/*
 * Gathers console text under a mutex and waits for markers in it on the executor's clock. Each
 * poll searches the kept text before trimming it, so the cut cannot hide a marker from the poll
 * that makes it. A changed character count restarts the silence limit; when the limit runs out,
 * the last tail decides the error's reason.
 */
#include "SandboxEngine/image/console_buffer.h"

#include <array>
#include <atomic>
#include <cmath>
#include <memory>

#include "Platform/core/cancellable_sleep.h"
#include "SandboxEngine/base/sandbox_error.h"
#include "SandboxEngine/image/operation_cancelled.h"
#include "SandboxEngine/matching/unicode_text.h"

namespace halcyte {
namespace {

// Words in the last console lines that mean the guest is stuck on the network.
constexpr std::array<std::string_view, 6> kNetworkWords = {"fetch ", "connecting to ", "apkindex",
                                                           "downloading", "wget", "transfer"};

}  // namespace

void ConsoleBuffer::append(std::string_view text) {
  if (text.empty()) return;
  std::lock_guard lock(mutex_);
  buffer_.append(text);
  // Bytes are the cheap test and characters the real rule: text over the cap made of long clusters
  // may still hold 64,000 characters or fewer, and then nothing is cut.
  if (buffer_.size() > kAppendCapBytes) trimLocked(unicode::characters(buffer_).size());
}

std::string ConsoleBuffer::text() const {
  std::lock_guard lock(mutex_);
  return buffer_;
}

void ConsoleBuffer::trimLocked(std::size_t length) {
  if (length <= kTrimThreshold) return;
  auto characters = unicode::characters(buffer_);
  // The characters are views into buffer_, so the pointer difference is a byte offset. Of 70,010
  // characters, index 38,010 is the first one kept.
  std::size_t from = static_cast<std::size_t>(characters[characters.size() - kTrimKeep].data() - buffer_.data());
  buffer_.erase(0, from);
}

ConsoleBuffer::PollResult ConsoleBuffer::pollAndTrim(std::string_view marker) {
  std::lock_guard lock(mutex_);
  PollResult result;
  result.found = buffer_.find(marker) != std::string::npos;
  auto characters = unicode::characters(buffer_);
  result.length = characters.size();
  std::size_t tailStart = characters.size() > kTailLength ? characters.size() - kTailLength : 0;
  if (tailStart < characters.size())
    result.tail = buffer_.substr(static_cast<std::size_t>(characters[tailStart].data() - buffer_.data()));
  trimLocked(result.length);
  return result;
}

bool ConsoleBuffer::containsAndTrim(std::string_view marker) {
  std::lock_guard lock(mutex_);
  bool found = buffer_.find(marker) != std::string::npos;
  // Fewer bytes than the threshold cannot hold more characters than it.
  if (buffer_.size() > kTrimThreshold) trimLocked(unicode::characters(buffer_).size());
  return found;
}

std::string ConsoleBuffer::timeoutText(std::string_view marker, double timeout, std::string_view tail) {
  std::string lowered = unicode::lowercased(tail);
  bool network = false;
  for (auto word : kNetworkWords) network = network || lowered.find(word) != std::string::npos;
  std::string reason;
  if (network) {
    reason = "The VM appears to be waiting on a network operation. Check your internet connection and try again.";
  } else {
    // Whole seconds only: 3.9 prints as "3s". A value that is not finite becomes 0, as converting
    // it to an integer is undefined.
    double whole = std::isfinite(timeout) ? std::trunc(timeout) : 0;
    reason = "No console output received for " + std::to_string(static_cast<long long>(whole)) + "s.";
  }
  return "Timed out waiting for '" + std::string(marker) + "' \u2014 " + reason;
}

Task<void> ConsoleBuffer::waitFor(std::string marker, double timeout, Progress progress,
                                  std::vector<FailMarker> failMarkers, CancellationToken cancellation) {
  (void)progress;
  // A zero, negative or non-finite timeout gives a zero limit, so the loop below never polls.
  auto limit = std::chrono::duration_cast<MainExecutor::Duration>(
      std::chrono::duration<double>(std::isfinite(timeout) && timeout > 0 ? timeout : 0));
  auto deadline = executor_.now() + limit;
  std::size_t lastLength = 0;
  std::string lastTail;
  while (executor_.now() < deadline) {
    if (cancellation.isCancelled()) throw OperationCancelled();
    PollResult poll = pollAndTrim(marker);
    lastTail = std::move(poll.tail);
    // Tested ahead of the failure markers, so success wins when both are in the text.
    if (poll.found) co_return;
    for (const auto& fail : failMarkers)
      if (containsAndTrim(fail.marker)) {
        if (fail.error) std::rethrow_exception(fail.error);
        throw SandboxError::vmStartFailed("The guest printed '" + fail.marker + "'");
      }
    if (poll.length != lastLength) {
      deadline = executor_.now() + limit;
      lastLength = poll.length;
    }
    auto sleeping = sleepFor(executor_, kPollInterval, cancellation);
    co_await sleeping;
    // Cancelling ends the sleep early; checked here, it cannot be reported as silence should the
    // deadline have passed too.
    if (cancellation.isCancelled()) throw OperationCancelled();
  }
  throw SandboxError::vmStartFailed(timeoutText(marker, timeout, lastTail));
}

}  // namespace halcyte
