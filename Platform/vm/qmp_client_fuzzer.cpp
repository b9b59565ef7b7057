// Bytes from the machine's control channel, greeting included, read by the
// QMP client while two commands wait: the reader never throws and always
// ends, by a failed handshake or a closed channel; every member an owner
// reads is read as the machine reads it.

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <thread>

#include "Platform/core/log.h"
#include "Platform/vm/qmp_client.h"

namespace {

using namespace halcyte;

WorkerPool& fuzzPool() {
  static WorkerPool* pool = new WorkerPool(1);
  return *pool;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static LogCapture* log = new LogCapture;  // a handler that threw is logged by the worker
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  UniqueFd peer(fds[1]);
  auto client = QmpClient::create(UniqueFd(fds[0]), fuzzPool(), std::chrono::seconds(30));
  auto ended = std::make_shared<std::promise<void>>();
  auto finish = [ended] {
    try {
      ended->set_value();
    } catch (const std::future_error&) {
    }
  };
  client->start(
      [finish](Result<void, QmpFailure> ready) {
        if (!ready) finish();
      },
      [](const std::string& event, const nlohmann::json& eventData) {
        if (!eventData.is_object()) std::abort();
        if (event == "SHUTDOWN") (void)qmpBoolMember(eventData, "guest");
      },
      [finish](const QmpFailure&) { finish(); });
  for (const char* command : {"query-status", "query-migrate"}) {
    client->execute(command, nullptr, [](QmpClient::Reply reply) {
      if (!reply) return;
      (void)qmpStringMember(*reply, "status");
      (void)qmpStringMember(*reply, "error-desc");
    });
  }
  // The input, then the end of the stream: whatever it held, the channel ends.
  std::size_t sent = 0;
  while (sent < size) {
    ssize_t n = ::send(peer.get(), data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += std::size_t(n);
  }
  ::shutdown(peer.get(), SHUT_WR);
  auto done = ended->get_future();
  while (done.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    if (log->contains("[Workers]")) std::abort();  // the reader threw and will never end
  }
  client->close();
  return 0;
}
