#pragma once

// The guest's display as the host sees it: the frame the guest scans out,
// the rectangles that changed, the pointer's cursor, and the guest's keyboard
// and absolute pointer. A machine with a display has one (VirtualMachine::
// display()); the session window draws the frame and forwards input.
//
// Lives on the main sequence: frame(), cursor() and the handlers are read and
// called there only. The input calls may be made from the main sequence; a
// backend sends them in order without waiting for answers.
//
// Pixels are 32-bit x8r8g8b8 words in host order (QImage::Format_RGB32),
// rows packed (stride = width * 4). Frames from the guest are checked before
// they are used: a refused scanout or update leaves the last good frame.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace halcyte {

struct GuestDisplayRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const GuestDisplayRect&) const = default;
};

struct GuestFrame {
  int width = 0, height = 0;
  std::vector<std::uint32_t> pixels;  // width * height words
  bool empty() const { return width == 0 || height == 0; }
};

struct GuestCursor {
  int width = 0, height = 0, hotX = 0, hotY = 0;
  std::vector<std::uint32_t> pixels;  // a8r8g8b8, width * height words
  // Where the guest last placed it, and whether it shows.
  int x = 0, y = 0;
  bool visible = false;
};

// QEMU's pointer buttons.
enum class GuestPointerButton : std::uint32_t { left = 0, middle = 1, right = 2, wheelUp = 3, wheelDown = 4, side = 5, extra = 6 };

// Checks of what a guest (or a peer claiming to be one) sends. Each returns
// an empty string when the data is usable, else why not (for the reply and
// the log).
namespace guest_display {
// The largest side of a scanout.
constexpr std::uint32_t maximumSide = 16384;
// The only pixel layout taken: pixman's x8r8g8b8 and a8r8g8b8.
constexpr std::uint32_t formatX8R8G8B8 = 0x20020888;
constexpr std::uint32_t formatA8R8G8B8 = 0x20028888;

std::string checkScanout(std::uint32_t width, std::uint32_t height, std::uint32_t stride, std::uint32_t format,
                         std::size_t bytes);
// `scanoutWidth`/`scanoutHeight`: the current scanout, none before the first.
std::string checkUpdate(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height, std::uint32_t stride,
                        std::uint32_t format, std::size_t bytes, std::optional<std::pair<std::uint32_t, std::uint32_t>> scanout);
std::string checkCursor(std::int32_t width, std::int32_t height, std::int32_t hotX, std::int32_t hotY, std::size_t bytes);

// Copies `height` rows of `width` pixels out of a buffer with `stride` bytes a row.
std::vector<std::uint32_t> packRows(const std::uint8_t* data, std::uint32_t width, std::uint32_t height,
                                    std::uint32_t stride);
// The same into `pixels`, whose storage is reused where it is large enough.
void packRows(const std::uint8_t* data, std::uint32_t width, std::uint32_t height, std::uint32_t stride,
              std::vector<std::uint32_t>& pixels);

// The QEMU key number (XT set 1; keys with an E0 prefix as 0x80 | code) of a
// Linux input event code, 0 when there is none.
std::uint32_t keyNumberForLinuxCode(std::uint32_t code);
}  // namespace guest_display

class GuestDisplay {
 public:
  // `dirty` is in frame pixels; a scanout reports the whole frame.
  using FrameHandler = std::function<void(const GuestDisplayRect& dirty)>;
  using CursorHandler = std::function<void()>;
  using ConnectionHandler = std::function<void(bool connected)>;

  virtual ~GuestDisplay() = default;

  const GuestFrame& frame() const { return frame_; }
  const GuestCursor& cursor() const { return cursor_; }
  // True once the display's channel to the guest is up.
  bool connected() const { return connected_; }

  void setFrameHandler(FrameHandler handler) { frameChanged_ = std::move(handler); }
  void setCursorHandler(CursorHandler handler) { cursorChanged_ = std::move(handler); }
  void setConnectionHandler(ConnectionHandler handler) { connectionChanged_ = std::move(handler); }

  virtual void pressKey(std::uint32_t keyNumber) = 0;
  virtual void releaseKey(std::uint32_t keyNumber) = 0;
  // Absolute position in frame pixels; kept inside the display by the backend.
  virtual void movePointer(std::int32_t x, std::int32_t y) = 0;
  virtual void pressButton(GuestPointerButton button) = 0;
  virtual void releaseButton(GuestPointerButton button) = 0;
  // Asks the guest for a display of this size in pixels.
  virtual void requestSize(std::uint32_t width, std::uint32_t height) = 0;
  // Ends the channel; the display stays with its last frame.
  virtual void close() = 0;

 protected:
  // For backends, on the main sequence.
  // Returns the replaced frame's pixel storage, for the next scanout to reuse.
  std::vector<std::uint32_t> applyScanout(GuestFrame frame);
  void applyUpdate(const GuestDisplayRect& rect, const std::vector<std::uint32_t>& pixels);
  void applyDisable();
  void applyCursorShape(GuestCursor shape);
  void applyCursorPosition(int x, int y, bool visible);
  void applyConnected(bool connected);

 private:
  GuestFrame frame_;
  GuestCursor cursor_;
  bool connected_ = false;
  FrameHandler frameChanged_;
  CursorHandler cursorChanged_;
  ConnectionHandler connectionChanged_;
};

}  // namespace halcyte
