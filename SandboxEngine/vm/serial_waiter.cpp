#include "SandboxEngine/vm/serial_waiter.h"

#include <algorithm>

#include "Platform/core/log.h"
#include "SandboxEngine/vm/console_decoder.h"

namespace halcyte {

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
  Observer observer;
  {
    std::lock_guard lock(mutex_);
    observer = observer_;
  }
  if (observer) observer(chunk);

  std::vector<Wait> finished;
  {
    std::lock_guard lock(mutex_);
    buffer_.append(chunk);
    auto seen = [&](const Wait& wait) { return buffer_.find(wait.marker) != std::string::npos; };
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
    // Characters never outnumber bytes, so a short buffer needs no count.
    if (buffer_.size() > kBufferLimit && utf8Length(buffer_) > kBufferLimit)
      buffer_.erase(0, utf8OffsetOfLast(buffer_, kBufferKeep));
  }
  for (auto& wait : finished) {
    executor_.cancelTimer(wait.timer);
    executor_.post([done = std::move(wait.done)] { done(WaitResult::found); });
  }
}

SerialWaiter::Token SerialWaiter::waitFor(std::string marker, MainExecutor::Duration timeout, Completion done) {
  return add(std::move(marker), timeout, false, std::move(done));
}

SerialWaiter::Token SerialWaiter::probe(std::string marker, MainExecutor::Duration timeout, Completion done) {
  return add(std::move(marker), timeout, true, std::move(done));
}

SerialWaiter::Token SerialWaiter::add(std::string marker, MainExecutor::Duration timeout, bool isProbe,
                                      Completion done) {
  std::lock_guard lock(mutex_);
  Token token = nextToken_++;
  if (buffer_.find(marker) != std::string::npos) {
    executor_.post([done = std::move(done)] { done(WaitResult::found); });
    return token;
  }
  std::weak_ptr<SerialWaiter> weak = weak_from_this();
  auto timer = executor_.startTimer(timeout, [weak, token] {
    if (auto self = weak.lock()) self->expire(token);
  });
  waits_.push_back(Wait{token, std::move(marker), isProbe, timer, std::move(done)});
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
