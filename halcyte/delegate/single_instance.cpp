/*
 * Lets one process hand its links to another over a Unix socket, one message per connection. The
 * sending side, forward(), writes the text from encode(), closes its writing half and waits for
 * the reader to hang up. The receiving side must win listen() first; accept() then buffers each
 * connection until the sender's end of stream, and parse() turns the bytes into a Message for the
 * callback. connections_ counts the open senders, and each one leaves through the same end()
 * closure.
 */
#include "halcyte/delegate/single_instance.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>
#include <cerrno>
#include <cstring>

#include "Platform/core/encoding.h"
#include "Platform/core/log.h"
#include "Platform/core/paths.h"
#include "Platform/core/unique_fd.h"
#include "halcyte/delegate/web_url.h"

namespace halcyte {

namespace {

constexpr const char* kSingleInstanceTag = "SingleInstance";
constexpr std::string_view kOpen = "open";
constexpr std::string_view kReopen = "reopen";
// How long a sender waits for the instance to finish reading before it exits anyway.
constexpr int kForwardWaitMs = 2000;

// A connected stream socket to `path`, or none (errno set).
UniqueFd connectTo(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  // The comparison is >= because the terminating null must fit too: with the 108-byte sun_path of
  // Linux, a path of 107 bytes is the longest accepted.
  if (text.size() >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    return {};
  }
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return {};
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return {};
  return fd;
}

// Splits at newlines into views of `bytes`, which must outlive the result. A final newline adds no
// empty entry, so "open\nx\n" gives "open" and "x", while a blank line in the middle does give
// one.
std::vector<std::string_view> lines(std::string_view bytes) {
  std::vector<std::string_view> out;
  while (!bytes.empty()) {
    auto end = bytes.find('\n');
    out.push_back(bytes.substr(0, end));
    if (end == std::string_view::npos) break;
    bytes.remove_prefix(end + 1);
  }
  return out;
}

}  // namespace

std::optional<std::filesystem::path> SingleInstance::defaultSocketPath() {
  auto directory = runtimeDirectory();
  if (!directory) {
    logLine(kSingleInstanceTag, "no private runtime directory: " + directory.error().description());
    return std::nullopt;
  }
  return *directory / kSocketName;
}

// One line for the kind, then one per URL: two URLs make three lines, and an empty list becomes a
// lone "reopen". parse() reads the same layout back.
std::string SingleInstance::encode(const std::vector<std::string>& urls) {
  if (urls.empty()) return std::string(kReopen) + "\n";
  std::string message = std::string(kOpen) + "\n";
  for (auto& url : urls) message += url + "\n";
  return message;
}

std::optional<SingleInstance::Message> SingleInstance::parse(std::string_view bytes) {
  // accept() checks the size as data arrives, but not for the bytes it picks up at the disconnect,
  // so the limit is enforced again here.
  if (bytes.size() > kMaxMessageBytes) {
    logLine(kSingleInstanceTag, "dropped a message over " + std::to_string(kMaxMessageBytes) + " bytes");
    return std::nullopt;
  }
  if (!isValidUTF8(bytes)) {
    logLine(kSingleInstanceTag, "dropped a message that is not UTF-8");
    return std::nullopt;
  }
  auto all = lines(bytes);
  if (all.empty()) {
    logLine(kSingleInstanceTag, "dropped an empty message");
    return std::nullopt;
  }
  // "reopen" counts only when it stands alone; with further lines it falls through to the unknown
  // kinds below.
  if (all.front() == kReopen && all.size() == 1) return Message{Message::Kind::reopen, {}};
  if (all.front() != kOpen) {
    logLine(kSingleInstanceTag, "dropped a message of an unknown kind");
    return std::nullopt;
  }
  Message message{Message::Kind::open, {}};
  std::size_t refused = 0;
  for (std::size_t i = 1; i < all.size(); ++i) {
    std::string url(all[i]);
    // Unfit entries are skipped one by one, so a single bad argument does not cost the good ones.
    // Links beyond kMaxURLs are counted as refused as well.
    if (url.size() <= kMaxURLBytes && message.urls.size() < kMaxURLs && isWebURL(url)) {
      message.urls.push_back(std::move(url));
    } else {
      ++refused;
    }
  }
  if (refused > 0) logLine(kSingleInstanceTag, "dropped " + std::to_string(refused) + " forwarded argument(s) that are not http(s) links");
  if (message.urls.empty()) {
    logLine(kSingleInstanceTag, "dropped a message without an http(s) link");
    return std::nullopt;
  }
  return message;
}

// Returns false only when no connection could be made, which tells the caller that no instance
// answered. Once connected it returns true even if sending fails or the wait runs out.
bool SingleInstance::forward(const std::filesystem::path& socketPath, const std::vector<std::string>& urls) {
  UniqueFd fd = connectTo(socketPath);
  if (!fd) return false;
  std::string message = encode(urls);
  std::size_t sent = 0;
  while (sent < message.size()) {
    // MSG_NOSIGNAL turns a peer that has hung up into an EPIPE error; otherwise SIGPIPE could end
    // this process. A short send moves `sent` on and the loop carries on from there.
    ssize_t n = ::send(fd.get(), message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      logLine(kSingleInstanceTag, std::string("the running instance did not take the message: ") + std::strerror(errno));
      return true;  // an instance runs; a second one must not start beside it
    }
    sent += std::size_t(n);
  }
  ::shutdown(fd.get(), SHUT_WR);
  // The instance closes once it has read the message.
  pollfd p{fd.get(), POLLIN, 0};
  char scratch[64];
  // Ends at end of stream, on an error, or after kForwardWaitMs without an event. Anything the
  // instance might write is thrown away.
  while (::poll(&p, 1, kForwardWaitMs) > 0 && ::read(fd.get(), scratch, sizeof scratch) > 0) {
  }
  return true;
}

SingleInstance::SingleInstance(std::filesystem::path socketPath, std::function<void(Message)> onMessage)
    : socketPath_(std::move(socketPath)), onMessage_(std::move(onMessage)), context_(std::make_unique<QObject>()) {}

SingleInstance::~SingleInstance() {
  // server_ is a child of context_, so it must be closed before the reset below deletes it.
  if (server_) server_->close();  // removes the socket file
  context_.reset();
}

// The probe connects and hangs up without sending, which a live instance sees as an empty message
// and drops.
bool SingleInstance::listen() {
  // Qt replaces an existing socket file without asking, so a live instance
  // is looked for first: only a socket nobody answers on is taken over.
  if (connectTo(socketPath_)) {
    logLine(kSingleInstanceTag, "another instance is running");
    return false;
  }
  std::error_code error;
  // symlink_status does not follow links, so a dangling symlink at the path also counts as stale
  // and is removed.
  bool stale = std::filesystem::exists(std::filesystem::symlink_status(socketPath_, error));
  const QString path = QString::fromStdString(socketPath_.string());
  if (stale) QLocalServer::removeServer(path);
  server_ = new QLocalServer(context_.get());
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  server_->setMaxPendingConnections(kMaxConnections);
  if (!server_->listen(path)) {
    logLine(kSingleInstanceTag, "cannot listen at " + socketPath_.string() + ": " + server_->errorString().toStdString());
    return false;
  }
  if (stale) logLine(kSingleInstanceTag, "took over a stale socket");
  QObject::connect(server_, &QLocalServer::newConnection, context_.get(), [this] { accept(); });
  return true;
}

void SingleInstance::accept() {
  // Takes every waiting connection, since several may have queued up by the time this runs.
  while (QLocalSocket* socket = server_->nextPendingConnection()) {
    if (connections_ >= kMaxConnections) {
      socket->abort();
      socket->deleteLater();
      continue;
    }
    ++connections_;
    auto buffer = std::make_shared<std::string>();
    auto done = std::make_shared<bool>(false);
    auto end = [this, socket, done] {
      // abort() can emit disconnected while this closure is still running. The flag, set before
      // that call, makes the nested handler return, so connections_ drops once per socket.
      if (*done) return;
      *done = true;
      --connections_;
      socket->abort();
      socket->deleteLater();
    };
    QObject::connect(socket, &QLocalSocket::readyRead, socket, [socket, buffer, end] {
      QByteArray bytes = socket->readAll();
      // One byte over the cap is enough to know the message is dropped.
      if (buffer->size() + std::size_t(bytes.size()) > kMaxMessageBytes) {
        logLine(kSingleInstanceTag, "dropped a message over " + std::to_string(kMaxMessageBytes) + " bytes");
        end();
        return;
      }
      buffer->append(bytes.constData(), std::size_t(bytes.size()));
    });
    // The sender's shutdown of its writing half arrives here as the disconnect, which marks the
    // message as complete. Bytes not yet delivered through readyRead are collected first, because
    // end() aborts the socket. The slot is given back before the callback runs, so a slow callback
    // does not hold it.
    QObject::connect(socket, &QLocalSocket::disconnected, socket, [this, socket, buffer, done, end] {
      if (*done) return;
      buffer->append(socket->readAll().toStdString());
      end();
      if (auto message = parse(*buffer); message && onMessage_) onMessage_(std::move(*message));
    });
    // Limits the whole exchange from the moment of acceptance, not the pause between reads, so a
    // sender that trickles bytes cannot keep its slot. With the socket as context, the timer's
    // callback is dropped if the socket is deleted first.
    QTimer::singleShot(kReadTimeoutMs, socket, [done, end] {
      if (*done) return;
      logLine(kSingleInstanceTag, "dropped a sender that did not finish");
      end();
    });
  }
}

}  // namespace halcyte
