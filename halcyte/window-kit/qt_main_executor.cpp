#include "halcyte/window-kit/qt_main_executor.h"

#include <QMetaObject>
#include <QTimer>
#include <chrono>
#include <limits>

namespace halcyte {

namespace {

// QTimer takes whole milliseconds; round up so that a timer never fires early.
int timerMilliseconds(MainExecutor::Duration delay) {
  if (delay <= MainExecutor::Duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(delay).count();
  return ms > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : static_cast<int>(ms);
}

}  // namespace

QtMainExecutor::QtMainExecutor() : context_(std::make_unique<QObject>()), mainThread_(std::this_thread::get_id()) {}

QtMainExecutor::~QtMainExecutor() {
  // The timers are children of context_ and go with it, as do queued invocations.
  timers_.clear();
  context_.reset();
}

void QtMainExecutor::post(Task task) {
  bool wake = false;
  {
    std::lock_guard lock(queueMutex_);
    queue_.push_back(std::move(task));
    wake = !wakePending_;
    wakePending_ = true;
  }
  // One queued invocation per batch: the loop then runs everything posted
  // meanwhile, in order, instead of one Qt event per task.
  if (wake) QMetaObject::invokeMethod(context_.get(), [this] { runPosted(); }, Qt::QueuedConnection);
}

void QtMainExecutor::runPosted() {
  std::deque<Task> batch;
  {
    std::lock_guard lock(queueMutex_);
    batch.swap(queue_);
    wakePending_ = false;  // what the batch posts comes in the next one
  }
  for (auto& task : batch) task();
}

MainExecutor::TimerId QtMainExecutor::startTimer(Duration delay, Task task) {
  return addTimer(delay, std::move(task), false);
}

MainExecutor::TimerId QtMainExecutor::startRepeatingTimer(Duration interval, Task task) {
  return addTimer(interval, std::move(task), true);
}

MainExecutor::TimerId QtMainExecutor::addTimer(Duration delay, Task task, bool repeating) {
  TimerId id = nextId_++;
  if (isMainThread()) {
    createTimer(id, delay, std::move(task), repeating);
    return id;
  }
  {
    std::lock_guard lock(pendingMutex_);
    pendingCreation_.insert(id);
  }
  post([this, id, delay, repeating, task = std::move(task)]() mutable {
    {
      std::lock_guard lock(pendingMutex_);
      if (pendingCreation_.erase(id) == 0) return;  // cancelled before it was created
    }
    createTimer(id, delay, std::move(task), repeating);
  });
  return id;
}

void QtMainExecutor::createTimer(TimerId id, Duration delay, Task task, bool repeating) {
  auto* timer = new QTimer(context_.get());
  // Precise timers keep the due order of timers started close together.
  timer->setTimerType(Qt::PreciseTimer);
  timer->setSingleShot(!repeating);
  timer->setInterval(timerMilliseconds(delay));
  QObject::connect(timer, &QTimer::timeout, context_.get(), [this, id] { fire(id); });
  timers_[id] = TimerEntry{timer, std::move(task), repeating};
  timer->start();
}

void QtMainExecutor::fire(TimerId id) {
  auto it = timers_.find(id);
  if (it == timers_.end()) return;
  if (it->second.repeating) {
    Task task = it->second.task;  // the task may cancel its own timer
    task();
    return;
  }
  Task task = std::move(it->second.task);
  it->second.timer->deleteLater();
  timers_.erase(it);
  task();
}

void QtMainExecutor::cancelTimer(TimerId id) {
  if (id == 0) return;
  auto cancel = [this, id] {
    auto it = timers_.find(id);
    if (it == timers_.end()) {
      // A timer started from another thread may not exist yet.
      std::lock_guard lock(pendingMutex_);
      pendingCreation_.erase(id);
      return;
    }
    it->second.timer->stop();
    it->second.timer->deleteLater();  // it may be the timer whose timeout is running
    timers_.erase(it);
  };
  if (isMainThread()) {
    cancel();
  } else {
    post(cancel);
  }
}

}  // namespace halcyte
