#pragma once

// The transport to the system password-manager helper: one child process
// that speaks the browsers' native-messaging convention on its standard
// input and output. Each frame is a 4-byte little-endian body length and a
// UTF-8 JSON object; inbound bodies are 1 to 9,999,999 bytes. The helper's
// standard error goes to /dev/null. The transport knows nothing of what the
// messages mean.
//
// send() and receive() block their caller and are bounded: every receive has
// a deadline (10 s unless told otherwise) whose expiry is a receive failure,
// and a send that the helper does not take within it fails too, as does a
// send to a helper that has exited. After a failed receive part of a frame
// may have been consumed: the conversation cannot go on on this transport.
//
// send() and receive() belong to one thread at a time (the owner's serial
// worker); stop() may be called from any thread and ends a blocked receive
// at once. The destructor stops the helper and reaps it.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "BrowserBridges/credentials/srp_error.h"
#include "Platform/core/result.h"
#include "Platform/core/subprocess.h"

namespace halcyte {

class NativeMessagingHost {
 public:
  static constexpr std::uint32_t kMaxInboundBytes = 9'999'999;
  // How deep a helper's message, or a document inside one, may nest arrays
  // and objects: the deepest (a reply, its payload, the capabilities, or the
  // entries of a decrypted answer) nest three or four levels. The bridge
  // copies parts of them on its worker; a deeper one is invalid.
  static constexpr int kMaxMessageNesting = 16;
  static constexpr std::chrono::milliseconds kReceiveDeadline{10'000};

  // Describes the helper: `path` with `extensionOrigin` as its only argument
  // (none when absent). Launches nothing.
  NativeMessagingHost(std::string path, std::optional<std::string> extensionOrigin,
                      std::chrono::milliseconds deadline = kReceiveDeadline);
  ~NativeMessagingHost();
  NativeMessagingHost(const NativeMessagingHost&) = delete;
  NativeMessagingHost& operator=(const NativeMessagingHost&) = delete;

  // Launches the helper; the launch error otherwise (isRunning stays false).
  Result<void, SubprocessFailure> start();
  // Asks a helper that is still alive to terminate (SIGTERM); isRunning
  // becomes false in every case. A send or receive waiting in another
  // thread, and every later one, fails at once ("Native host was stopped").
  void stop();
  bool isRunning() const;
  const std::vector<std::string>& arguments() const { return arguments_; }

  // One JSON object as one frame.
  Result<void, SRPError> send(const nlohmann::json& message);
  // The next frame's body as a JSON object.
  Result<nlohmann::json, SRPError> receive();
  // A frame's body read as receive() reads it.
  static Result<nlohmann::json, SRPError> parseMessage(std::string_view body);

 private:
  // Reads exactly `length` bytes before `deadline`: true, or false with the
  // bytes read so far in `out` (end of stream, a read error or the deadline).
  enum class ReadEnd { complete, endOfStream, timedOut, stopped };
  bool stopRequested() const;
  ReadEnd readExactly(std::size_t length, std::string& out, std::chrono::steady_clock::time_point deadline);

  std::string path_;
  std::vector<std::string> arguments_;
  std::chrono::milliseconds deadline_;
  int stdin_ = -1;   // owned by process_
  int stdout_ = -1;  // owned by process_
  // A pipe stop() writes to, so that a wait in poll() ends at once.
  int stopRead_ = -1, stopWrite_ = -1;
  mutable std::mutex mutex_;          // guards process_ and running_
  std::optional<Subprocess> process_;
  bool running_ = false;
};

}  // namespace halcyte
