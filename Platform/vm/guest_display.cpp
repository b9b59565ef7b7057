/*
 * Checks display data from a guest, packs its rows and keeps the resulting frame, cursor and
 * connection state. A backend first runs the check functions, then packRows, which trusts the
 * sizes it is given, and hands the result to the apply methods. Those change the stored state
 * first and call the handler afterwards, so a handler that reads frame() or cursor() sees the new
 * state. A separate lookup turns Linux key codes into QEMU key numbers.
 */
#include "Platform/vm/guest_display.h"

#include <array>
#include <cstring>

namespace halcyte {

namespace guest_display {

namespace {
bool knownFormat(std::uint32_t format) { return format == formatX8R8G8B8 || format == formatA8R8G8B8; }
}  // namespace

std::string checkScanout(std::uint32_t width, std::uint32_t height, std::uint32_t stride, std::uint32_t format,
                         std::size_t bytes) {
  // Zero sides must be refused before the size sum below, where height - 1 would wrap around for a
  // height of 0.
  if (width == 0 || height == 0 || width > maximumSide || height > maximumSide)
    return "scanout size " + std::to_string(width) + "x" + std::to_string(height) + " out of range";
  if (!knownFormat(format)) return "unknown pixel format " + std::to_string(format);
  if (stride < std::uint64_t(width) * 4) return "stride " + std::to_string(stride) + " below width x 4";
  // The last row needs only its pixels, not a whole stride.
  std::uint64_t needed = std::uint64_t(stride) * (height - 1) + std::uint64_t(width) * 4;
  // For 100x3 pixels with a stride of 512, two full rows and one row of pixels are needed: 512 * 2
  // + 400 = 1424 bytes.
  if (bytes < needed) return "scanout data short: " + std::to_string(bytes) + " of " + std::to_string(needed) + " bytes";
  return {};
}

std::string checkUpdate(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height, std::uint32_t stride,
                        std::uint32_t format, std::size_t bytes,
                        std::optional<std::pair<std::uint32_t, std::uint32_t>> scanout) {
  if (!scanout) return "update before any scanout";
  if (!knownFormat(format)) return "unknown pixel format " + std::to_string(format);
  // The sums are made in 64 bits so that a large x plus width cannot wrap past the test. Touching
  // the edge is fine: x 90 with width 10 fits a scanout 100 wide.
  if (x < 0 || y < 0 || width <= 0 || height <= 0 || std::int64_t(x) + width > std::int64_t(scanout->first) ||
      std::int64_t(y) + height > std::int64_t(scanout->second))
    return "update outside the scanout";
  // Width and height are known to be positive here, so the conversions to unsigned keep their
  // values.
  if (stride < std::uint64_t(width) * 4) return "stride " + std::to_string(stride) + " below width x 4";
  std::uint64_t needed = std::uint64_t(stride) * std::uint64_t(height - 1) + std::uint64_t(width) * 4;
  if (bytes < needed) return "update data short: " + std::to_string(bytes) + " of " + std::to_string(needed) + " bytes";
  return {};
}

std::string checkCursor(std::int32_t width, std::int32_t height, std::int32_t hotX, std::int32_t hotY, std::size_t bytes) {
  if (width <= 0 || height <= 0 || width > 512 || height > 512) return "cursor size out of range";
  if (hotX < 0 || hotY < 0 || hotX >= width || hotY >= height) return "cursor hot spot outside the cursor";
  // Cursor data carries no stride, so the length must match exactly: 64x64 takes 16384 bytes.
  if (bytes != std::size_t(width) * std::size_t(height) * 4)
    return "cursor data of " + std::to_string(bytes) + " bytes for " + std::to_string(width) + "x" +
           std::to_string(height);
  return {};
}

// Does no bounds checks: the caller must have shown that the buffer holds the rows, as the check
// functions do.
void packRows(const std::uint8_t* data, std::uint32_t width, std::uint32_t height, std::uint32_t stride,
              std::vector<std::uint32_t>& pixels) {
  pixels.resize(std::size_t(width) * height);
  // Rows without padding lie back to back and go over in a single copy.
  if (stride == width * 4) {
    std::memcpy(pixels.data(), data, pixels.size() * 4);
  } else {
    for (std::uint32_t row = 0; row < height; ++row)
      std::memcpy(pixels.data() + std::size_t(row) * width, data + std::size_t(row) * stride, std::size_t(width) * 4);
  }
}

std::vector<std::uint32_t> packRows(const std::uint8_t* data, std::uint32_t width, std::uint32_t height,
                                    std::uint32_t stride) {
  std::vector<std::uint32_t> pixels;
  packRows(data, width, height, stride, pixels);
  return pixels;
}

// Code 30 comes back as 30, while right control, 97, comes from the table as 0x9d, which is 0x80 |
// 0x1d.
std::uint32_t keyNumberForLinuxCode(std::uint32_t code) {
  // Codes 1 to 88 are the XT set 1 scan codes themselves, except the two
  // Japanese keys in between.
  if (code >= 1 && code <= 88) {
    if (code == 84) return 0;
    if (code == 85) return 0x76;  // zenkaku/hankaku
    return code;
  }
  struct Entry {
    std::uint16_t linux, qemu;
  };
  static constexpr std::array<Entry, 36> table{{
      {89, 0x73},   // ro
      {92, 0x79},   // henkan
      {93, 0x70},   // katakana/hiragana
      {94, 0x7b},   // muhenkan
      {96, 0x9c},   // keypad enter
      {97, 0x9d},   // right control
      {98, 0xb5},   // keypad slash
      {99, 0xb7},   // print screen / sysrq
      {100, 0xb8},  // right alt (AltGr)
      {102, 0xc7},  // home
      {103, 0xc8},  // up
      {104, 0xc9},  // page up
      {105, 0xcb},  // left
      {106, 0xcd},  // right
      {107, 0xcf},  // end
      {108, 0xd0},  // down
      {109, 0xd1},  // page down
      {110, 0xd2},  // insert
      {111, 0xd3},  // delete
      {113, 0xa0},  // mute
      {114, 0xae},  // volume down
      {115, 0xb0},  // volume up
      {116, 0xde},  // power
      {117, 0x59},  // keypad equals
      {119, 0xc6},  // pause
      {121, 0x7e},  // keypad comma
      {122, 0x72},  // hangeul
      {123, 0x71},  // hanja
      {124, 0x7d},  // yen
      {125, 0xdb},  // left meta
      {126, 0xdc},  // right meta
      {127, 0xdd},  // compose (menu)
      {183, 0x5d},  // F13
      {184, 0x5e},  // F14
      {185, 0x5f},  // F15
      {142, 0xdf},  // sleep
  }};
  // The table is not in code order (142 comes last), so it is searched from end to end.
  for (auto& entry : table)
    if (entry.linux == code) return entry.qemu;
  return 0;
}

}  // namespace guest_display

std::vector<std::uint32_t> GuestDisplay::applyScanout(GuestFrame frame) {
  // After the swap the parameter holds the old frame, whose pixel storage is returned once the
  // handler has run.
  std::swap(frame_, frame);
  if (frameChanged_) frameChanged_({0, 0, frame_.width, frame_.height});
  return std::move(frame.pixels);
}

void GuestDisplay::applyUpdate(const GuestDisplayRect& rect, const std::vector<std::uint32_t>& pixels) {
  // Checked against the same scanout before it was queued; a frame replaced
  // in between still must not be written outside.
  if (rect.x < 0 || rect.y < 0 || rect.width <= 0 || rect.height <= 0 || rect.x + rect.width > frame_.width ||
      rect.y + rect.height > frame_.height || pixels.size() != std::size_t(rect.width) * rect.height)
    return;
  // Source rows are rect.width words apart and target rows frame_.width words apart, so each row
  // is copied on its own.
  for (int row = 0; row < rect.height; ++row)
    std::memcpy(frame_.pixels.data() + std::size_t(rect.y + row) * frame_.width + rect.x,
                pixels.data() + std::size_t(row) * rect.width, std::size_t(rect.width) * 4);
  if (frameChanged_) frameChanged_(rect);
}

void GuestDisplay::applyDisable() {
  // An empty frame makes later updates fail the bounds check in applyUpdate until another scanout
  // arrives.
  frame_ = {};
  if (frameChanged_) frameChanged_({});
}

void GuestDisplay::applyCursorShape(GuestCursor shape) {
  // Shape and position arrive separately, so the new shape takes over the position and visibility
  // already known.
  shape.x = cursor_.x;
  shape.y = cursor_.y;
  shape.visible = cursor_.visible;
  cursor_ = std::move(shape);
  if (cursorChanged_) cursorChanged_();
}

void GuestDisplay::applyCursorPosition(int x, int y, bool visible) {
  cursor_.x = x;
  cursor_.y = y;
  cursor_.visible = visible;
  if (cursorChanged_) cursorChanged_();
}

void GuestDisplay::applyConnected(bool connected) {
  // Repeats are dropped, so the handler hears changes only; a channel that fails before it was
  // ever up reports nothing.
  if (connected_ == connected) return;
  connected_ = connected;
  if (connectionChanged_) connectionChanged_(connected);
}

}  // namespace halcyte
