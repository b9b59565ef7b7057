#pragma once

// The host side of one virtio-gpu device: takes the guest's control and
// cursor requests off the transport's queues, hands control commands to the
// renderer command processor and writes its replies back, turns cursor
// commands into HostGPUCursor images, and passes frames and cursors to the
// observers of each scanout. It renders nothing itself.
//
// Queues: "io.halcyte.gpu.device" receives every transport event and owns
// the requests, the stored frames and cursors and the observers;
// "io.halcyte.gpu.processing" runs every renderer round trip, one at a time,
// in the order requests were taken. The device queue never waits for the
// processing queue; the processing queue waits (through guest memory access)
// only while the VM is paused.
//
// Limits on what one guest can make the host hold: 256 requests and 16 MiB of
// request bytes in flight; intake pauses above 15 MiB and picks up again after
// each completion (the re-drain). Control requests are 24 bytes to 1 MiB,
// cursor requests exactly 56; anything else is handed back unanswered.
//
// Generations: every guest reset and the stop start a new device life;
// replies, frames and cursors of an older life are dropped.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "Platform/core/result.h"
#include "Platform/core/worker_pool.h"
#include "SandboxEngine/gpu/gpu_error.h"
#include "SandboxEngine/gpu/host_graphics_session.h"
#include "SandboxEngine/gpu/renderer_command_processor.h"
#include "SandboxEngine/gpu/virtio_gpu_transport.h"

