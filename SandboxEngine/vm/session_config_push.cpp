#include "SandboxEngine/vm/session_config_push.h"

#include <asio/generic/stream_protocol.hpp>
#include <sys/socket.h>
#include <unistd.h>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <cstdio>
#include <mutex>
#include <optional>
#include <string_view>

#include "Platform/core/encoding.h"
#include "Platform/core/log.h"

namespace halcyte {

const char* pushOutcomeText(PushOutcome outcome) {
  switch (outcome) {
    case PushOutcome::delivered:
      return "delivered";
    case PushOutcome::timedOut:
      return "the guest's configuration agent did not take the session configuration in time";
    case PushOutcome::connectionFailed:
      return "the guest's configuration agent closed before it had the whole session configuration";
    case PushOutcome::noSocketDevice:
      return "the VM has no socket device";
  }
  return "unknown";
}

namespace {

// The agent's reply as a log can show it: a backslash, line breaks, control
// characters (C1 ones included, which some terminals act on) and, when the
// bytes are not UTF-8, every byte past ASCII, escaped.
std::string escapedReply(std::string_view text) {
  const bool utf8 = isValidUTF8(text);
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (utf8 && c == 0xC2 && next >= 0x80 && next <= 0x9F) {
      char code[8];
      std::snprintf(code, sizeof code, "\\u%04x", next);
      out += code;
      ++i;
    } else if (c < 0x20 || c == 0x7F || (c >= 0x80 && !utf8)) {
      char code[8];
      std::snprintf(code, sizeof code, "\\x%02x", c);
      out += code;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// One push: the frame, the first connection, and a single completion.
class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(MainExecutor& executor, WorkerPool& pool, std::string frame)
      : executor_(executor), queue_(pool, "io.halcyte.config-push"), frame_(std::move(frame)) {}

  // The agent may connect, take the frame and answer before the caller installs its
  // completion (the listener is up first): an outcome reached before then is handed over here.
  void setCompletion(std::function<void(PushOutcome)> done) {
    std::optional<PushOutcome> reached;
    {
      std::lock_guard lock(mutex_);
      if (!finished_) {
        done_ = std::move(done);
        return;
      }
      reached = outcome_;
    }
    executor_.post([done = std::move(done), outcome = *reached] { done(outcome); });
  }

  // Device queue: the first connection gets the frame, later ones are closed.
  void accept(UniqueFd connection) {
    {
      std::lock_guard lock(mutex_);
      if (taken_ || finished_) return;  // closing the descriptor refuses the connection
      taken_ = true;
    }
    auto self = shared_from_this();
    int fd = connection.release();
    queue_.post([self, fd] { self->serveOn(fd); });
  }

  // Any thread: ends the exchange once.
  void finish(PushOutcome outcome) {
    std::function<void(PushOutcome)> done;
    {
      std::lock_guard lock(mutex_);
      if (finished_) return;
      finished_ = true;
      outcome_ = outcome;
      done = std::move(done_);
    }
    auto self = shared_from_this();
    queue_.post([self] {
      if (self->stream_) {
        asio::error_code ignored;
        self->stream_->close(ignored);
      }
    });
    if (done) executor_.post([done, outcome] { done(outcome); });
  }

 private:
  void serveOn(int fd) {
    {
      // The push may have ended (time limit) between the accept and this turn of the queue.
      std::lock_guard lock(mutex_);
      if (finished_) {
        ::close(fd);
        return;
      }
    }
    // A socket object sends with MSG_NOSIGNAL: an agent that vanishes is an error, not a signal.
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    int family = ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 ? address.ss_family : AF_UNIX;
    stream_ = std::make_unique<asio::generic::stream_protocol::socket>(
        queue_.executor(), asio::generic::stream_protocol(family, SOCK_STREAM), fd);
    stream_->non_blocking(true);
    auto self = shared_from_this();
    // async_write retries partial writes, EINTR and EAGAIN until the frame is out.
    asio::async_write(*stream_, asio::buffer(frame_), [self](const asio::error_code& ec, std::size_t written) {
      if (ec || written != self->frame_.size()) {
        self->finish(PushOutcome::connectionFailed);
        return;
      }
      self->readReply();
    });
  }

  void readReply() {
    auto self = shared_from_this();
    stream_->async_read_some(asio::buffer(reply_), [self](const asio::error_code& ec, std::size_t got) {
      if (!ec && got > 0) {
        logLine("VMPool", "config-agent responded: " + escapedReply(std::string_view(self->reply_.data(), got)));
      }
      self->finish(PushOutcome::delivered);
    });
  }

  MainExecutor& executor_;
  SerialQueue queue_;
  std::string frame_;
  std::array<char, SessionConfigPush::kReplyBytes> reply_{};
  std::unique_ptr<asio::generic::stream_protocol::socket> stream_;  // queue_ only

  std::mutex mutex_;
  bool taken_ = false;
  bool finished_ = false;
  PushOutcome outcome_ = PushOutcome::timedOut;
  std::function<void(PushOutcome)> done_;
};

std::string framed(const std::string& document) {
  std::string frame(4, '\0');
  auto size = static_cast<std::uint32_t>(document.size());
  frame[0] = char(size >> 24);
  frame[1] = char(size >> 16);
  frame[2] = char(size >> 8);
  frame[3] = char(size);
  return frame + document;
}

}  // namespace

Task<PushOutcome> SessionConfigPush::serve(MainExecutor& executor, SocketDevice* device, std::string document,
                                           PushTimings timings, WorkerPool& pool) {
  if (!device) co_return PushOutcome::noSocketDevice;
  auto exchange = std::make_shared<Exchange>(executor, pool, framed(document));
  auto listening = device->setListener(kPort, [exchange](UniqueFd connection) { exchange->accept(std::move(connection)); });
  if (!listening) {
    logLine("VMPool", "ERROR: cannot listen for the config agent: " + listening.error().description());
    co_return PushOutcome::noSocketDevice;
  }
  MainExecutor::TimerId deadline = 0;
  auto exchanged = awaitCallback<PushOutcome>(executor, [&](std::function<void(PushOutcome)> resume) {
    exchange->setCompletion(std::move(resume));
    deadline = executor.startTimer(timings.limit, [exchange] { exchange->finish(PushOutcome::timedOut); });
  });
  PushOutcome outcome = co_await exchanged;
  executor.cancelTimer(deadline);
  device->removeListener(kPort);
  co_return outcome;
}

void SessionConfigPush::openRejectWindow(MainExecutor& executor, std::shared_ptr<VirtualMachine> vm,
                                         std::vector<VsockPort> ports, PushTimings timings) {
  SocketDevice* device = vm ? vm->socketDevice() : nullptr;
  if (ports.empty() || !device) return;
  for (auto port : ports) {
    // Accepting and dropping the connection closes it at once.
    (void)device->setListener(port, [](UniqueFd) {});
  }
  executor.startTimer(timings.rejectWindow, [vm, ports] {
    if (auto* device = vm->socketDevice()) {
      for (auto port : ports) device->removeListener(port);
    }
  });
}

}  // namespace halcyte
