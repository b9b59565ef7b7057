#pragma once

// Small value types shared by profile settings and the VM configuration.

#include <optional>
#include <string>

namespace halcyte {

enum class VPNMode { none, cloudflareWarp, wireGuard, ikev2, openVPN };

enum class BrowserChoice { chromium, chrome };

enum class WebcamQuality { low, medium, high };

// How much of each request the recorded trace of a window holds.
enum class TraceLevel { disabled = 0, basic = 1, headers = 2, full = 3 };

// Overlays drawn into the camera image before it reaches the guest, and face swap.
struct WebcamEffects {
  std::string cityName;
  std::string timeZoneIdentifier;
  std::string displayName;
  std::string displayTitle;
  std::optional<std::string> logoPNGData;  // bytes
  std::string fontFamily = "Helvetica Neue";
  double fontSizePercent = 4.5;
  bool faceSwapEnabled = false;
  std::optional<std::string> faceSwapImageData;  // bytes

  bool faceSwapActive() const { return faceSwapEnabled && faceSwapImageData.has_value(); }
  bool hasAnyEffect() const {
    return !cityName.empty() || !displayName.empty() || !displayTitle.empty() || logoPNGData.has_value() ||
           faceSwapActive();
  }
  bool operator==(const WebcamEffects&) const = default;
};

}  // namespace halcyte
