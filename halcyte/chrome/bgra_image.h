#pragma once

// A plain image value: rows of 8-bit blue, green, red, alpha pixels, top row
// first. The chrome turns it into whatever its toolkit draws.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace halcyte {

struct BGRAImage {
  int width = 0;
  int height = 0;
  std::size_t bytesPerRow = 0;  // at least width * 4
  std::vector<std::uint8_t> pixels;  // height * bytesPerRow bytes
  bool operator==(const BGRAImage&) const = default;
};

}  // namespace halcyte
