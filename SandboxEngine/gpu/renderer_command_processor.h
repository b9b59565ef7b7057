#pragma once

// Stands between the guest's virtio-gpu control queue and the renderer. The
// device session hands each control command to forward(); the processor
// checks it, keeps what the renderer cannot know (which guest memory backs
// which resource, which resources are buffers or could be cursor images, what
// each scanout shows), answers backing attaches itself, copies guest memory to
// and from the renderer around transfers and 3D submits, forwards the command
// and returns the renderer's reply bytes for the guest. A frame on any reply
// goes to `onDisplayFrame`.
//
// Sequence: the device session's processing queue, one call at a time; the
// processor has no lock of its own. Every call to the renderer blocks until
// its reply or the transport's wait (9 s), so no call may be made on the main
// thread. A failing forward() undoes nothing it did before the failing step.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "Platform/core/result.h"
#include "SandboxEngine/gpu/gpu_error.h"
#include "SandboxEngine/gpu/gpu_frame.h"
#include "SandboxEngine/gpu/guest_memory_access.h"
#include "SandboxEngine/gpu/macos27_renderer_client.h"

namespace halcyte {

class RendererCommandProcessor {
 public:
  using Reply = MacOS27RendererClient::Reply;
  using Answer = Result<Reply, GPUError>;
  // Blocks for the answer to one sent command; called once.
  using Awaiter = std::function<Answer()>;
  // Sends one command to the renderer at once and returns its awaiter, so
  // that uploads can keep several chunks on the way.
  using Exchange = std::function<Awaiter(std::vector<std::uint8_t> command)>;
  using OnDisplayFrame = std::function<void(std::uint32_t scanout, std::shared_ptr<const GPUFrame> frame)>;

  struct GuestSpan {
    std::uint64_t address = 0;  // guest physical start
    std::size_t count = 0;      // bytes
    bool operator==(const GuestSpan&) const = default;
  };
  struct ScanoutBinding {
    std::uint32_t resource = 0, x = 0, y = 0, width = 0, height = 0;
    bool operator==(const ScanoutBinding&) const = default;
  };
  struct CursorShape {
    int width = 0, height = 0;
    std::uint32_t format = 0;
    bool operator==(const CursorShape&) const = default;
  };
  struct CursorImage {
    std::vector<std::uint8_t> rgba;
    int width = 0, height = 0;
  };
  struct ByteRange {
    std::uint64_t lower = 0, upper = 0;  // [lower, upper)
    bool operator==(const ByteRange&) const = default;
  };

  struct Options {
    bool captureTrace = false;            // HALCYTE_GPU_CAPTURE_TRACE=1: flush timing lines
    bool captureAllForBenchmark = false;  // HALCYTE_GPU_CAPTURE_ALL_BENCHMARK=1: capture every bound output
    std::chrono::milliseconds transportWait{9000};  // how long a request may wait for the client
    std::function<bool()> traceFrames;    // the user default vm.traceGPUFrames, read when used
    static Options fromEnvironment();
  };

  static constexpr std::size_t maximumBackingEntries = 4094;        // 32 + 16 x 4094 = 65536 bytes
  static constexpr std::uint64_t maximumBackingBytes = 134217728;   // 128 MiB per resource
  static constexpr std::uint32_t maximumScanouts = 16;
  static constexpr std::uint32_t maximumCapsetSize = 65512;         // a capset fits one 64 KiB reply
  // Upload chunks on the way at once (2 MiB): enough to keep the socket busy
  // while replies come back, far below the client's in-flight limits.
  static constexpr std::size_t uploadWindow = 32;

  // Through the renderer client; probes the capsets. Fails (after stop()) when
  // the probe fails. Blocks: not for the main thread.
  static Result<std::unique_ptr<RendererCommandProcessor>, GPUError> create(
      std::shared_ptr<MacOS27RendererClient> client, OnDisplayFrame onDisplayFrame,
      Options options = Options::fromEnvironment());
  // Through any exchange (tests use an in-process fake renderer).
  static Result<std::unique_ptr<RendererCommandProcessor>, GPUError> create(Exchange exchange,
                                                                           std::function<void()> stopTransport,
                                                                           OnDisplayFrame onDisplayFrame,
                                                                           Options options);

  ~RendererCommandProcessor();  // stop()
  RendererCommandProcessor(const RendererCommandProcessor&) = delete;
  RendererCommandProcessor& operator=(const RendererCommandProcessor&) = delete;

