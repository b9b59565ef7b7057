#pragma once

// One running application per user: the first process listens on a local
// socket in the private runtime directory, and a later `halcyte [URL…]`
// hands its links (or, without links, a bare reopen) to it and exits. The
// socket lives in a directory only this user can enter and is itself
// owner-only; a socket left behind by a killed process is removed and
// listened on afresh.
//
// Wire format, one message per connection, UTF-8 lines ending in "\n":
// "open" followed by one URL per line, or the single line "reopen"; the
// sender then closes. A message over the size cap, not UTF-8, of an unknown
// kind, or without one http(s) URL is dropped and logged; single URLs that
// are not http(s) are dropped from an otherwise good message.
//
// The listening side lives on the Qt main thread; forward() is plain POSIX
// and needs no Qt.

#include <QObject>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QLocalServer;
class QLocalSocket;

namespace halcyte {

class SingleInstance {
 public:
  struct Message {
    enum class Kind { open, reopen };
    Kind kind = Kind::reopen;
    std::vector<std::string> urls;  // open: the http(s) URLs, in order
    bool operator==(const Message&) const = default;
  };

  // A whole message; links add up to far less in practice.
  static constexpr std::size_t kMaxMessageBytes = 64 * 1024;
  // Longer links are not treated as links at all.
  static constexpr std::size_t kMaxURLBytes = 16 * 1024;
  static constexpr std::size_t kMaxURLs = 64;
  // Connections served at once; a further one is closed unread.
  static constexpr int kMaxConnections = 8;
  // A sender that has not finished by then is cut off.
  static constexpr int kReadTimeoutMs = 5000;
  static constexpr const char* kSocketName = "instance.sock";

  // "<runtime directory>/instance.sock"; none without a usable runtime directory.
  static std::optional<std::filesystem::path> defaultSocketPath();

  static std::string encode(const std::vector<std::string>& urls);
  // None for a message to drop (the reason is logged).
  static std::optional<Message> parse(std::string_view bytes);

  // Hands `urls` (none: a reopen) to the instance listening at `socketPath`.
  // True when one took the message; false when none runs there.
  static bool forward(const std::filesystem::path& socketPath, const std::vector<std::string>& urls);

  // `onMessage` runs on the main thread for each good message.
  SingleInstance(std::filesystem::path socketPath, std::function<void(Message)> onMessage);
  ~SingleInstance();  // stops listening and removes the socket
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Listens, taking over a stale socket. False when another instance answers
  // there or the socket cannot be made (logged).
  bool listen();

 private:
  void accept();

  std::filesystem::path socketPath_;
  std::function<void(Message)> onMessage_;
  std::unique_ptr<QObject> context_;
  QLocalServer* server_ = nullptr;  // child of context_
  int connections_ = 0;
};

}  // namespace halcyte
