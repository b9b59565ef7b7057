#pragma once

// One camera frame in memory: rows of BGRA pixels (B, G, R, A bytes), top
// row first, `bytesPerRow` apart (at least width × 4). A frame without
// pixels stands for a buffer whose memory could not be reached.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace halcyte {

struct BGRAFrame {
  int width = 0;
  int height = 0;
  std::size_t bytesPerRow = 0;
  std::vector<std::uint8_t> pixels;  // bytesPerRow × height, or empty

  bool hasPixels() const {
    return width > 0 && height > 0 && bytesPerRow >= static_cast<std::size_t>(width) * 4 &&
           pixels.size() >= bytesPerRow * static_cast<std::size_t>(height);
  }
  // The width the stream carries: YUYV pairs pixels, so an odd last column
  // is cropped (the header and every record agree on it).
  int streamWidth() const { return width & ~1; }
  std::size_t yuyvBytes() const {
    return static_cast<std::size_t>(streamWidth()) * 2 * static_cast<std::size_t>(height > 0 ? height : 0);
  }

};

}  // namespace halcyte
