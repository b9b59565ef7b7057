/*
 * Decodes fuzz bytes into a sequence of display calls and replays them on one display, so that
 * state left by one call meets the next. A local reader consumes the input from the front, and
 * each round takes a selector byte, the call's numbers, then its pixels. The call reaches the
 * display only if its check returns an empty reason. Whether it was taken or refused, the frame
 * and cursor sizes are verified before the next round.
 */
#include "Platform/vm/guest_display_fuzz_check_test_support.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "Platform/vm/guest_display.h"

namespace halcyte::fuzz {
namespace {

// A display fed as the D-Bus client feeds it; its input calls go nowhere.
class FedDisplay final : public GuestDisplay {
 public:
  using GuestDisplay::applyCursorShape;
  using GuestDisplay::applyDisable;
  using GuestDisplay::applyScanout;
  using GuestDisplay::applyUpdate;
  void pressKey(std::uint32_t) override {}
  void releaseKey(std::uint32_t) override {}
  void movePointer(std::int32_t, std::int32_t) override {}
  void pressButton(GuestPointerButton) override {}
  void releaseButton(GuestPointerButton) override {}
  void requestSize(std::uint32_t, std::uint32_t) override {}
  void close() override {}
};

// Consumes the input from the front and never fails: a number cut short by the end keeps zeros in
// its missing bytes, so a truncated input still makes a full call.
struct Reader {
  std::string_view rest;
  template <class T>
  T take() {
    T value{};
    std::size_t n = std::min(sizeof value, rest.size());
    std::memcpy(&value, rest.data(), n);
    rest.remove_prefix(n);
    return value;
  }
  // A call's pixel bytes, in a buffer of exactly their size, so that a read past them is caught.
  std::vector<std::uint8_t> pixels() {
    // The claim is at most 65535 bytes and is cut to what remains: a claim of 500 with 10 bytes
    // left yields 10.
    std::size_t claimed = take<std::uint16_t>();  // before the size of what is left is read
    std::size_t n = std::min(claimed, rest.size());
    std::vector<std::uint8_t> bytes(rest.begin(), rest.begin() + n);
    rest.remove_prefix(n);
    return bytes;
  }
};

// Aborts instead of using assert, which NDEBUG would compile out; the fuzzer records an abort as a
// crash.
void check(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

void guestDisplay(std::string_view bytes) {
  FedDisplay display;
  // The scanout the client checks updates against: kept across a disable, as
  // an update queued before one meets the disabled frame.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> scanout;
  Reader in{bytes};
  while (!in.rest.empty()) {
    // The selector takes at least one byte each round, so the loop ends. The modulo gives every
    // byte a meaning: 7 % 4 is 3, a disable.
    switch (in.take<std::uint8_t>() % 4) {
      case 0: {
        auto width = in.take<std::uint32_t>(), height = in.take<std::uint32_t>(), stride = in.take<std::uint32_t>(),
             format = in.take<std::uint32_t>();
        auto data = in.pixels();
        // A refusal leaves only the switch. Its bytes are already consumed, and the size checks
        // below still run on the unchanged display.
        if (!guest_display::checkScanout(width, height, stride, format, data.size()).empty()) break;
        GuestFrame frame;
        frame.width = int(width);
        frame.height = int(height);
        guest_display::packRows(data.data(), width, height, stride, frame.pixels);
        display.applyScanout(std::move(frame));
        scanout = std::make_pair(width, height);
        break;
      }
      case 1: {
        auto x = in.take<std::int32_t>(), y = in.take<std::int32_t>(), w = in.take<std::int32_t>(),
             h = in.take<std::int32_t>();
        auto stride = in.take<std::uint32_t>(), format = in.take<std::uint32_t>();
        auto data = in.pixels();
        // Until a scanout has been taken, the size passed here is empty, so updates without a
        // frame are exercised too.
        if (!guest_display::checkUpdate(x, y, w, h, stride, format, data.size(), scanout).empty()) break;
        auto pixels = guest_display::packRows(data.data(), std::uint32_t(w), std::uint32_t(h), stride);
        display.applyUpdate({x, y, w, h}, pixels);
        break;
      }
      case 2: {
        auto w = in.take<std::int32_t>(), h = in.take<std::int32_t>(), hotX = in.take<std::int32_t>(),
             hotY = in.take<std::int32_t>();
        auto data = in.pixels();
        if (!guest_display::checkCursor(w, h, hotX, hotY, data.size()).empty()) break;
        GuestCursor cursor;
        cursor.width = w;
        cursor.height = h;
        cursor.hotX = hotX;
        cursor.hotY = hotY;
        // A cursor call carries no stride, so rows are taken as tight at 4 bytes a pixel: width 64
        // gives 256.
        cursor.pixels = guest_display::packRows(data.data(), std::uint32_t(w), std::uint32_t(h), std::uint32_t(w) * 4);
        display.applyCursorShape(std::move(cursor));
        break;
      }
      default:
        display.applyDisable();
        break;
    }
    const auto& frame = display.frame();
    // Both sides are widened before multiplying, so the product cannot overflow int, and a
    // negative side would become a huge number that fails the comparison.
    check(frame.pixels.size() == std::size_t(frame.width) * std::size_t(frame.height));
    const auto& cursor = display.cursor();
    check(cursor.pixels.size() == std::size_t(cursor.width) * std::size_t(cursor.height));
  }
}

}  // namespace halcyte::fuzz
