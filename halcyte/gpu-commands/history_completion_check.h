#pragma once

// gpu-browser's history-completion check on a shared browser VM with
// native chrome: after the guest has settled (25 s), the address field of
// the oldest further window and then that of the primary window must
// complete a typed prefix inline from the shared browser history (the
// guest's fixture pages on 127.0.0.1:8766). Prints
// "HALCYTE_NATIVE_HISTORY_COMPLETION_PASS child=<text> root=<text>"; the
// first failing window's error ends it.

#include <chrono>

#include "halcyte/gpu-commands/shared_window_check_context.h"

namespace halcyte {

struct HistoryCompletionCheck {
  static constexpr const char* prefix = "127.0.0.1:8766/fi";
  static constexpr auto settleDelay = std::chrono::seconds(25);

  static Task<void> run(SharedWindowCheckContext context);
};

}  // namespace halcyte
