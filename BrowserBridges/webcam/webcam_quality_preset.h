#pragma once

// The capture quality presets: low is 640 × 480, medium 1280 × 720, high
// the camera's largest format. Used by capture, by the resolution query and
// by the list of qualities a camera supports.

#include <optional>
#include <string_view>
#include <vector>

#include "BrowserBridges/webcam/camera_source.h"
#include "SandboxEngine/vmconfig/profile_enums.h"

namespace halcyte::WebcamQualityPreset {

// "640x480", "1280x720" or "high", for log lines.
std::string_view name(WebcamQuality quality);

// The format a quality captures in: the preset's size (the fastest of
// equal ones) or, when the camera lacks it, the largest format below it
// (else the smallest); high is the largest format. None for no formats.
std::optional<CameraFormat> select(const std::vector<CameraFormat>& formats, WebcamQuality quality);

// The qualities whose preset the camera offers, in the order low, medium,
// high; high is always offered.
std::vector<WebcamQuality> supported(const std::vector<CameraFormat>& formats);

}  // namespace halcyte::WebcamQualityPreset
