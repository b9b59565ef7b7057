/*
 * Drags the same tab out of the primary window twice, first cancelled and then for real, and
 * judges the outcome by polling the sessions. Both drags return the tab's target identity; the two
 * must agree, and that identity then recognises the new window. The source window is closed last,
 * because the earlier steps work through it. A failure throws, so a marker line appears only when
 * the steps before it passed.
 */
#include "halcyte/gpu-commands/tab_tear_off_check.h"

#include <QMainWindow>

#include "halcyte/chrome/native_tab_bar_model.h"
#include "halcyte/commands/verification_environment.h"

namespace halcyte {

namespace {

constexpr const char* kTabTearOffCheckCancelled = "The tab tear-off check was cancelled";

}  // namespace

Task<void> TabTearOffCheck::run(SharedWindowCheckContext context, bool clickCheck) {
  MainExecutor& executor = context.executor;
  auto settled = checkPause(context, settleDelay, kTabTearOffCheckCancelled);
  co_await settled;
  std::shared_ptr<BrowserSession> primary = context.primary;

  if (clickCheck) {
    auto clicking = primary->checkLiquidClicks(sentinelTitle);
    // The click check prints its own verdict line; a failed one fails the run too.
    if (!co_await clicking) throw GPUTestFailure("Native tab click check failed");
  }

  auto cancelling = primary->checkLiquidTabDrag(sentinelTitle, true, std::nullopt);
  const std::string cancelledTarget = co_await cancelling;
  auto paused = checkPause(context, cancelPause, kTabTearOffCheckCancelled);
  co_await paused;
  // The pause before this gives a wrongly detached window time to turn up.
  if (context.firstSharedWindow()) throw GPUTestFailure("Escape unexpectedly detached tab");

  auto dragging = primary->checkLiquidTabDrag(sentinelTitle, false, std::string(draftText));
  const std::string target = co_await dragging;
  if (target != cancelledTarget) throw GPUTestFailure("Cancel changed target identity");

  const auto convergeStart = executor.now();
  for (;;) {
    auto child = context.firstSharedWindow();
    // A new window alone is not enough: it must report this very target as detached from the
    // primary session.
    if (child && child->hasDetachedTab(target, *primary)) break;
    // The limit is tested after the state, so a detach first seen at 20 s still passes.
    if (convergeStart + convergeLimit <= executor.now()) throw GPUTestFailure("Native tab detach did not converge");
    auto waiting = checkPause(context, poll, kTabTearOffCheckCancelled);
    co_await waiting;
  }

  std::shared_ptr<BrowserSession> tornOff = context.firstSharedWindow();
  if (!tornOff) throw GPUTestFailure("Missing detached window");
  const auto draftStart = executor.now();
  for (;;) {
    NativeTabBarModel* model = tornOff->nativeTabBar();
    // The tab bar model may not exist yet; that counts as not ready and is polled again until the
    // limit.
    if (model && model->pendingAddress() == draftText) break;
    if (draftStart + draftLimit <= executor.now())
      throw GPUTestFailure(std::string("Address draft lost in detach: ") + (model ? model->pendingAddress() : "nil"));
    auto waiting = checkPause(context, poll, kTabTearOffCheckCancelled);
    co_await waiting;
  }
  printLine(context.out, "HALCYTE_LIQUID_TAB_DETACH_PASS target=" + target +
                             " sameVM=true libraryDrag=true escapeCancel=true draft=true");

  // As the close button closes it: the owner's other window stays open.
  if (QMainWindow* source = primary->window()) source->close();
  auto closed = checkPause(context, closePause, kTabTearOffCheckCancelled);
  co_await closed;
  const bool shown = tornOff->window() && tornOff->window()->isVisible();
  // Without a `primaryRunning` callback the VM counts as stopped, and the check fails.
  const bool running = context.primaryRunning && context.primaryRunning();
  if (!(shown && running && tornOff->graphicsPresentedFrameCount() > 0))
    throw GPUTestFailure("Closing source stopped detached window");
  printLine(context.out, "HALCYTE_LIQUID_SOURCE_CLOSE_PASS");
}

}  // namespace halcyte
