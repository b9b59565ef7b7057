#pragma once

// A scripted virtio-gpu transport for device-session tests: the test queues
// requests (readable bytes and writable room) on the control or cursor queue
// and sends the monitor's events; every element records whether and with
// what it was handed back. Guest RAM is a FakeGuestMemory. Events are
// delivered on the session's device queue, as a real transport does.

#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "Platform/core/worker_pool.h"
#include "SandboxEngine/gpu/virtio_gpu_transport.h"
#include "testing/fake_guest_memory.h"

namespace halcyte::testing {

class FakeVirtioGpuTransport final : public VirtioGpuTransport {
 public:
  // What became of one request.
  struct Record {
    std::vector<std::uint8_t> readable;
    std::uint64_t writable = 0;
    bool failRead = false;
    bool returned = false;
    std::optional<std::vector<std::uint8_t>> written;
  };

  explicit FakeVirtioGpuTransport(SerialQueue& deviceQueue) : deviceQueue_(deviceQueue) {}

  // Queues one request; the record fills in as the session handles it.
  std::shared_ptr<Record> offer(std::uint32_t queue, std::vector<std::uint8_t> readable, std::uint64_t writable = 4096,
                                bool failRead = false) {
    auto record = std::make_shared<Record>(Record{std::move(readable), writable, failRead});
    std::lock_guard lock(mutex_);
    queues_[queue].push_back(record);
    all_.push_back(record);
    return record;
  }
  // The guest notifies a queue.
  void notify(std::uint32_t queue) {
    deliver([queue](VirtioGpuTransportDelegate& d) { d.didReceiveNotification(queue); });
  }
  void pause() {
    deliver([](VirtioGpuTransportDelegate& d) { d.willPause(); });
  }
  void resume() {
    deliver([](VirtioGpuTransportDelegate& d) { d.willResume(); });
  }
  void reset() {
    deliver([](VirtioGpuTransportDelegate& d) { d.willReset(); });
  }
  void stopDevice() {
    deliver([](VirtioGpuTransportDelegate& d) { d.willStop(nullptr); });
  }
  // Runs `body` on the device queue and waits for it.
  void onDevice(std::function<void()> body) {
    std::promise<void> ran;
    deviceQueue_.post([&] {
      body();
      ran.set_value();
    });
    ran.get_future().wait();
  }

  std::size_t queued(std::uint32_t queue) {
    std::lock_guard lock(mutex_);
    return queues_[queue].size();
  }
  std::size_t returnedCount() {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (auto& r : all_) n += r->returned;
    return n;
  }

  // The configuration updates, with the outputs each carried.
  std::vector<std::pair<Configuration, std::vector<Output>>> updates;
  // When set, the update's answer (default: success).
  std::function<Result<void, GPUError>()> updateAnswer;
  bool closed = false;
  FakeGuestMemory memory;

  void setDelegate(std::weak_ptr<VirtioGpuTransportDelegate> delegate) override { delegate_ = std::move(delegate); }
  std::unique_ptr<VirtioGpuElement> nextElement(std::uint32_t queue) override {
    std::lock_guard lock(mutex_);
    auto& q = queues_[queue];
    if (q.empty()) return nullptr;
    auto record = q.front();
    q.pop_front();
    return std::make_unique<Element>(record, mutex_);
  }
  void updateConfiguration(const Configuration& configuration, std::vector<Output> outputs, Done done) override {
    updates.emplace_back(configuration, std::move(outputs));
    done(updateAnswer ? updateAnswer() : Result<void, GPUError>{});
  }
  GuestMemoryAccess& guestMemory() override { return memory.access; }
  void close() override { closed = true; }

 private:
  class Element final : public VirtioGpuElement {
   public:
    Element(std::shared_ptr<Record> record, std::mutex& mutex) : record_(std::move(record)), mutex_(mutex) {}
    std::uint64_t readableByteCount() const override { return record_->readable.size(); }
    std::uint64_t writableByteCount() const override { return record_->writable; }
    Result<std::vector<std::uint8_t>, GPUError> readExactly(std::size_t length) override {
      if (record_->failRead || length > record_->readable.size()) return fail(GPUError::device("read failed"));
      return std::vector<std::uint8_t>(record_->readable.begin(), record_->readable.begin() + static_cast<long>(length));
    }
    Result<void, GPUError> write(std::span<const std::uint8_t> bytes) override {
      if (bytes.size() > record_->writable) return fail(GPUError::device("write failed"));
      std::lock_guard lock(mutex_);
      record_->written.emplace(bytes.begin(), bytes.end());
      return {};
    }
    void returnToQueue() override {
      std::lock_guard lock(mutex_);
      record_->returned = true;
    }

   private:
    std::shared_ptr<Record> record_;
    std::mutex& mutex_;
  };

  void deliver(std::function<void(VirtioGpuTransportDelegate&)> event) {
    deviceQueue_.post([weak = delegate_, event = std::move(event)] {
      if (auto d = weak.lock()) event(*d);
    });
  }

  SerialQueue& deviceQueue_;
  std::weak_ptr<VirtioGpuTransportDelegate> delegate_;
  std::mutex mutex_;
  std::map<std::uint32_t, std::deque<std::shared_ptr<Record>>> queues_;
  std::vector<std::shared_ptr<Record>> all_;
};

}  // namespace halcyte::testing
