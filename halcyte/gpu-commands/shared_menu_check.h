#pragma once

// gpu-browser's shared menu check: 25 s into the run, the application's
// main menu is built afresh over the run's windows (the primary window,
// then the shared VM's further windows) with the delegate's rules for its
// actions, and its File > New Window item (found by the menu's own
// localised titles) is triggered; the action must reach a window of the
// shared VM, which then asks its owner for another native window. The
// optional root-close part closes the primary window 15 s later without a
// confirmation.
//
// Prints "HALCYTE_SHARED_MENU_ACTION_SENT" and, with the root close,
// "HALCYTE_SHARED_OLDEST_WINDOW_CLOSED". Fails with "File New Window action
// failed" when the item is missing, disabled or its action reaches no
// shared window. The returned menu is kept until the run ends.

#include <chrono>
#include <memory>

#include "Platform/settings/user_defaults.h"
#include "halcyte/gpu-commands/shared_window_check_context.h"

namespace halcyte {

class MainMenu;

class SharedMenuCheck {
 public:
  static constexpr auto settleDelay = std::chrono::seconds(25);
  static constexpr auto rootClosePause = std::chrono::seconds(15);

  struct Host;
  ~SharedMenuCheck();

  // `rendererAvailable`: the host has a GPU renderer (the GPU menu's item).
  static Task<std::shared_ptr<SharedMenuCheck>> run(SharedWindowCheckContext context, bool rootClose,
                                                    bool rendererAvailable, UserDefaults& defaults);

  MainMenu& menu() const { return *menu_; }

 private:
  SharedMenuCheck() = default;
  std::unique_ptr<Host> host_;
  std::shared_ptr<MainMenu> menu_;
};

}  // namespace halcyte
