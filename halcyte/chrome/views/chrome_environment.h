#pragma once

// What the chrome's views need beyond their window's model: the main
// executor (timers, the loading bar's clock, completion), the user defaults
// (the profile chip's toggle) and the trust anchors against which the
// site-information popover checks a page's certificate (the system store
// plus the profile's custom roots, handed over by the session).

#include "Platform/core/main_executor.h"
#include "Platform/settings/user_defaults.h"
#include "halcyte/chrome/site_certificate.h"

namespace halcyte {

struct ChromeEnvironment {
  MainExecutor& executor;
  UserDefaults& defaults;
  TrustAnchors trustAnchors;
};

}  // namespace halcyte
