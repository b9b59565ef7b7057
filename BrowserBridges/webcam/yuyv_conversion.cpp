/*
 * Converts a frame two pixels at a time: each pixel keeps its own luma, while the pair shares one
 * U and one V taken from its averaged colour.
 */
#include "BrowserBridges/webcam/yuyv_conversion.h"

namespace halcyte {

std::string bgraToYUYV(const BGRAFrame& frame) {
  std::string out(frame.yuyvBytes(), '\0');
  if (!frame.hasPixels()) return out;
  const int width = frame.streamWidth();
  const std::size_t outRow = static_cast<std::size_t>(width) * 2;
  auto* dst = reinterpret_cast<std::uint8_t*>(out.data());
  for (int y = 0; y < frame.height; ++y) {
    // Source rows start bytesPerRow apart, while output rows are packed at two bytes per pixel.
    const std::uint8_t* row = frame.pixels.data() + static_cast<std::size_t>(y) * frame.bytesPerRow;
    std::uint8_t* o = dst + static_cast<std::size_t>(y) * outRow;
    // The width is even here, so every pixel has its partner in the row.
    for (int x = 0; x < width; x += 2, o += 4) {
      const std::uint8_t* p0 = row + 4 * x;
      const std::uint8_t* p1 = p0 + 4;
      int b0 = p0[0], g0 = p0[1], r0 = p0[2];
      int b1 = p1[0], g1 = p1[1], r1 = p1[2];
      // Adding 128 rounds the shift to nearest. White gives (220 * 255 + 128) >> 8 = 219, plus 16
      // is 235; black gives 16.
      int y0 = ((66 * r0 + 129 * g0 + 25 * b0 + 128) >> 8) + 16;
      int y1 = ((66 * r1 + 129 * g1 + 25 * b1 + 128) >> 8) + 16;
      int r = (r0 + r1) >> 1, g = (g0 + g1) >> 1, b = (b0 + b1) >> 1;
      // The coefficients sum to zero, so any grey gives exactly 128.
      int u = ((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128;
      int v = ((112 * r - 94 * g - 18 * b + 128) >> 8) + 128;
      o[0] = static_cast<std::uint8_t>(y0);
      o[1] = static_cast<std::uint8_t>(u);
      o[2] = static_cast<std::uint8_t>(y1);
      o[3] = static_cast<std::uint8_t>(v);
    }
  }
  return out;
}

}  // namespace halcyte
