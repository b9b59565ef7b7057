#pragma once

// Reads a VM's console output pipe on a thread of its own and hands each
// decoded chunk to a handler (on that thread). stop() ends the thread; the
// reader also ends when the pipe reaches end of file.

#include <atomic>
#include <functional>
#include <string_view>
#include <thread>

#include "Platform/core/unique_fd.h"

namespace halcyte {

class ConsoleReader {
 public:
  using Handler = std::function<void(std::string_view text)>;
  // decoded: text through ConsoleDecoder; raw: the bytes as they came.
  enum class Mode { decoded, raw };

  ConsoleReader() = default;
  ~ConsoleReader() { stop(); }
  ConsoleReader(const ConsoleReader&) = delete;
  ConsoleReader& operator=(const ConsoleReader&) = delete;

  // Starts reading `output` (the host end of the console's output pipe).
  void start(UniqueFd output, Handler handler, Mode mode = Mode::decoded);

  // Stops reading and joins the thread; the handler is not called afterwards.
  // Idempotent. Must not be called from inside the handler.
  void stop();

  bool running() const { return thread_.joinable(); }

 private:
  void run(Handler handler, Mode mode);

  UniqueFd output_;
  UniqueFd wake_;  // eventfd that interrupts the poll
  std::thread thread_;
};

}  // namespace halcyte
