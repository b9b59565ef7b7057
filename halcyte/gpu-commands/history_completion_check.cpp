/*
 * Runs its steps strictly in sequence, so the pass line is printed only after both windows have
 * answered without an error.
 */
#include "halcyte/gpu-commands/history_completion_check.h"

#include "halcyte/commands/verification_environment.h"

namespace halcyte {

Task<void> HistoryCompletionCheck::run(SharedWindowCheckContext context) {
  auto settled = checkPause(context, settleDelay, "The history-completion check was cancelled");
  co_await settled;
  // Looked up after the pause, so a window opened meanwhile counts. The shared pointer keeps it
  // alive across the await.
  std::shared_ptr<BrowserSession> child = context.firstSharedWindow();
  if (!child) throw GPUTestFailure("Missing history test child");
  auto completingChild = child->checkNativeHistoryCompletion(prefix);
  const std::string childText = co_await completingChild;
  std::shared_ptr<BrowserSession> root = context.primary;
  auto completingRoot = root->checkNativeHistoryCompletion(prefix);
  const std::string rootText = co_await completingRoot;
  printLine(context.out, "HALCYTE_NATIVE_HISTORY_COMPLETION_PASS child=" + childText + " root=" + rootText);
}

}  // namespace halcyte
