#pragma once

// The consent sheets of the credential channel and the presenter that shows
// them on a session window. In every sheet the first button approves; any
// other ending counts as "no". The application presents them as alerts
// (AlertPresenter), resolving the opaque window handle to its window.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "BrowserBridges/credentials/window_handle.h"

namespace halcyte {

struct CredentialSheet {
  enum class Style { informational, critical };

  Style style = Style::informational;
  std::string messageText;
  std::string informativeText;
  std::vector<std::string> buttons;  // first to last; the first approves

  static CredentialSheet fill(const std::string& domain, const std::string& username) {
    return {Style::informational, "Fill password?",
            "The browser asks for your password for \u201c" + domain + "\u201d.\n\nAccount: " + username,
            {"Fill", "Cancel"}};
  }
  static CredentialSheet save(const std::string& domain, const std::string& username) {
    return {Style::informational, "Save password?",
            "The browser wants to save a password for \u201c" + domain + "\u201d.\n\nUsername: " + username,
            {"Save", "Don\u2019t Save"}};
  }
  static CredentialSheet suspiciousRequests() {
    return {Style::critical, "Suspicious credential requests",
            "The VM has made repeated credential requests that you declined. This may indicate the VM is "
            "compromised.\n\nWould you like to close this browser session?",
            {"Close Session", "Keep Open"}};
  }
};

class CredentialSheetPresenter {
 public:
  using Done = std::function<void(std::size_t button)>;  // main sequence; index into buttons
  virtual ~CredentialSheetPresenter() = default;

  // Begins `sheet` on `window`; `done` runs once when it ends.
  virtual void beginSheet(const CredentialSheet& sheet, WindowHandle window, Done done) = 0;
  // True while `window` is still open.
  virtual bool windowExists(WindowHandle window) const = 0;
};

}  // namespace halcyte
