/*
 * Takes console text from the reader thread and settles waits for markers in it. feed() hands each
 * chunk to the observer, then under mutex_ adds it to the searched tail and the line record and
 * moves satisfied waits out of waits_. Callbacks run with mutex_ released, so they may call back
 * into the waiter. Found, time-out and cancel compete for a wait by its token: whichever takes it
 * out of waits_ first settles it, and the others find nothing.
 */
#include "SandboxEngine/vm/serial_waiter.h"

#include <algorithm>

#include "Platform/core/log.h"
#include "SandboxEngine/matching/unicode_text.h"

namespace halcyte {

// The constructor is private, which std::make_shared could not reach. The object must be owned by
// a shared_ptr because add() calls weak_from_this().
std::shared_ptr<SerialWaiter> SerialWaiter::create(MainExecutor& executor) {
  return std::shared_ptr<SerialWaiter>(new SerialWaiter(executor));
}

void SerialWaiter::setObserver(Observer observer) {
  std::lock_guard lock(mutex_);
  observer_ = std::move(observer);
}

std::string SerialWaiter::bufferedText() const {
  std::lock_guard lock(mutex_);
  return buffer_;
}

void SerialWaiter::feed(std::string_view chunk) {
  // The observer is copied and called unlocked: mutex_ is not recursive, so one that called
  // bufferedText() under the lock would deadlock.
  Observer observer;
  {
    std::lock_guard lock(mutex_);
    observer = observer_;
  }
  if (observer) observer(chunk);

  std::vector<Wait> finished;
  {
    std::lock_guard lock(mutex_);
    append(chunk);
    recordLines(chunk);
    // Plain waits complete before probes; each group keeps its order.
    for (bool probes : {false, true}) {
      for (auto it = waits_.begin(); it != waits_.end();) {
        if (it->isProbe == probes && seen(*it)) {
          finished.push_back(std::move(*it));
          it = waits_.erase(it);
        } else {
          ++it;
        }
      }
    }
    // Trimming comes after matching, so a marker at the start of a huge chunk still completes the
    // waits already pending before it is cut away.
    if (characters_ > kBufferLimit || buffer_.size() > kBufferByteLimit) trim();
  }
  for (auto& wait : finished) {
    executor_.cancelTimer(wait.timer);
    // Posted rather than called, because feed() runs on the reader thread and completions belong
    // on the main sequence.
    executor_.post([done = std::move(wait.done)] { done(WaitResult::found); });
  }
}

bool SerialWaiter::seen(const Wait& wait) const {
  if (wait.isLine) return recorded(wait.marker);
  return buffer_.find(wait.marker) != std::string::npos;
}

bool SerialWaiter::recorded(std::string_view marker) const {
  // A marker without blanks must equal the whole recorded word, so HALCYTE_GPU_PASSED does not
  // satisfy HALCYTE_GPU_PASS.
  if (marker.find_first_of(" \t") == std::string_view::npos) return lines_.count(std::string(marker)) > 0;
  // The heads are sorted: one that begins with the marker is the first not below it.
  auto head = heads_.lower_bound(marker);
  return head != heads_.end() && head->starts_with(marker);
}

void SerialWaiter::recordLines(std::string_view chunk) {
  // The line head is kept whether or not the record runs, so that a record
  // started mid-line still knows where that line began.
  for (char c : chunk) {
    if (c != '\n' && c != '\r') {
      // The head may grow to 257 bytes, one past the limit. That extra byte tells a word of
      // exactly 256 bytes from a longer one.
      if (lineHead_.size() <= kMarkerWordLimit) lineHead_.push_back(c);
      continue;
    }
    // CR and LF each end a line. In a CR LF pair the LF sees an empty head, which fails the prefix
    // test.
    if (recording_ && lineHead_.starts_with(kMarkerPrefix) && lines_.size() < kRecordLimit) {
      auto end = lineHead_.find_first_of(" \t");
      // Without a blank the word runs to the line's end, which is known only when the head was not
      // cut short. At 257 bytes end stays npos and nothing is recorded.
      if (end == std::string::npos && lineHead_.size() <= kMarkerWordLimit) end = lineHead_.size();
      if (end != std::string::npos && end <= kMarkerWordLimit) {
        lines_.insert(lineHead_.substr(0, end));
        if (heads_.size() < kRecordLimit) heads_.insert(lineHead_.substr(0, kMarkerWordLimit));
      }
    }
    lineHead_.clear();
  }
}

void SerialWaiter::startLineRecord() {
  std::lock_guard lock(mutex_);
  recording_ = true;
}

bool SerialWaiter::hasRecordedLine(std::string_view marker) const {
  std::lock_guard lock(mutex_);
  return recorded(marker);
}

SerialWaiter::Token SerialWaiter::waitForLine(std::string marker, MainExecutor::Duration timeout, Completion done) {
  return add(std::move(marker), timeout, true, true, std::move(done));
}

void SerialWaiter::append(std::string_view chunk) {
  // Appending text can only join the buffer's last character with the new
  // text (a combining mark continues it); every earlier boundary stays. So
  // only the last character and the chunk are counted again.
  const std::size_t from = buffer_.empty() ? 0 : lastCharacter_;
  // The last character is counted again together with the chunk, hence the minus one: "e" followed
  // by a combining acute gives 0 + 1, still one character.
  const std::size_t before = buffer_.empty() ? 0 : characters_ - 1;
  buffer_.append(chunk);
  auto counted = unicode::characters(std::string_view(buffer_).substr(from));
  characters_ = before + counted.size();
  if (!counted.empty()) lastCharacter_ = static_cast<std::size_t>(counted.back().data() - buffer_.data());
}

void SerialWaiter::trim() {
  auto all = unicode::characters(buffer_);
  std::size_t first = all.size() > kBufferKeep ? all.size() - kBufferKeep : 0;
  auto bytesFrom = [&](std::size_t index) {
    return buffer_.size() - static_cast<std::size_t>(all[index].data() - buffer_.data());
  };
  while (first + 1 < all.size() && bytesFrom(first) > kBufferByteKeep) ++first;
  std::size_t cut = all.empty() ? 0 : buffer_.size() - bytesFrom(first);
  if (buffer_.size() - cut > kBufferByteKeep) {
    // One character longer than the byte bound: its start goes, cut at a scalar.
    cut = buffer_.size() - kBufferByteKeep;
    while (cut < buffer_.size() && (static_cast<unsigned char>(buffer_[cut]) & 0xC0) == 0x80) ++cut;
  }
  buffer_.erase(0, cut);
  auto kept = unicode::characters(buffer_);
  characters_ = kept.size();
  lastCharacter_ = kept.empty() ? 0 : static_cast<std::size_t>(kept.back().data() - buffer_.data());
}

SerialWaiter::Token SerialWaiter::waitFor(std::string marker, MainExecutor::Duration timeout, Completion done) {
  return add(std::move(marker), timeout, false, false, std::move(done));
}

SerialWaiter::Token SerialWaiter::probe(std::string marker, MainExecutor::Duration timeout, Completion done) {
  return add(std::move(marker), timeout, true, false, std::move(done));
}

SerialWaiter::Token SerialWaiter::add(std::string marker, MainExecutor::Duration timeout, bool isProbe, bool isLine,
                                      Completion done) {
  // One lock spans both the check and the registration; otherwise a chunk fed in between could
  // hold the marker and go unnoticed. It also keeps expire() out until the wait is stored.
  std::lock_guard lock(mutex_);
  Token token = nextToken_++;
  if (isLine) recording_ = true;
  Wait wait{token, std::move(marker), isProbe, isLine, 0, std::move(done)};
  if (seen(wait)) {
    executor_.post([done = std::move(wait.done)] { done(WaitResult::found); });
    return token;
  }
  std::weak_ptr<SerialWaiter> weak = weak_from_this();
  // The timer holds a weak reference, so a pending time-out does not keep the waiter alive.
  auto timer = executor_.startTimer(timeout, [weak, token] {
    if (auto self = weak.lock()) self->expire(token);
  });
  wait.timer = timer;
  waits_.push_back(std::move(wait));
  return token;
}

void SerialWaiter::expire(Token token) {
  Wait wait;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(waits_.begin(), waits_.end(), [&](const Wait& w) { return w.token == token; });
    if (it == waits_.end()) return;  // already completed or withdrawn
    wait = std::move(*it);
    waits_.erase(it);
  }
  if (!wait.isProbe) logLine("VMPool", "Marker wait timed out: " + wait.marker);
  wait.done(WaitResult::timedOut);
}

void SerialWaiter::cancel(Token token) {
  MainExecutor::TimerId timer = 0;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(waits_.begin(), waits_.end(), [&](const Wait& w) { return w.token == token; });
    if (it == waits_.end()) return;
    timer = it->timer;
    waits_.erase(it);
  }
  executor_.cancelTimer(timer);
}

}  // namespace halcyte
