/*
 * Picks the camera format for a quality and lists the qualities a camera can offer. Both jobs take
 * their target from presetSize, where an empty result means that no fixed size applies. select
 * works on a copy sorted largest first, so the first format that passes a test is also the best
 * one.
 */
#include "BrowserBridges/webcam/webcam_quality_preset.h"

#include <algorithm>

namespace halcyte::WebcamQualityPreset {
namespace {

struct Size {
  int width;
  int height;
};

std::optional<Size> presetSize(WebcamQuality quality) {
  switch (quality) {
    case WebcamQuality::low:
      return Size{640, 480};
    case WebcamQuality::medium:
      return Size{1280, 720};
    case WebcamQuality::high:
      return std::nullopt;
  }
  return std::nullopt;
}

// Widened before the multiplication, so the product is not computed in int.
long long area(const CameraFormat& format) { return static_cast<long long>(format.width) * format.height; }

// Larger first; among equal sizes the faster.
bool larger(const CameraFormat& a, const CameraFormat& b) {
  if (area(a) != area(b)) return area(a) > area(b);
  return a.maxFrameRate > b.maxFrameRate;
}

}  // namespace

std::string_view name(WebcamQuality quality) {
  switch (quality) {
    case WebcamQuality::low:
      return "640x480";
    case WebcamQuality::medium:
      return "1280x720";
    case WebcamQuality::high:
      return "high";
  }
  return "high";
}

std::optional<CameraFormat> select(const std::vector<CameraFormat>& formats, WebcamQuality quality) {
  if (formats.empty()) return std::nullopt;
  std::vector<CameraFormat> sorted = formats;
  // Stable, so formats equal in area and rate keep the camera's order.
  std::stable_sort(sorted.begin(), sorted.end(), larger);
  auto size = presetSize(quality);
  if (!size) return sorted.front();
  for (const auto& format : sorted)
    if (format.width == size->width && format.height == size->height) return format;
  // With 1920 × 1080, 640 × 360 and 320 × 240, low skips the first as too large and returns 640 ×
  // 360.
  for (const auto& format : sorted)
    if (format.width <= size->width && format.height <= size->height) return format;
  // Reached when each format exceeds the preset in width or height; the last one has the smallest
  // area.
  return sorted.back();
}

std::vector<WebcamQuality> supported(const std::vector<CameraFormat>& formats) {
  std::vector<WebcamQuality> qualities;
  for (WebcamQuality quality : {WebcamQuality::low, WebcamQuality::medium}) {
    auto size = presetSize(quality);
    // The loop visits only low and medium, which both have a preset size, so size holds a value
    // here.
    if (std::any_of(formats.begin(), formats.end(),
                    [&](const CameraFormat& f) { return f.width == size->width && f.height == size->height; }))
      qualities.push_back(quality);
  }
  qualities.push_back(WebcamQuality::high);
  return qualities;
}

}  // namespace halcyte::WebcamQualityPreset
