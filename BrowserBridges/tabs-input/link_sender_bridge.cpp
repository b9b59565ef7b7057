/*
 * Turns lines sent by guest connections into acknowledgements and link callbacks. An accepted
 * connection arrives on the socket device's queue, is posted to the main sequence and gets a
 * reader on the strand, which cuts and validates lines and posts each result back. Every crossing
 * to the main sequence goes through the shared Link, which the destructor cuts, so work that
 * outlives the bridge does nothing. The client map is touched on the main sequence alone and
 * therefore needs no lock.
 */
#include "BrowserBridges/tabs-input/link_sender_bridge.h"

#include <nlohmann/json.hpp>

#include "BrowserBridges/tabs-input/guest_json_line.h"
#include "Platform/core/log.h"
#include "Platform/http/url.h"
#include "SandboxEngine/bridges/line_framer.h"

namespace halcyte {
namespace {

constexpr const char* kLinkSenderBridgeTag = "LinkSender";
// Requests are flat objects.
constexpr int kMaxNestingDepth = 16;

void linkSenderBridgeDebug(const std::string& message) {
  if (halcyteDebug()) logLine(kLinkSenderBridgeTag, message);
}

}  // namespace

// How strand work reaches the bridge: posts run only while it exists.
struct LinkSenderBridge::Link {
  // Held across the whole of post(), so the destructor cannot clear the executor between the null
  // check and its use.
  std::mutex mutex;
  MainExecutor* executor;    // guarded by mutex; null once the bridge is gone
  LinkSenderBridge* bridge;  // main sequence only

  explicit Link(LinkSenderBridge* owner) : executor(&owner->mainExecutor_), bridge(owner) {}
  static void post(const std::shared_ptr<Link>& link, std::function<void(LinkSenderBridge&)> task) {
    std::lock_guard lock(link->mutex);
    if (!link->executor) return;
    // The task holds the Link, not the bridge, so the Link is still there to be asked when the
    // task finally runs.
    link->executor->post([link, task = std::move(task)] {
      // Checked again here because a task can be queued before the destructor runs and be executed
      // after it.
      if (link->bridge) task(*link->bridge);
    });
  }
};

// One client's lines, validated on the strand; every non-empty line reaches
// the main sequence (an invalid one as none, for its log line).
class LinkSenderBridge::ClientReader final : public GuestConnection::Reader {
 public:
  ClientReader(std::shared_ptr<Link> link, std::uint64_t clientID)
      : framer_(kMaxLineBytes), link_(std::move(link)), clientID_(clientID) {}

  bool consume(std::string_view bytes) override {
    std::vector<std::string> lines;
    // Returning false refuses the input and ends the connection; lines cut from the same chunk are
    // then not posted either.
    if (!framer_.append(bytes, lines)) return false;
    for (const auto& line : lines) {
      // acceptedURL runs while the capture is built, so parsing stays on the strand and only the
      // result crosses over. The lambda is mutable so that the URL can be moved out of it.
      Link::post(link_, [id = clientID_, url = acceptedURL(line)](LinkSenderBridge& bridge) mutable {
        bridge.handleRequest(id, std::move(url));
      });
    }
    return true;
  }

