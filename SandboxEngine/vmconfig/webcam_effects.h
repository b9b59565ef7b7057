#pragma once

// Overlays drawn into the camera image before it reaches the guest, and face swap.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "Platform/core/result.h"
#include "SandboxEngine/base/decode_failure.h"

namespace halcyte {

struct WebcamEffects {
  std::string cityName;            // city of a city-and-clock box; empty means no box
  std::string timeZoneIdentifier;  // time-zone database name for that clock
  std::string displayName;
  std::string displayTitle;
  std::optional<std::string> logoPNGData;  // bytes
  std::string fontFamily = "Helvetica Neue";
  double fontSizePercent = 4.5;  // of the frame height
  bool faceSwapEnabled = false;
  std::optional<std::string> faceSwapImageData;  // bytes

  // A switched-on face swap without an image is not active.
  bool faceSwapActive() const { return faceSwapEnabled && faceSwapImageData.has_value(); }
  // Whether the overlay stage has anything to draw; the time zone, font and size alone never count.
  bool hasAnyEffect() const {
    return !cityName.empty() || !displayName.empty() || !displayTitle.empty() || logoPNGData.has_value() ||
           faceSwapActive();
  }

  // One member per field; the two images as Base64 and only when present.
  nlohmann::ordered_json toJSON() const;
  // All members but the two images are required.
  static Result<WebcamEffects, DecodeFailure> fromJSON(const nlohmann::json& json, const std::string& path = "");

  bool operator==(const WebcamEffects&) const = default;
};

}  // namespace halcyte
