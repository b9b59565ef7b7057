#pragma once

// gpu-browser's shared input check on a shared browser VM's two native
// windows. It waits (at most 25 s) for the guest's window fixture to report
// itself ready on the primary VM's console (a line that begins with
// prepareMarker, from the console's line record) and starts no earlier than 25 s
// after it began; then, for window 0 (the primary) and window 1, it clicks
// 100 points right of and 45 points below the top-left corner of the view at
// the content's centre, types one letter, optionally commits composed text
// into the window's CJK composition view, and scrolls 240 pixels with a
// precise (pixel) wheel event. The optional lifecycle part then opens a new
// tab in window 1 and closes window 0 and, 15 s later, window 1.
//
// Markers: "HALCYTE_SHARED_HOST_INPUT_SENT window=<i> target=<type>" per
// window, then "HALCYTE_SHARED_HOST_NEW_TAB_SENT",
// "HALCYTE_SHARED_HOST_PRIMARY_CLOSE_SENT" and
// "HALCYTE_SHARED_HOST_LAST_CLOSE_SENT". Any failure, the run's end among
// them, prints "HALCYTE_SHARED_HOST_INPUT_FAILED " and its description and
// ends the check with that error, which fails the run.

#include <chrono>
#include <string_view>

#include "halcyte/gpu-commands/shared_window_check_context.h"

class QWidget;

namespace halcyte {

struct SharedInputCheck {
  // What the guest prints when its fixture is ready; its JSON goes on.
  static constexpr std::string_view prepareMarker = "HALCYTE_SHARED_LIFECYCLE_PASS {\"phase\": \"prepare\"";
  static constexpr const char* failedHead = "HALCYTE_SHARED_HOST_INPUT_FAILED ";
  static constexpr auto startDelay = std::chrono::seconds(25);
  static constexpr auto stepPause = std::chrono::seconds(2);
  static constexpr auto lifecycleDelay = std::chrono::seconds(10);
  static constexpr auto newTabPause = std::chrono::seconds(10);
  static constexpr auto closePause = std::chrono::seconds(15);
  // Pixels of the wheel event, upwards.
  static constexpr int scrollPixels = -240;
  // Where the click lands in the target's visible rectangle, in points.
  static constexpr double clickRight = 100, clickDown = 45;

  struct Settings {
    bool composition = false;  // commit "日本" and "中文" into the composition views
    bool lifecycle = false;    // new tab, then close both windows
  };

  static Task<void> run(SharedWindowCheckContext context, Settings settings);

  // The first view, depth first from `root` itself, that is the window's
  // CJK composition view and takes input-method events; none: none.
  static QWidget* findCompositionClient(QWidget* root);
};

}  // namespace halcyte
