#pragma once

// One window's native chrome: its model, a fixed toolbar "io.halcyte.nativeTabs"
// (no moving, floating, customising or saved state) holding the single item
// "io.halcyte.nativeTabs.compactBar", 30 points high and at least 320 wide,
// which stretches with the window. Qt cannot draw into the desktop's title
// bar, so the session puts the toolbar first in its header row, above the
// guest display.

#include <memory>

#include "halcyte/chrome/native_tab_bar_model.h"
#include "halcyte/chrome/views/chrome_context.h"

class QToolBar;

namespace halcyte {

class NativeCompactBarView;

class NativeTabBarChrome {
 public:
  static constexpr const char* kToolbarID = "io.halcyte.nativeTabs";
  static constexpr const char* kCompactBarItemID = "io.halcyte.nativeTabs.compactBar";
  static constexpr int kItemHeight = 30;
  static constexpr int kItemMinimumWidth = 320;

  NativeTabBarChrome(std::shared_ptr<NativeTabBarModel> model, ChromeEnvironment environment);
  ~NativeTabBarChrome();
  NativeTabBarChrome(const NativeTabBarChrome&) = delete;
  NativeTabBarChrome& operator=(const NativeTabBarChrome&) = delete;

  NativeTabBarModel& model() const { return *model_; }
  ChromeContext& context() { return context_; }
  // The toolbar for the window; deleted with the chrome.
  QToolBar& toolbar() const { return *toolbar_; }
  // The item's container (the toolbar's one widget) and the bar inside it.
  QWidget& item() const { return *item_; }
  NativeCompactBarView& compactBar() const { return *bar_; }

  // The profile's custom roots, beside the system store, for the popover's checks.
  void setCustomRootCertificates(std::vector<std::string> pems) {
    context_.environment.trustAnchors.customRootPEMs = std::move(pems);
  }

 private:
  std::shared_ptr<NativeTabBarModel> model_;
  ChromeContext context_;
  QToolBar* toolbar_;
  QWidget* item_;
  NativeCompactBarView* bar_;
};

}  // namespace halcyte