  // One guest control command; the reply bytes for the guest.
  Result<std::vector<std::uint8_t>, GPUError> forward(std::span<const std::uint8_t> command, const ReadGuest& readGuest,
                                                      const WriteGuest& writeGuest);
  Result<void, GPUError> setScanoutCount(std::uint32_t count);
  // Empties the host-side tables after the renderer reset its own state.
  Result<void, GPUError> reset();
  void stop();
  void logResourceUsage();
  // One round trip; the reply bytes.
  Result<std::vector<std::uint8_t>, GPUError> request(std::vector<std::uint8_t> command);

  // Guest memory backing and transfers.
  Result<ByteRange, GPUError> backingRange(std::uint32_t resource, std::uint64_t offset, std::uint32_t count) const;
  Result<void, GPUError> synchronizeBacking(std::uint32_t resource, bool download, std::optional<ByteRange> range,
                                            const ReadGuest& readGuest, const WriteGuest& writeGuest);
  Result<CursorImage, GPUError> cursorImage(std::uint32_t resource, const ReadGuest& readGuest);

  // State, for the device session's diagnostics and for tests.
  const std::map<std::uint32_t, std::vector<GuestSpan>>& backing() const { return backing_; }
  const std::map<std::uint32_t, CursorShape>& cursorResources() const { return cursorResources_; }
  const std::map<std::uint32_t, std::size_t>& bufferSizes() const { return bufferSizes_; }
  const std::map<std::uint32_t, ScanoutBinding>& scanoutResources() const { return scanoutResources_; }
  std::uint64_t rejectedCommandCount() const { return rejectedCommandCount_; }
  std::uint64_t uploadedBytes() const { return uploadedBytes_; }
  std::uint64_t uploadRequests() const { return uploadRequests_; }
  std::uint64_t flushCount() const { return flushCount_; }
  std::uint64_t secondaryCaptureCount() const { return secondaryCaptureCount_; }

  static bool intersectsDamage(const ScanoutBinding& damage, const ScanoutBinding& binding);

 private:
  RendererCommandProcessor(Exchange exchange, std::function<void()> stopTransport, OnDisplayFrame onDisplayFrame,
                           Options options);

  Result<void, GPUError> probeCapsets();
  struct InFlight {
    std::uint32_t type = 0;
    std::size_t length = 0;
    std::uint32_t scanout = 0;
    Awaiter await;
    std::optional<Answer> answer;  // taken from `await` ahead of complete()
  };
  Answer exchange(std::vector<std::uint8_t> command) { return transport_(std::move(command))(); }
  InFlight send(std::vector<std::uint8_t> command);
  Result<std::vector<std::uint8_t>, GPUError> complete(InFlight& sent);
  Result<std::vector<std::uint8_t>, GPUError> forwardWithBookkeeping(std::span<const std::uint8_t> command);
  void bookkeep(std::span<const std::uint8_t> command);
  Result<void, GPUError> captureSecondaryScanouts(std::span<const std::uint8_t> flush);
  Result<std::vector<std::uint8_t>, GPUError> attachBacking(std::span<const std::uint8_t> command);
  Result<std::vector<std::uint8_t>, GPUError> submit3D(std::span<const std::uint8_t> command,
                                                       const ReadGuest& readGuest, const WriteGuest& writeGuest);
  bool isBuffer(std::uint32_t resource) const { return bufferSizes_.count(resource) > 0; }
  // A command of `length` bytes, its first 40 zero but for the type, in a
  // spare chunk buffer when there is one; the rest is for the caller to fill.
  std::vector<std::uint8_t> chunkCommand(std::uint32_t type, std::size_t length);
  void recycle(std::vector<std::uint8_t> request);

  Exchange transport_;
  std::function<void()> stopTransport_;
  OnDisplayFrame onDisplayFrame_;
  Options options_;

  std::map<std::uint32_t, std::vector<GuestSpan>> backing_;
  std::map<std::uint32_t, CursorShape> cursorResources_;
  std::uint64_t rejectedCommandCount_ = 0;
  std::map<std::uint32_t, std::size_t> bufferSizes_;
  std::map<std::uint32_t, ScanoutBinding> scanoutResources_;
  std::uint64_t flushCount_ = 0, secondaryCaptureCount_ = 0, flushNanoseconds_ = 0;
  std::uint64_t uploadedBytes_ = 0, uploadRequests_ = 0;
  std::vector<std::vector<std::uint8_t>> spareChunks_;  // request buffers handed back, for the next chunks
};

// The exchange through a renderer client: an awaiter waits for the completion
// until `wait` after the send; then it stops the client with "GPU renderer
// stopped" and fails with "Renderer completion timed out".
RendererCommandProcessor::Exchange rendererClientExchange(std::shared_ptr<MacOS27RendererClient> client,
                                                          std::chrono::milliseconds wait);

}  // namespace halcyte
