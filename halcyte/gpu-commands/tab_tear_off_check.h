#pragma once

// gpu-browser's tab tear-off check on a shared browser VM with native
// chrome: after the guest has settled (22 s), optionally the address-field
// click check, then the sentinel tab is dragged out of the primary window's
// strip once with Escape pressed before the release (nothing may change)
// and once for real with an address draft typed into it; the tab must turn
// up in a new native window of the same VM (within 20 s) with the draft
// intact (within 5 s). Then the source window is closed the way its close
// button closes it, and 2 s later the torn-off window must still be shown,
// the VM running and the window presenting frames.
//
// Ends with the first failure; every error of a window's self-check ends it
// as it stands. Prints "HALCYTE_LIQUID_TAB_DETACH_PASS …" and
// "HALCYTE_LIQUID_SOURCE_CLOSE_PASS" as it passes.

#include <chrono>
#include <string>

#include "halcyte/gpu-commands/shared_window_check_context.h"

namespace halcyte {

struct TabTearOffCheck {
  static constexpr const char* sentinelTitle = "LIQUID DETACH SENTINEL";
  // Never resolved: the host only checks that it survives the move.
  static constexpr const char* draftText = "detach-draft.halcyte.test/typed";
  static constexpr auto settleDelay = std::chrono::seconds(22);
  static constexpr auto cancelPause = std::chrono::milliseconds(400);
  static constexpr auto convergeLimit = std::chrono::seconds(20);
  static constexpr auto draftLimit = std::chrono::seconds(5);
  static constexpr auto poll = std::chrono::milliseconds(100);
  static constexpr auto closePause = std::chrono::seconds(2);

  // `clickCheck`: run the address-field click check first; its failure fails this check.
  static Task<void> run(SharedWindowCheckContext context, bool clickCheck);
};

}  // namespace halcyte
