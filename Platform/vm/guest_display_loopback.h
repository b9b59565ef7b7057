#pragma once

// The fake display source of a LoopbackMachine: the simulated guest draws
// into a stream socket, and the host's input goes back on it as lines.
//
//   guest to host   a header line, then the payload bytes it announces:
//                     scanout <width> <height> <stride> <format> <bytes>
//                     update <x> <y> <width> <height> <stride> <format> <bytes>
//                     cursor <width> <height> <hot x> <hot y> <bytes>
//                     mouse <x> <y> <on>
//                     disable
//   host to guest   key press|release <QEMU key number>
//                   pointer <x> <y>
//                   button press|release <QEMU button>
//                   size <width> <height>
//
// The same checks as QEMU's display apply: a bad message is logged and
// dropped, the last good frame stays. A header that cannot be parsed, or a
// payload over the limit, ends the channel. The reader is a thread of its own
// (a blocking read); everything it produces is posted to the main sequence.

#include <atomic>
#include <memory>
#include <thread>

#include "Platform/core/main_executor.h"
#include "Platform/core/unique_fd.h"
#include "Platform/vm/guest_display.h"

namespace halcyte {

class LoopbackDisplay final : public GuestDisplay {
 public:
  // The largest payload taken in one message.
  static constexpr std::size_t maximumPayload = 64u << 20;

  explicit LoopbackDisplay(MainExecutor& executor);
  ~LoopbackDisplay() override;  // close() and join

  // Our end of the socketpair whose other end the guest draws into.
  void start(UniqueFd socket);

  void pressKey(std::uint32_t keyNumber) override;
  void releaseKey(std::uint32_t keyNumber) override;
  void movePointer(std::int32_t x, std::int32_t y) override;
  void pressButton(GuestPointerButton button) override;
  void releaseButton(GuestPointerButton button) override;
  void requestSize(std::uint32_t width, std::uint32_t height) override;
  void close() override;

  bool readerRunning() const { return running_; }

 private:
  void read();
  void send(const std::string& line);
  void toMain(std::function<void(LoopbackDisplay&)> task);

  MainExecutor& executor_;
  UniqueFd socket_;
  std::thread reader_;
  std::atomic<bool> running_{false};
  std::atomic<bool> closed_{false};
  bool sendFailureLogged_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace halcyte
