#pragma once

// The guest display of a QEMU machine over QEMU's D-Bus display (-display
// dbus,p2p=yes): a GDBus client on a stream socket whose other end QEMU was
// handed (QMP getfd, then add_client "@dbus-display"). One per machine:
// everything that talks to QEMU's display (frames, input, the size request,
// the GPU's UI info) goes through this one connection, because QEMU keeps
// only one peer-to-peer client.
//
//   QEMU connection   we are the authenticating client; we call the
//                     console's RegisterListener with one end of a new
//                     socketpair, then Keyboard.Press/Release,
//                     Mouse.SetAbsPosition/Press/Release and
//                     Console.SetUIInfo
//   listener          on that socketpair QEMU is the authenticating server
//                     and calls our org.qemu.Display1.Listener: Scanout,
//                     Update, Disable, MouseSet and CursorDefine (the DMABUF
//                     calls are refused: there is no GL here)
//
// GDBus runs on a thread of its own with its own GMainContext
// ("io.halcyte.display"), never on the main sequence. Calls go out in order
// without waiting for replies (key and button presses ask for none); pointer
// motion is coalesced while one position is unanswered (buttons never are,
// and a button first sends the latest position). Bad frames from the peer are refused with a D-Bus error
// and a log line; the last good frame stays.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "Platform/core/main_executor.h"
#include "Platform/core/unique_fd.h"
#include "Platform/vm/guest_display.h"

namespace halcyte {

struct DBusDisplayOptions {
  // The console whose display, keyboard and mouse are used.
  std::string consolePath = "/org/qemu/Display1/Console_0";
  // From start() until the listener is registered; then the display gives up
  // (it stays without frames, and input is dropped).
  std::chrono::milliseconds handshakeTimeLimit{10000};
};

class DBusDisplayClient final : public GuestDisplay {
 public:
  static constexpr const char* listenerPath = "/org/qemu/Display1/Listener";

  DBusDisplayClient(MainExecutor& executor, DBusDisplayOptions options = {});
  // Closes the connection and joins the thread.
  ~DBusDisplayClient() override;
  DBusDisplayClient(const DBusDisplayClient&) = delete;
  DBusDisplayClient& operator=(const DBusDisplayClient&) = delete;

  // Starts the D-Bus handshake on our end of the socket. Once.
  void start(UniqueFd socket);

  void pressKey(std::uint32_t keyNumber) override;
  void releaseKey(std::uint32_t keyNumber) override;
  void movePointer(std::int32_t x, std::int32_t y) override;
  void pressButton(GuestPointerButton button) override;
  void releaseButton(GuestPointerButton button) override;
  void requestSize(std::uint32_t width, std::uint32_t height) override;
  void close() override;

  // Console.SetUIInfo with every field (the GPU path gives the physical size
  // and the output's offset).
  void setUIInfo(std::uint16_t widthMM, std::uint16_t heightMM, std::int32_t x, std::int32_t y, std::uint32_t width,
                 std::uint32_t height);

  // The same for another console of the connection ("Console_<console>"),
  // such as a paravirtual GPU's scanout; a zero size disables that output.
  void setUIInfo(std::uint32_t console, std::uint16_t widthMM, std::uint16_t heightMM, std::int32_t x, std::int32_t y,
                 std::uint32_t width, std::uint32_t height);

  // True while the D-Bus thread runs (for leak checks).
  bool threadRunning() const;

  struct Wire;  // the D-Bus thread's state, in the .cpp only

 private:
  friend struct Wire;
  void post(std::function<void()> task);

  MainExecutor& executor_;
  std::shared_ptr<Wire> wire_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace halcyte
