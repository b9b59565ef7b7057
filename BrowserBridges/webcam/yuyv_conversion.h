#pragma once

// BGRA to packed YUYV 4:2:2 with the common 8-bit integer coefficients of
// BT.601 limited range: for each row, for each pair of pixels, the bytes
// Y0, U, Y1, V. Rows of the source are addressed with its bytes per row.

#include <string>

#include "BrowserBridges/webcam/bgra_frame.h"

namespace halcyte {

// streamWidth() × 2 × height bytes; all zero for a frame without pixels.
std::string bgraToYUYV(const BGRAFrame& frame);

}  // namespace halcyte