 private:
  LineFramer framer_;
  std::shared_ptr<Link> link_;
  std::uint64_t clientID_;
};

// Static and free of shared state, which lets the strand call it without a lock. The URL is
// returned exactly as written, not normalised, so the acknowledgement echoes what the guest sent.
std::optional<std::string> LinkSenderBridge::acceptedURL(std::string_view line) {
  auto request = parseGuestJSONObject(line, kMaxNestingDepth);
  if (!request) return std::nullopt;
  auto type = request->find("type");
  // is_string() must come before get_ref(), which throws when the value has another type.
  if (type == request->end() || !type->is_string() || type->get_ref<const std::string&>() != "open_in_profile")
    return std::nullopt;
  auto url = request->find("url");
  if (url == request->end() || !url->is_string()) return std::nullopt;
  const std::string& text = url->get_ref<const std::string&>();
  if (!parseURLComponents(text)) return std::nullopt;
  // The scheme exactly as written: "HTTP://" is refused.
  if (!text.starts_with("http://") && !text.starts_with("https://")) return std::nullopt;
  return text;
}

// The Link's constructor reads mainExecutor_, so that member has to stay declared before link_.
LinkSenderBridge::LinkSenderBridge(SocketDevice& socketDevice, MainExecutor& mainExecutor, WorkerPool& workers)
    : socketDevice_(&socketDevice),
      mainExecutor_(mainExecutor),
      queue_(workers, "io.halcyte.link-sender"),
      link_(std::make_shared<Link>(this)) {
  linkSenderBridgeDebug("init: setting up vsock listener on port " + std::to_string(vsockPort));
  // The listener holds the Link weakly, so a listener callback does not by itself prolong the
  // Link's life.
  std::weak_ptr<Link> weakLink = link_;
  auto listened = socketDevice_->setListener(vsockPort, [weakLink](UniqueFd connection) {
    // On the device's I/O queue: hand the connection to the main sequence.
    auto link = weakLink.lock();
    if (!link) return;
    // std::function needs a copyable callable, so the descriptor travels in a shared holder. If
    // the post is dropped, the holder goes away and the descriptor closes with it.
    auto shared = std::make_shared<UniqueFd>(std::move(connection));
    Link::post(link, [shared](LinkSenderBridge& bridge) { bridge.handleConnection(std::move(*shared)); });
  });
  if (!listened) {
    logLine(kLinkSenderBridgeTag, "cannot listen on port " + std::to_string(vsockPort) + ": " + listened.error().detail);
    // Null also stands for "no listener installed", so stop() does not remove one that was never
    // set.
    socketDevice_ = nullptr;
  }
}

// Clients and listener go first, then the Link is cut. Taking the mutex waits for a post in
// progress; later posts find no executor.
LinkSenderBridge::~LinkSenderBridge() {
  stop();
  std::lock_guard lock(link_->mutex);
  link_->executor = nullptr;
  link_->bridge = nullptr;
}

void LinkSenderBridge::handleConnection(UniqueFd connection) {
  if (!socketDevice_) return;  // accepted just before stop(); closed here
  int descriptor = connection.get();
  linkSenderBridgeDebug("listener: accepting connection (fd=" + std::to_string(descriptor) + ")");
  if (clients_.size() >= kMaxClients) {
    logLine(kLinkSenderBridgeTag, "too many clients (" + std::to_string(kMaxClients) + "), closing connection (fd=" +
                      std::to_string(descriptor) + ")");
    return;  // the descriptor closes here
  }
  // Ids start at 1 and are not reused, unlike descriptor numbers, so a late request or ending of a
  // departed client cannot reach a newer one.
  std::uint64_t id = ++nextClientID_;
  linkSenderBridgeDebug("guest connected (id=" + std::to_string(id) + ", fd=" + std::to_string(descriptor) +
        ", total=" + std::to_string(clients_.size() + 1) + ")");
  std::shared_ptr<Link> link = link_;
  clients_[id] = GuestConnection::start(
      queue_.executor(), std::move(connection), GuestConnection::Limits{kReadChunkBytes, kMaxOutgoingBytes},
      std::make_unique<ClientReader>(link_, id), [link, id](GuestConnection::Ending ending) {
        Link::post(link, [id, ending](LinkSenderBridge& bridge) { bridge.handleEnded(id, ending); });
      });
}

void LinkSenderBridge::handleRequest(std::uint64_t clientID, std::optional<std::string> url) {
  auto client = clients_.find(clientID);
  if (client == clients_.end()) return;  // the client left or was stopped
  if (!url) {
    linkSenderBridgeDebug("ignoring invalid message");
    return;
  }
  linkSenderBridgeDebug("open_in_profile: " + *url);
  nlohmann::json ack{{"type", "open_in_profile_ack"}, {"url", *url}};
  // Written before the callback because the callback may call stop(), which clears the map and
  // invalidates this iterator.
  client->second->write(ack.dump() + "\n");
  if (onOpenInProfile) onOpenInProfile(*url);
}

void LinkSenderBridge::handleEnded(std::uint64_t clientID, GuestConnection::Ending ending) {
  // Nothing is erased when stop() has already cleared the map; the late ending is then ignored
  // without a log line.
  if (clients_.erase(clientID) == 0) return;
  std::string client = "client " + std::to_string(clientID);
  switch (ending) {
    case GuestConnection::Ending::inputRefused: linkSenderBridgeDebug(client + " buffer overflow, disconnecting"); break;
    case GuestConnection::Ending::writeBacklog: linkSenderBridgeDebug(client + " stopped reading, disconnecting"); break;
    default: linkSenderBridgeDebug(client + " EOF/closed"); break;
  }
  linkSenderBridgeDebug(client + " cancelled");
}

void LinkSenderBridge::stop() {
  if (socketDevice_ || !clients_.empty()) linkSenderBridgeDebug("stop (" + std::to_string(clients_.size()) + " clients)");
  // Closed explicitly, since dropping the map's reference need not be the last one to the
  // connection.
  for (auto& [id, connection] : clients_) connection->close();
  clients_.clear();
  if (socketDevice_) {
    socketDevice_->removeListener(vsockPort);
    socketDevice_ = nullptr;
  }
}

}  // namespace halcyte
