#pragma once

// A client of QEMU's machine protocol (QMP) on a connected stream socket:
// one JSON object per line. The greeting is read and capabilities negotiated
// before any command; replies are matched to commands by "id"; events are
// handed to the event handler.
//
// Everything runs on the client's queue ("io.halcyte.vm.qmp"); so do the
// callbacks. The peer is not trusted: a line that is not a JSON object, an
// overlong line or an unexpected reply closes the channel with a protocol
// error, and every command still waiting fails with it. A member of the
// wrong type counts as absent.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "Platform/core/result.h"
#include "Platform/core/unique_fd.h"
#include "Platform/core/worker_pool.h"

namespace halcyte {

enum class QmpError {
  peerClosed,     // end of stream or a read error
  protocolError,  // malformed or unexpected data
  commandFailed,  // QEMU answered with an "error" object
  timedOut,       // no greeting or no answer within the time limit
  closed,         // close() was called
};

struct QmpFailure {
  QmpError error;
  std::string detail;
  std::string description() const;
};

// The members of a QMP message, read with their type checked: none when
// `object` is not an object or the member is absent or of another type.
std::optional<std::string> qmpStringMember(const nlohmann::json& object, const char* name);
std::optional<bool> qmpBoolMember(const nlohmann::json& object, const char* name);

class QmpClient : public std::enable_shared_from_this<QmpClient> {
 public:
  using Reply = Result<nlohmann::json, QmpFailure>;
  using ReplyHandler = std::function<void(Reply)>;
  using EventHandler = std::function<void(const std::string& event, const nlohmann::json& data)>;
  using ClosedHandler = std::function<void(const QmpFailure&)>;

  // Longest line accepted from the peer. QEMU's answers here are small;
  // query results stay far below this.
  static constexpr std::size_t maximumLineLength = 1 << 20;

  static std::shared_ptr<QmpClient> create(UniqueFd socket, WorkerPool& pool,
                                           std::chrono::milliseconds answerTimeLimit = std::chrono::seconds(10));
  ~QmpClient();

  // Reads the greeting and negotiates capabilities; `ready` runs once with
  // the outcome. `closed` runs once when the channel ends for any reason
  // after that (not when the handshake itself failed).
  void start(std::function<void(Result<void, QmpFailure>)> ready, EventHandler events, ClosedHandler closed);

  // Sends {"execute": command, "arguments": arguments}. Callable from any thread.
  void execute(std::string command, nlohmann::json arguments, ReplyHandler done);

  // The same with a descriptor passed along the command (SCM_RIGHTS), as
  // "getfd" and "add-fd" need. The descriptor is closed here once sent.
  void executeWithDescriptor(std::string command, nlohmann::json arguments, UniqueFd descriptor, ReplyHandler done);

  // Ends the channel; pending commands fail with `closed`. Callable from any thread.
  void close();

  struct Impl;  // defined in qmp_client.cpp only

 private:
  explicit QmpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace halcyte
