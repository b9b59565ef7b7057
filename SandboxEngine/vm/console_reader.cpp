/*
 * Runs a thread that polls the console pipe together with an eventfd, so that stop() can end a
 * wait that has no time limit. The chunks reach the handler on that thread.
 */
#include "SandboxEngine/vm/console_reader.h"

#include <poll.h>
#include <sys/eventfd.h>

#include <cerrno>
#include <cstdint>

#include "Platform/core/log.h"
#include "SandboxEngine/base/console_decoder.h"

namespace halcyte {

void ConsoleReader::start(UniqueFd output, Handler handler, Mode mode) {
  stop();
  output_ = std::move(output);
  wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  thread_ = std::thread([this, mode, handler = std::move(handler)]() mutable { run(std::move(handler), mode); });
}

void ConsoleReader::stop() {
  if (thread_.joinable()) {
    std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
    // Joined before the descriptors are closed below, since the thread polls both until it
    // returns.
    thread_.join();
  }
  output_.reset();
  wake_.reset();
}

void ConsoleReader::run(Handler handler, Mode mode) {
  ConsoleDecoder decoder;
  char buffer[16384];
  for (;;) {
    pollfd fds[2] = {{output_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before the console, so output still in the pipe is dropped once a stop is asked
    // for.
    if (fds[1].revents) return;
    if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    ssize_t n = ::read(output_.get(), buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return;  // the VM closed its end
    if (mode == Mode::raw) {
      handler(std::string_view(buffer, std::size_t(n)));
      continue;
    }
    std::string text = decoder.decode(std::string_view(buffer, std::size_t(n)));
    // A read holding only the start of a multi-byte character decodes to nothing; the decoder
    // carries those bytes into the next read.
    if (text.empty()) continue;
    if (halcyteDebug()) {
      std::fwrite(text.data(), 1, text.size(), stdout);
      std::fflush(stdout);
    }
    handler(text);
  }
}

}  // namespace halcyte
