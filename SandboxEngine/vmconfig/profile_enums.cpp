/*
 * Maps profile enumerators to display text and a window's trace level to the level of the cloud
 * copy. The switches have no default label, so compilers that check enum switches can point out an
 * enumerator added without a case.
 */
#include "SandboxEngine/vmconfig/profile_enums.h"

namespace halcyte {

std::string_view label(ProfileColor color) {
  switch (color) {
    case ProfileColor::blue: return "Blue";
    case ProfileColor::red: return "Red";
    case ProfileColor::green: return "Green";
    case ProfileColor::orange: return "Orange";
    case ProfileColor::purple: return "Purple";
    case ProfileColor::pink: return "Pink";
    case ProfileColor::teal: return "Teal";
    case ProfileColor::gray: return "Gray";
  }
  // Reached only by a value outside the enumerators, for example one made by a cast.
  return "";
}

std::string_view displayName(BrowserChoice browser) {
  switch (browser) {
    case BrowserChoice::chromium: return "Chromium";
    case BrowserChoice::chrome: return "Google Chrome";
  }
  return "";
}

// There is no cloud level below basic, so disabled shares its case; a caller that must send
// nothing has to test for disabled itself.
CloudTracePolicy::Level cloudLevel(TraceLevel level) {
  switch (level) {
    case TraceLevel::disabled:
    case TraceLevel::basic: return CloudTracePolicy::Level::basic;
    case TraceLevel::headers: return CloudTracePolicy::Level::headers;
    case TraceLevel::full: return CloudTracePolicy::Level::full;
  }
  return CloudTracePolicy::Level::basic;
}

std::string_view label(WebcamQuality quality) {
  switch (quality) {
    case WebcamQuality::low: return "Low (640×480)";
    case WebcamQuality::medium: return "Medium (1280×720)";
    case WebcamQuality::high: return "High (1920×1080)";
  }
  return "";
}

}  // namespace halcyte
