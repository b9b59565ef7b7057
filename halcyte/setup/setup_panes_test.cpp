// The setup panes over the values they are handed: the progress pane's
// percentage, bar, spinner and details, the details box's steps and console,
// the error pane's message box and copied text, Return and Enter on both
// action buttons, and the symbols they draw.

#include <gtest/gtest.h>

#include <QApplication>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QElapsedTimer>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>
#include <limits>

#include "halcyte/setup/details_box.h"
#include "halcyte/setup/error_pane.h"
#include "halcyte/setup/pane_header.h"
#include "halcyte/setup/progress_pane.h"
#include "halcyte/setup/setup_rail.h"
#include "halcyte/setup/setup_test_support.h"
#include "halcyte/setup/transition.h"
#include "halcyte/setup/welcome_pane.h"
#include "halcyte/setup/widget_golden_test_support.h"
#include "halcyte/window-kit/activity_indicators.h"
#include "halcyte/window-kit/brand_clock.h"
#include "halcyte/window-kit/brand_progress_bar.h"
#include "halcyte/window-kit/symbols.h"

namespace halcyte {
namespace {

using Reason = AppState::InstallReason;

// The attribute must be set before show(): the widget then counts as visible and is laid out, but
// no window appears on screen. Handling the pending events lets layout and show events arrive
// before a test reads sizes or visibility.
void show(QWidget& widget, QSize size = {504, 460}) {
  widget.setAttribute(Qt::WA_DontShowOnScreen);
  widget.resize(size);
  widget.show();
  QApplication::processEvents();
}

// Numbers the steps from 1 and marks the first `done` of them as finished: steps(6, 4) gives Step
// 1 to Step 6 with 5 and 6 still open.
std::vector<AppState::InitStep> steps(int count, int done) {
  std::vector<AppState::InitStep> result;
  for (int i = 1; i <= count; ++i) result.push_back({UUID::random(), "Step " + std::to_string(i), i <= done});
  return result;
}

// Launching hides a progress value that is there: 1.0 then gives no percentage, an empty bar value
// and the spinner. NaN gives no percentage either, but it is still handed to the bar and shows no
// spinner.
TEST(ProgressPane, PercentageBarAndSpinnerByProgress) {
  testing::RecordingClipboard clipboard;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::optional<double> progress;
    bool launching;
    QString percentage;
    std::optional<double> bar;
    bool spinner;
    QString title;
  } cases[] = {
      {0.426, false, "42%", 0.426, false, "Setting up Halcyte"},
      {1.0, false, "100%", 1.0, false, "Setting up Halcyte"},
      {std::nullopt, false, "", std::nullopt, true, "Setting up Halcyte"},
      {1.0, true, "", std::nullopt, true, "Almost there"},
      {nan, false, "", nan, false, "Setting up Halcyte"},
  };
  for (const auto& c : cases) {
    ProgressPane pane({Reason::firstRun, "Downloading image", c.progress, c.launching, {}, ""}, clipboard);
    show(pane);
    SCOPED_TRACE(c.progress.value_or(-1));
    EXPECT_EQ(pane.percentageText(), c.percentage);
    // Only the presence of a value is compared, because NaN is not equal to itself and that row
    // could never match.
    EXPECT_EQ(pane.bar()->value().has_value(), c.bar.has_value());
    EXPECT_EQ(pane.spinner()->isVisible(), c.spinner);
    EXPECT_EQ(pane.header()->title(), c.title);
    EXPECT_EQ(pane.header()->eyebrow(), "FIRST-TIME SETUP");
    EXPECT_EQ(pane.statusText(), "Downloading image");
  }
}

TEST(ProgressPane, TheDetailsToggleOpensTheLastFourStepsAndTheConsole) {
  testing::RecordingClipboard clipboard;
  ProgressPane::Values values{Reason::refresh, "Installing", 0.5, false, {}, ""};
  ProgressPane pane(values, clipboard);
  show(pane);
  EXPECT_FALSE(pane.detailsToggle()->isEnabled()) << "nothing to show";
  EXPECT_EQ(pane.header()->eyebrow(), "UPDATING");

  values.steps = steps(6, 4);
  pane.setValues(values);
  ASSERT_TRUE(pane.detailsToggle()->isEnabled());
  pane.detailsToggle()->click();
  QApplication::processEvents();
  ASSERT_TRUE(pane.showsDetails());
  // This pointer is used again after the next setValues(), so the pane has to update its open
  // details box in place rather than build a new one.
  auto* details = pane.details();
  ASSERT_NE(details, nullptr);
  EXPECT_EQ(details->shownSteps(), (std::vector<std::pair<QString, bool>>{
                                       {"Step 3", true}, {"Step 4", true}, {"Step 5", false}, {"Step 6", false}}));
  EXPECT_FALSE(details->consoleBox()->isVisible()) << "no console output yet";
  EXPECT_EQ(pane.detailsToggle()->text(), "Hide Details");

  // A step that becomes done trades its spinner for the check.
  values.steps[4].done = true;
  // steps[4] is Step 5, which stands at index 2 of the four visible rows, Step 3 to Step 6.
  pane.setValues(values);
  EXPECT_EQ(details->shownSteps()[2], (std::pair<QString, bool>{"Step 5", true}));
  int spinners = 0;
  // Only Step 6 is still open, so one spinner may remain. No events run between setValues() and
  // this count, so a replaced spinner that was merely waiting for deletion as a child would be
  // counted too.
  for (auto* child : details->findChildren<QWidget*>()) spinners += dynamic_cast<MiniSpinner*>(child) != nullptr;
  EXPECT_EQ(spinners, 1);

  pane.detailsToggle()->click();
  EXPECT_FALSE(pane.showsDetails());
  EXPECT_EQ(pane.detailsToggle()->text(), "Show Details");
}

// easeInOut must never fall back and must pass through the middle at 0.5. The spring goes past 1
// by less than 0.01 and, from its settle time on, stays within 0.001 of 1.
TEST(Transitions, CurvesStartAtZeroEndAtOneAndTheSpringBarelyOvershoots) {
  EXPECT_DOUBLE_EQ(Transitions::easeInOut(0), 0);
  EXPECT_NEAR(Transitions::easeInOut(0.5), 0.5, 1e-6);
  EXPECT_NEAR(Transitions::easeInOut(1), 1, 1e-6);
  EXPECT_LT(Transitions::easeInOut(0.2), 0.2) << "slow in";
  EXPECT_GT(Transitions::easeInOut(0.8), 0.8) << "slow out";
  double previous = 0, peak = 0;
  for (double t = 0; t <= 1; t += 0.01) {
    double value = Transitions::easeInOut(t);
    // The small tolerance lets rounding in the curve pass without hiding a real step backwards.
    EXPECT_GE(value, previous - 1e-9) << t;
    previous = value;
    peak = std::max(peak, Transitions::spring(t));
  }
  EXPECT_EQ(Transitions::spring(0), 0);
  EXPECT_GT(peak, 1);
  EXPECT_LT(peak, 1.01);
  double settled = Transitions::springSettleTime();
  EXPECT_GT(settled, 0.5);
  EXPECT_LT(settled, 1);
  for (double t = settled; t < settled + 2; t += 0.05) EXPECT_NEAR(Transitions::spring(t), 1, 1e-3) << t;
}

// The brand clock stands still while pinned; each step re-pins it and lets a frame run.
struct SteppedClock {
  // The pinned time in seconds, kept here so that advance() can add to it.
  double now = 788918400;
  SteppedClock() { BrandClock::pin(now); }
  // Releases the pin at the end of the scope, also when an ASSERT leaves the test early, so that
  // later tests in the process don't run on a stopped clock.
  ~SteppedClock() { BrandClock::pin(std::nullopt); }
  // Moves the pinned time, then handles events for 40 ms of real time so that animation ticks can
  // read the new value. The wait uses QElapsedTimer because the pinned clock would never reach its
  // end. advance(0) runs frames without moving time, which shows an animation at its start.
  void advance(double seconds) {
    BrandClock::pin(now += seconds);
    QElapsedTimer frame;
    frame.start();
    while (frame.elapsed() < 40) QApplication::processEvents(QEventLoop::AllEvents, 5);
  }
};

TEST(Transitions, RailRowsAndTheDetailsMoveOverTheirTimeAndEndInTheirNewState) {
  // Declared before the widgets, so it is destroyed after them and the clock stays pinned for as
  // long as they exist.
  SteppedClock clock;
  using State = SetupModel::StepState;
  SetupRail rail;
  show(rail, {216, 460});
  rail.setSteps({{"Download", State::current}, {"Personalize", State::upcoming}});
  EXPECT_NEAR(rail.labelOpacity(1), 0.55, 0.001) << "new rows start in their state";

  // Row 1 turns from upcoming to current, so its label goes from opacity 0.55 to 1. It is on its
  // way after 0.15 seconds and there after 0.35.
  rail.setSteps({{"Download", State::done}, {"Personalize", State::current}});
  clock.advance(0);
  EXPECT_NEAR(rail.labelOpacity(1), 0.55, 0.01);
  clock.advance(0.15);
  EXPECT_GT(rail.labelOpacity(1), 0.6);
  EXPECT_LT(rail.labelOpacity(1), 0.95);
  clock.advance(0.2);
  EXPECT_NEAR(rail.labelOpacity(1), 1, 0.001);

  testing::RecordingClipboard clipboard;
  ProgressPane pane({Reason::firstRun, "Installing", 0.5, false, steps(3, 1), "log\n"}, clipboard);
  show(pane);
  pane.detailsToggle()->click();
  clock.advance(0);
  EXPECT_TRUE(pane.showsDetails());
  EXPECT_NEAR(pane.revealed(), 0, 0.01);
  EXPECT_NEAR(pane.chevronAngle(), 0, 1);
  ASSERT_NE(pane.details(), nullptr);
  EXPECT_TRUE(pane.details()->isVisible()) << "the space is taken at once";
  clock.advance(0.1);
  EXPECT_GT(pane.revealed(), 0.2);
  EXPECT_LT(pane.revealed(), 1);
  // One second is longer than the settle time, which the curve test holds below 1. The checks that
  // follow need the exact end values, not values close to them.
  clock.advance(1);
  EXPECT_DOUBLE_EQ(pane.revealed(), 1);
  EXPECT_DOUBLE_EQ(pane.chevronAngle(), 90);

  pane.detailsToggle()->click();
  clock.advance(0.1);
  // showsDetails() gives the state asked for and changes with the click, while the box itself
  // stays visible until the closing movement has ended.
  EXPECT_FALSE(pane.showsDetails());
  EXPECT_TRUE(pane.details()->isVisible()) << "still leaving";
  clock.advance(1);
  EXPECT_DOUBLE_EQ(pane.revealed(), 0);
  EXPECT_FALSE(pane.details()->isVisible());
  EXPECT_DOUBLE_EQ(pane.chevronAngle(), 0);
}

TEST(DetailsBox, ShowsWhatItHasKeepsTheNewestOutputInViewAndCopiesTheConsole) {
  testing::RecordingClipboard clipboard;
  DetailsBox onlyConsole({}, "one\n", clipboard);
  show(onlyConsole, {432, 200});
  EXPECT_TRUE(onlyConsole.shownSteps().empty());
  EXPECT_TRUE(onlyConsole.consoleBox()->isVisible());

  std::string log;
  for (int i = 0; i < 40; ++i) log += "[browser-postinstall] line " + std::to_string(i) + "\n";
  onlyConsole.setValues({}, log);
  QApplication::processEvents();
  auto* bar = onlyConsole.console()->verticalScrollBar();
  // Without this check the next one would also pass for a console with nothing to scroll, where
  // value and maximum are both 0.
  EXPECT_GT(bar->maximum(), 0);
  EXPECT_EQ(bar->value(), bar->maximum());

  onlyConsole.copyButton()->click();
  // The whole log is copied as it was set, including its last line feed, not just the part in
  // view.
  EXPECT_EQ(clipboard.copied, std::vector<std::string>{log});
  EXPECT_EQ(onlyConsole.copyButton()->toolTip(), "Copy the console output");

  DetailsBox onlySteps(steps(2, 1), "", clipboard);
  show(onlySteps, {432, 200});
  EXPECT_EQ(onlySteps.shownSteps().size(), 2u);
  EXPECT_FALSE(onlySteps.consoleBox()->isVisible());
}

TEST(ErrorPane, CopiesTheMessageWithTheConsoleAndFitsTheMessageBox) {
  testing::RecordingClipboard clipboard;
  int retries = 0;
  ErrorPane pane("Download failed.", "", [&] { ++retries; }, clipboard);
  show(pane);
  EXPECT_EQ(pane.header()->eyebrow(), "SETUP STOPPED");
  EXPECT_EQ(pane.messageView()->toPlainText(), "Download failed.");
  int shortHeight = pane.messageView()->height();
  EXPECT_LT(shortHeight, 60);

  pane.copyButton()->click();
  pane.setValues("Download failed.", "log\n");
  pane.copyButton()->click();
  // The clipboard keeps each copy in order. The first was taken without console text and is the
  // message alone; the second shows that setValues() also changes what the button copies.
  EXPECT_EQ(clipboard.copied, (std::vector<std::string>{"Download failed.", "Download failed.\n\nlog\n"}));

  std::string longMessage;
  for (int i = 0; i < 30; ++i) longMessage += "error line " + std::to_string(i) + "\n";
  pane.setValues(longMessage, "");
  // Thirty lines would need more room than the box may take, so its height stops at the maximum.
  EXPECT_EQ(pane.messageView()->height(), ErrorPane::maxMessageHeight);
  // Neither copying nor setting new values may start a retry.
  EXPECT_EQ(retries, 0);
}

// Return and the keypad's Enter press the pane's button as the desktop
// delivers them to the active window: with nothing focused (as after a pane
// switch), with the focus on another control, and on the button itself,
// once each time.
TEST(SetupPanes, ReturnAndEnterPressThePanesButtonWhereverTheFocusIs) {
  testing::RecordingClipboard clipboard;
  // The counter and the clipboard are declared before the windows, so they outlive the panes that
  // refer to them.
  int presses = 0;
  // Each pane inside a window of its own, as the setup window holds it.
  QWidget welcomeWindow, errorWindow;
  // The panes are created with new and belong to their windows, which delete them as child
  // widgets.
  auto* welcome = new WelcomePane([&] { ++presses; }, &welcomeWindow);
  auto* error = new ErrorPane("Download failed.", "log\n", [&] { ++presses; }, clipboard, &errorWindow);
  struct Case {
    const char* name;
    QWidget* window;
    std::vector<QWidget*> focus;  // none: nothing has the focus
  } cases[] = {
      {"welcome", &welcomeWindow, {nullptr, welcome->startButton()}},
      {"error", &errorWindow, {nullptr, error->copyButton(), error->messageView(), error->retryButton()}},
  };
  for (const auto& c : cases) {
    c.window->resize(504, 460);
    c.window->show();
    c.window->activateWindow();
    // A widget gets the keyboard focus only in an active window, so the case can't go on without
    // it. That is also why these windows are really shown, unlike those of show().
    ASSERT_TRUE(QTest::qWaitForWindowActive(c.window)) << c.name;
    for (QWidget* focus : c.focus) {
      if (focus) {
        focus->setFocus();
      } else if (QWidget* focused = QApplication::focusWidget()) {
        // Activating the window or the previous round may have left a control focused.
        focused->clearFocus();
      }
      ASSERT_EQ(QApplication::focusWidget(), focus) << c.name;
      presses = 0;
      // The keys go to the window handle, not to a widget, so Qt chooses the receiver by focus and
      // shortcuts as it does for real input.
      QTest::keyClick(c.window->windowHandle(), Qt::Key_Return);
      QTest::keyClick(c.window->windowHandle(), Qt::Key_Enter, Qt::KeypadModifier);
      // One press for each of the two keys. A key handled by both the window and the focused
      // button would give more.
      EXPECT_EQ(presses, 2) << c.name << ", focus on " << (focus ? focus->metaObject()->className() : "nothing");
    }
    c.window->hide();
  }
  EXPECT_TRUE(clipboard.copied.empty()) << "Return never presses Copy Details";
}

// At size 16 and scale 2 the image is 32 by 32 pixels. Only fully opaque pixels are compared with
// the tint, because the blended edge pixels can lose exact colour values to rounding.
TEST(Symbols, EveryNameOfTheSetupWindowDrawsInItsTint) {
  for (const char* name : {"bolt.fill", "checkmark", "checkmark.circle.fill", "chevron.right", "doc.on.doc",
                           "exclamationmark", "shield.lefthalf.filled", "sparkles", "square.stack.3d.up.fill"}) {
    ASSERT_TRUE(Symbols::has(name)) << name;
    QImage image = Symbols::pixmap(name, QColor(10, 200, 30), 16, 2).toImage().convertToFormat(QImage::Format_ARGB32);
    EXPECT_EQ(image.size(), QSize(32, 32)) << name;
    int opaque = 0;
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) {
        QColor pixel = image.pixelColor(x, y);
        if (pixel.alpha() == 255) {
          ++opaque;
          EXPECT_EQ(pixel.rgb(), QColor(10, 200, 30).rgb()) << name;
        }
      }
    }
    // Keeps an empty image from passing, since the loop would then have compared nothing.
    EXPECT_GT(opaque, 10) << name;
  }
  EXPECT_FALSE(Symbols::has("no.such.symbol"));
  EXPECT_TRUE(Symbols::pixmap("no.such.symbol", Qt::red, 16, 1).isNull());
}

// The open details: steps with their markers and the console box with its copy button.
using ProgressPaneGolden = WidgetGoldenTest;

// Runs once for each scheme. Of the five steps the box lists Step 2 to Step 5, two done and two
// open, so both markers are in the picture.
TEST_P(ProgressPaneGolden, WithItsDetailsOpen) {
  testing::RecordingClipboard clipboard;
  std::string log;
  for (int i = 0; i < 12; ++i) log += "[browser-postinstall] personalising step " + std::to_string(i) + "\n";
  ProgressPane pane({Reason::firstRun, "Personalizing (keyboard, language, fonts)\u2026", 0.86, false, steps(5, 3), log},
                    clipboard);
  pane.detailsToggle()->click();
  EXPECT_TRUE(matchesGolden(pane, "progress-pane-details", QSize(504, 460)));
}

// The last argument names each run by its scheme, so a failure reads "dark" or "light" instead of
// an index.
INSTANTIATE_TEST_SUITE_P(Schemes, ProgressPaneGolden, ::testing::Values(Brand::Scheme::light, Brand::Scheme::dark),
                         [](const auto& info) { return info.param == Brand::Scheme::dark ? "dark" : "light"; });

}  // namespace
}  // namespace halcyte
