#pragma once

// The bounded, time-limited client of the GPU renderer, one per GPU device.
// It starts the renderer program with one end of a socketpair, checks its
// protocol version, and then carries one command at a time in each request:
// command bytes out, reply bytes (and for some commands a frame) back.
//
// Limits: a request is 24 bytes to 64 KiB (1 MiB for a 3D submit); at most 256
// requests and 16 MiB of request bytes are in flight; a reply is 24 bytes to
// 64 KiB and must answer its request's header; each request gets 8 s. Any
// trouble with the connection (end of stream, the renderer's exit, a framing
// fault, a time-out) stops the client for good: every pending request fails
// with the first reason and later requests fail at once. The owner makes a new
// client to use the renderer again.
//
// Sequences: bookkeeping runs on the strand "io.halcyte.renderer.client",
// which also writes the requests to the non-blocking socket; a reader thread
// takes messages off the socket and posts them there, and watches for room
// in the socket when the strand found it full. Every
// completion runs on the strand, exactly once, never inside execute(). A
// caller that blocks for a completion must therefore not block the strand.
// Time-outs are timers of the given MainExecutor, so tests move time by hand:
// one timer at a time watches the oldest pending request's deadline.
//
// The executor's lifetime: once stop() has returned, the client never touches
// its MainExecutor again, its destructor included; the last reference may be a
// strand task's, released after the owner has gone. So an owner stops the
// client before its executor goes.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Platform/core/main_executor.h"
#include "Platform/core/result.h"
#include "Platform/core/subprocess.h"
#include "Platform/core/unique_fd.h"
#include "Platform/core/worker_pool.h"
#include "SandboxEngine/gpu/gpu_error.h"
#include "SandboxEngine/gpu/gpu_frame.h"
#include "SandboxEngine/gpu/renderer_channel.h"

namespace halcyte {

// How the renderer program is started.
struct RendererLaunch {
  std::filesystem::path executable;
  std::vector<std::string> arguments;  // after the program name
  std::vector<std::pair<std::string, std::string>> environment;
  // The renderer must say hello within this time after it starts.
  std::chrono::milliseconds handshakeTimeLimit{8000};

  // The renderer installed beside the running executable.
  static RendererLaunch installed();
};

class MacOS27RendererClient : public std::enable_shared_from_this<MacOS27RendererClient> {
 public:
  struct Reply {
    std::vector<std::uint8_t> command;        // the reply bytes
    std::shared_ptr<const GPUFrame> surface;  // a frame, for the commands that may return one
    // The request's own bytes, handed back so that the sender can reuse the
    // buffer; empty when the client no longer had it.
    std::vector<std::uint8_t> request;
  };
  using Completion = std::function<void(Result<Reply, GPUError>)>;

  static constexpr std::size_t maximumPendingRequests = 256;
  static constexpr std::size_t maximumPendingBytes = 16777216;  // 16 MiB, counting the new request
  static constexpr std::chrono::milliseconds requestTimeLimit{8000};

  // Starts the renderer and checks its version. Fails with "Embedded GPU
  // renderer is missing" when there is no such program, and with "Embedded
  // GPU renderer is outdated; rebuild the app with the current renderer" when
  // it does not say hello with the integer 2 in time. Blocks for the handshake:
  // not for the main thread.
  static Result<std::shared_ptr<MacOS27RendererClient>, GPUError> connect(const RendererLaunch& launch,
                                                                          MainExecutor& timers,
                                                                          WorkerPool& pool = WorkerPool::shared());

  ~MacOS27RendererClient();  // invalidates the connection and ends the renderer
  MacOS27RendererClient(const MacOS27RendererClient&) = delete;
  MacOS27RendererClient& operator=(const MacOS27RendererClient&) = delete;

  // True from connect() until the client stops. Any thread.
  bool isRunning() const;

  // Sends one command; `completion` gets exactly one reply or error, on the
  // strand. Returns at once. Any thread.
  void execute(std::vector<std::uint8_t> command, Completion completion);

  // Stops for good with "GPU renderer stopped" / `reason`, and lets go of the
  // executor before it returns (its deadline timer cancelled). Any thread.
  void stop();
  void stop(std::string reason);

  // Whether the caller is on the executor's main thread, which must never
  // wait for a completion. False once stopped: the executor may be gone.
  bool onExecutorsMainThread() const;
  // The renderer's process id (for tests that end it from outside).
  pid_t rendererProcess() const { return child_.pid(); }

 private:
  struct Pending {
    Completion completion;
    std::size_t length = 0;
    std::uint8_t header[24]{};  // the request's control header, to check the reply against
    MainExecutor::Clock::time_point deadline;
    std::vector<std::uint8_t> buffer;  // the request once written, for the reply to hand back
  };
  // One request on its way to the socket: the message header and the
  // command, and how much of the two is written.
  struct Outgoing {
    std::uint8_t header[renderer_protocol::messageHeaderSize]{};
    std::vector<std::uint8_t> command;
    std::uint64_t id = 0;
    std::size_t written = 0;
    std::size_t size() const { return sizeof header + command.size(); }
  };

  MacOS27RendererClient(MainExecutor& timers, WorkerPool& pool, Subprocess child, UniqueFd socket, UniqueFd pidfd);

  void startReader();
  void send(std::vector<std::uint8_t> command, Completion completion);
  void writeOutgoing();
  void roomAvailable();
  void finish(std::uint64_t id, Result<Reply, GPUError> result);
  void handleMessage(RendererMessage& message);
  void stopOnQueue(const std::string& reason);
  void failEverything(const std::string& reason);
  void invalidate();
  void armDeadline();
  void deadlineReached();

  MainExecutor& timers_;
  SerialQueue queue_;
  Subprocess child_;
  UniqueFd socket_;
  UniqueFd pidfd_;
  UniqueFd wake_;        // eventfd that ends the reader thread
  UniqueFd roomWanted_;  // eventfd: the reader thread is to look at awaitingRoom_
  // Set by the strand when the socket is full, cleared by the reader thread
  // when there is room again; no request is written meanwhile.
  std::atomic<bool> awaitingRoom_{false};
  std::thread reader_;

  // On the strand only.
  // By request id, so in the order sent: the first entry has the earliest deadline.
  std::map<std::uint64_t, Pending> pending_;
  std::size_t pendingBytes_ = 0;
  bool stopped_ = false;
  bool invalidated_ = false;
  std::uint64_t nextId_ = 1;
  std::deque<Outgoing> outgoing_;  // front is being written
  // The way to timers_: open until stop(). Any use of timers_ holds the
  // mutex with the gate open, so none follows stop().
  mutable std::mutex timersMutex_;
  bool timersOpen_ = true;
  MainExecutor::TimerId deadlineTimer_ = 0;  // 0: none armed; guarded by timersMutex_

  mutable std::mutex statusMutex_;
  bool running_ = true;  // guarded by statusMutex_
};

}  // namespace halcyte
