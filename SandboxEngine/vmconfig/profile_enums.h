#pragma once

// The enumerations inside profile settings, with their persisted raw values
// (EnumCases<E>, in enum_cases.h); its JSON form is the raw value alone.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "SandboxEngine/base/enum_cases.h"
#include "SandboxEngine/vmconfig/cloud_trace_policy.h"

namespace halcyte {

template <>
struct EnumCases<CloudTracePolicy::Level> {
  using Raw = std::string_view;
  static constexpr std::array<std::pair<CloudTracePolicy::Level, Raw>, 3> table{{
      {CloudTracePolicy::Level::basic, "basic"},
      {CloudTracePolicy::Level::headers, "headers"},
      {CloudTracePolicy::Level::full, "full"},
  }};
};

// The optional colour of a profile's windows.
enum class ProfileColor { blue, red, green, orange, purple, pink, teal, gray };
template <>
struct EnumCases<ProfileColor> {
  using Raw = std::string_view;
  static constexpr std::array<std::pair<ProfileColor, Raw>, 8> table{{
      {ProfileColor::blue, "blue"},
      {ProfileColor::red, "red"},
      {ProfileColor::green, "green"},
      {ProfileColor::orange, "orange"},
      {ProfileColor::purple, "purple"},
      {ProfileColor::pink, "pink"},
      {ProfileColor::teal, "teal"},
      {ProfileColor::gray, "gray"},
  }};
};
// The raw value with its first letter in upper case ("Blue").
std::string_view label(ProfileColor color);

// The VPN the guest connects through.
enum class VPNMode { none, cloudflareWarp, wireGuard, ikev2, openVPN };
template <>
struct EnumCases<VPNMode> {
  using Raw = std::string_view;
  static constexpr std::array<std::pair<VPNMode, Raw>, 5> table{{
      {VPNMode::none, "none"},
      {VPNMode::cloudflareWarp, "cloudflareWarp"},
      {VPNMode::wireGuard, "wireGuard"},
      {VPNMode::ikev2, "ikev2"},
      {VPNMode::openVPN, "openVPN"},
  }};
};

// The browser build started in the guest.
enum class BrowserChoice { chromium, chrome };
template <>
struct EnumCases<BrowserChoice> {
  using Raw = std::string_view;
  static constexpr std::array<std::pair<BrowserChoice, Raw>, 2> table{{
      {BrowserChoice::chromium, "chromium"},
      {BrowserChoice::chrome, "chrome"},
  }};
};
std::string_view displayName(BrowserChoice browser);

// How the IKEv2 client authenticates.
enum class IKEv2AuthMethod { eap, certificate, psk };
template <>
struct EnumCases<IKEv2AuthMethod> {
  using Raw = std::string_view;
  static constexpr std::array<std::pair<IKEv2AuthMethod, Raw>, 3> table{{
      {IKEv2AuthMethod::eap, "eap"},
      {IKEv2AuthMethod::certificate, "certificate"},
      {IKEv2AuthMethod::psk, "psk"},
  }};
};

// How much of each request the recorded trace of a window holds. Stored as a number.
enum class TraceLevel { disabled = 0, basic = 1, headers = 2, full = 3 };
template <>
struct EnumCases<TraceLevel> {
  using Raw = std::int64_t;
  static constexpr std::array<std::pair<TraceLevel, Raw>, 4> table{{
      {TraceLevel::disabled, 0},
      {TraceLevel::basic, 1},
      {TraceLevel::headers, 2},
      {TraceLevel::full, 3},
  }};
};
// The depth of the copy sent to an organisation's trace service; disabled maps to basic.
CloudTracePolicy::Level cloudLevel(TraceLevel level);

// The camera resolution offered to the guest.
enum class WebcamQuality { low, medium, high };
template <>
struct EnumCases<WebcamQuality> {
  using Raw = std::string_view;
  static constexpr std::array<std::pair<WebcamQuality, Raw>, 3> table{{
      {WebcamQuality::low, "low"},
      {WebcamQuality::medium, "medium"},
      {WebcamQuality::high, "high"},
  }};
};
std::string_view label(WebcamQuality quality);

}  // namespace halcyte