namespace halcyte {

class MacOS27GPUSession final : public HostGraphicsSession,
                                public VirtioGpuTransportDelegate,
                                public std::enable_shared_from_this<MacOS27GPUSession> {
 public:
  struct OutputGeometry {
    std::int64_t index = 0, x = 0, y = 0, width = 0, height = 0;
    bool enabled = false;
  };

  // The renderer connection the session's processor talks through.
  struct Renderer {
    RendererCommandProcessor::Exchange exchange;
    std::function<void()> stop;          // ends the connection ("GPU renderer stopped")
    std::function<bool()> isRunning;
    std::function<void()> stopTransport;  // what the processor's stop() ends
  };
  // What the session is made with; the factory of real sessions fills it
  // with the installed renderer and the vhost-user transport.
  struct Dependencies {
    std::function<Result<Renderer, GPUError>()> connectRenderer;
    // The transport, bound to the session's device queue, and how its device
    // enters a VM configuration.
    struct Device {
      std::shared_ptr<VirtioGpuTransport> transport;
      std::function<void(VirtualMachineConfiguration&)> addToConfiguration;
    };
    std::function<Result<Device, GPUError>(SerialQueue& deviceQueue, std::uint32_t scanoutCount)> makeDevice;
    WorkerPool* pool = nullptr;  // WorkerPool::shared() when null
    RendererCommandProcessor::Options processorOptions = RendererCommandProcessor::Options::fromEnvironment();
  };

  static constexpr std::size_t maximumPendingRequests = 256;
  static constexpr std::uint64_t intakePauseBytes = 15728640;   // 15 MiB
  static constexpr std::uint64_t maximumPendingBytes = 16777216;  // 16 MiB
  static constexpr std::uint64_t minimumControlSize = 24;
  static constexpr std::uint64_t maximumControlSize = 1048576;
  static constexpr std::uint64_t cursorRequestSize = 56;
  static constexpr std::uint32_t maximumScanouts = 16;

  // Validates, connects the renderer, builds the device and completes the
  // display set-up. Blocks for the renderer: not for the main thread.
  static Result<std::shared_ptr<MacOS27GPUSession>, GPUError> create(std::int64_t width, std::int64_t height,
                                                                     std::int64_t scanoutCount,
                                                                     Dependencies dependencies);
  ~MacOS27GPUSession() override;
  MacOS27GPUSession(const MacOS27GPUSession&) = delete;
  MacOS27GPUSession& operator=(const MacOS27GPUSession&) = delete;

  // HostGraphicsSession
  std::string backendName() const override { return "virgl"; }
  std::int64_t outputCapacity() const override { return scanoutCount_; }
  bool isRendererRunning() const override;
  std::int64_t deliveredFrameCount() const override;
  std::int64_t deliveredCursorCount() const override;
  std::int64_t cursorMoveCount() const override;
  void logResourceUsage() override;
  void observeFrames(FrameObserver observer) override;
  void observeCursor(CursorObserver observer) override;
  void resizeDisplay(std::int64_t width, std::int64_t height) override;
  void stop() override;
  void addDevice(VirtualMachineConfiguration& configuration) override;

  std::uint32_t scanoutCount() const { return scanoutCount_; }
  // The configuration space at creation.
  VirtioGpuTransport::Configuration initialConfiguration() const { return configurationSpace(false); }

  // A view of one scanout, or null when `index` is not below the scanout
  // count. Its resizeDisplay() only calls `onResize`; its stop() detaches its
  // observers.
  std::shared_ptr<HostGraphicsSession> outputSession(std::int64_t index,
                                                     std::function<void(std::int64_t, std::int64_t)> onResize);
  // Places the scanouts on one virtual desktop; `done` runs once the renderer
  // took the topology and the guest was told (on the device queue), or with
  // the first error.
  void publishOutputs(std::vector<OutputGeometry> outputs, std::function<void(Result<void, GPUError>)> done);

  // VirtioGpuTransportDelegate (device queue)
  void didReceiveNotification(std::uint32_t queue) override;
  void willPause() override;
  void willResume() override;
  void willReset() override;
  void willStop(const GPUError* why) override;

  // The size the single display has now (device queue; for tests).
  void readDisplaySize(std::function<void(std::int64_t, std::int64_t)> body);
  // Runs `done` once everything queued on both queues before it has run, and
  // what that queued in turn, one round deep (tests and benchmarks).
  void barrier(std::function<void()> done);

 private:
  class OutputSession;
  struct Counters {
    std::int64_t frames = 0, cursors = 0, moves = 0;
    std::map<std::uint32_t, std::int64_t> outputFrames, outputCursors, outputMoves;
  };
  using Element = std::unique_ptr<VirtioGpuElement>;
  using Bytes = std::vector<std::uint8_t>;

  MacOS27GPUSession(WorkerPool& pool, std::uint32_t scanoutCount);

  VirtioGpuTransport::Configuration configurationSpace(bool displayChanged) const;
  void intake(std::uint32_t queue);
  void takeCursor(Bytes bytes, Element element);
  void processControl(std::uint64_t generation, std::uint64_t epoch, Bytes bytes, std::uint64_t id, std::uint64_t n);
  void processCursor(std::uint64_t generation, std::uint64_t epoch, Bytes bytes, std::uint64_t id,
                     std::uint32_t scanout);
  void finished(std::uint64_t generation, std::uint64_t id, std::uint64_t n, Bytes reply);
  void finishedCursor(std::uint64_t generation, std::uint64_t id, std::uint32_t type, std::uint32_t scanout,
                      std::optional<HostGPUCursor> cursor);
  void complete(std::uint64_t id, const Bytes& reply);
  void drainAgain();
  void deliverFrame(std::uint64_t generation, std::uint32_t scanout, std::shared_ptr<const GPUFrame> frame);
  void forgetRequests();
  void clearPictures();
  void stopOnDevice(const GPUError* why);
  void signalDisplayChange(std::uint64_t generation, std::vector<VirtioGpuTransport::Output> outputs,
                           VirtioGpuTransport::Done done);
  bool current(std::uint64_t generation) const;  // not stopped, same generation (any queue)
  bool isPaused() const;
  std::uint64_t generation() const;
  void removeOutputObservers(std::uint32_t index);
  void installOutputFrameObserver(std::uint32_t index, FrameObserver observer);
  void installOutputCursorObserver(std::uint32_t index, CursorObserver observer);
  Result<void, GPUError> sendPrivate(std::uint32_t type, std::initializer_list<std::pair<std::size_t, std::uint32_t>> words,
                                     std::size_t length, const char* refusal);

  const std::uint32_t scanoutCount_;
  SerialQueue deviceQueue_;
  SerialQueue processingQueue_;
  Renderer renderer_;
  Dependencies::Device device_;

  // state: written on the device queue, read from either queue.
  mutable std::mutex stateMutex_;
  std::uint64_t generation_ = 0;
  bool paused_ = false;
  bool stopped_ = false;

  // Device queue only.
  bool hasDevice_ = false;
  std::pair<std::int64_t, std::int64_t> displaySize_{0, 0};
  std::map<std::uint64_t, Element> pending_;
  std::map<std::uint64_t, Bytes> completions_;
  std::uint64_t pendingBytes_ = 0;
  std::uint64_t nextRequest_ = 1;
  std::map<std::uint32_t, bool> notifiedQueues_;
  FrameObserver observer_;
  std::shared_ptr<const GPUFrame> latestFrame_;
  CursorObserver cursorObserver_;
  std::optional<HostGPUCursor> latestCursor_;
  std::map<std::uint32_t, FrameObserver> outputObservers_;
  std::map<std::uint32_t, std::shared_ptr<const GPUFrame>> outputFrames_;
  std::map<std::uint32_t, CursorObserver> outputCursorObservers_;
  std::map<std::uint32_t, HostGPUCursor> outputCursors_;

  // Processing queue only.
  std::unique_ptr<RendererCommandProcessor> processor_;
  std::uint64_t processingGeneration_ = 0;

  mutable std::mutex frameCounterMutex_;
  Counters counters_;  // guarded by frameCounterMutex_
};

}  // namespace halcyte
