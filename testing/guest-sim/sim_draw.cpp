// The simulated guest's display: what a LoopbackMachine's fake display shows.
//
// The machine hands the guest one end of a socketpair and names it in
// HALCYTE_SIM_DISPLAY_FD. Drawing goes out on it in LoopbackDisplay's format
// (Platform/vm/guest_display_loopback.h); the host's input comes back as
// lines, and each is printed on the console as an event:
//   sim: key press|release <QEMU key number>
//   sim: pointer <x> <y>
//   sim: button press|release <button>
//   sim: size <width> <height>
//
// Console command:
//   sim-draw <width> <height> [<updates>] [<band>]
//     one scanout of the test pattern (a red band <band> rows high, 40 by
//     default, above a checkerboard of 32-pixel blue and white squares), then
//     <updates> green 16 x 16 squares down the diagonal, one update each;
//     prints "sim: drew <width>x<height> <updates>"

#include "testing/guest-sim/sim_draw.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>
#include <vector>

namespace {

constexpr std::uint32_t kFormat = 0x20020888;  // x8r8g8b8

int displayFd() {
  static int fd = [] {
    const char* text = std::getenv("HALCYTE_SIM_DISPLAY_FD");
    return text ? std::atoi(text) : -1;
  }();
  return fd;
}

void writeAll(int fd, const void* data, std::size_t size) {
  auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::send(fd, bytes, size, MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes += n;
    size -= std::size_t(n);
  }
}

void simDrawSay(const std::string& line) {
  std::string text = line + "\n";
  (void)!::write(1, text.data(), text.size());
}

// The host's input, printed as console events.
void readInput() {
  int fd = displayFd();
  std::string input;
  char buffer[1024];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return;
    input.append(buffer, std::size_t(n));
    std::size_t newline;
    while ((newline = input.find('\n')) != std::string::npos) {
      simDrawSay("sim: " + input.substr(0, newline));
      input.erase(0, newline + 1);
    }
  }
}

[[maybe_unused]] const bool readerStarted = [] {
  if (displayFd() < 0) return false;
  std::thread(readInput).detach();
  return true;
}();

std::uint32_t patternPixel(int x, int y, int band) {
  if (y < band) return 0xffc03030;
  return ((x / 32 + (y - band) / 32) % 2) ? 0xff2060c0 : 0xfff0f0f0;
}

}  // namespace

void simDraw(const std::string& arguments) {
  std::istringstream words(arguments);
  int width = 0, height = 0, updates = 0, band = 40;
  words >> width >> height;
  words >> updates;
  words >> band;
  int fd = displayFd();
  if (fd < 0 || width <= 0 || height <= 0) return simDrawSay("sim: no display");
  std::vector<std::uint32_t> pixels(std::size_t(width) * height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) pixels[std::size_t(y) * width + x] = patternPixel(x, y, band);
  std::string header = "scanout " + std::to_string(width) + " " + std::to_string(height) + " " +
                       std::to_string(width * 4) + " " + std::to_string(kFormat) + " " +
                       std::to_string(pixels.size() * 4) + "\n";
  writeAll(fd, header.data(), header.size());
  writeAll(fd, pixels.data(), pixels.size() * 4);
  std::vector<std::uint32_t> square(16 * 16, 0xff20a040);
  for (int i = 0; i < updates; ++i) {
    int at = (i * 16) % std::max(1, std::min(width, height) - 16);
    std::string update = "update " + std::to_string(at) + " " + std::to_string(at) + " 16 16 64 " +
                         std::to_string(kFormat) + " " + std::to_string(square.size() * 4) + "\n";
    writeAll(fd, update.data(), update.size());
    writeAll(fd, square.data(), square.size() * 4);
  }
  simDrawSay("sim: drew " + std::to_string(width) + "x" + std::to_string(height) + " " + std::to_string(updates));
}
