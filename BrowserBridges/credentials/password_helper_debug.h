#pragma once

// The password-manager helper's diagnostics: "[iCloudPasswords] …" lines on
// standard output while HALCYTE_DEBUG_KEYCHAIN is present (any value, read
// once per process). No line carries a password, the code or a key.

#include <string_view>

#include "Platform/core/log.h"

namespace halcyte {

inline bool passwordHelperDebugOn() { return environmentSwitch("HALCYTE_DEBUG_KEYCHAIN"); }

inline void passwordHelperDebug(std::string_view message) {
  if (passwordHelperDebugOn()) logLine("iCloudPasswords", message);
}

}  // namespace halcyte
