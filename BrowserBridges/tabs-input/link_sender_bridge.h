#pragma once

// The host end of the guest's link sender (virtio-socket port 5300): guest
// programs ask the host to open an http or https link in another profile or
// browser. Each client is its own connection, read on the bridge's strand
// ("io.halcyte.link-sender") where lines are cut and validated; valid
// requests reach the main sequence, which writes the acknowledgement and
// then calls onOpenInProfile.
//
// Protocol, one JSON object per line:
//   guest: {"type":"open_in_profile","url":"https://…"}
//   host:  {"type":"open_in_profile_ack","url":<the request's url>}
// An invalid request gets no answer and the client stays connected.
//
// At most kMaxClients clients are connected at once; a further connection is
// closed at once. A client whose unfinished line passes 1 MiB is dropped,
// the others are not affected.
//
// Construct, call and destroy on the main sequence.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/core/main_executor.h"
#include "Platform/core/worker_pool.h"
#include "Platform/vm/socket_device.h"
#include "SandboxEngine/bridges/guest_connection.h"

namespace halcyte {

class LinkSenderBridge {
 public:
  static constexpr VsockPort vsockPort = 5300;
  // A link sender opens one connection per link: a handful at once is
  // plenty, and each may hold up to 1 MiB of unfinished input.
  static constexpr std::size_t kMaxClients = 8;
  static constexpr std::size_t kMaxLineBytes = 1024 * 1024;
  static constexpr std::size_t kReadChunkBytes = 64 * 1024;
  // Acknowledgements a client leaves unread beyond this drop it.
  static constexpr std::size_t kMaxOutgoingBytes = 1024 * 1024;

  // Listens on port 5300 of `socketDevice`, which must outlive stop().
  LinkSenderBridge(SocketDevice& socketDevice, MainExecutor& mainExecutor, WorkerPool& workers = WorkerPool::shared());
  ~LinkSenderBridge();  // stop()
  LinkSenderBridge(const LinkSenderBridge&) = delete;
  LinkSenderBridge& operator=(const LinkSenderBridge&) = delete;

  // Closes every client and removes the listener. Idempotent.
  void stop();

  // At least one client is connected.
  bool isConnected() const { return !clients_.empty(); }

  // Each accepted URL, after its acknowledgement was queued on the client.
  std::function<void(const std::string& url)> onOpenInProfile;

  // The URL of a valid request line, or none.
  static std::optional<std::string> acceptedURL(std::string_view line);

 private:
  struct Link;
  class ClientReader;

  void handleConnection(UniqueFd connection);
  void handleRequest(std::uint64_t clientID, std::optional<std::string> url);
  void handleEnded(std::uint64_t clientID, GuestConnection::Ending ending);

  SocketDevice* socketDevice_;  // null once stopped
  MainExecutor& mainExecutor_;
  SerialQueue queue_;
  std::uint64_t nextClientID_ = 0;
  std::map<std::uint64_t, std::shared_ptr<GuestConnection>> clients_;
  std::shared_ptr<Link> link_;
};

}  // namespace halcyte
