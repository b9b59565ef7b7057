// The session window's self-checks offscreen, over a fake tab agent and its
// history on a manual clock: the click check's verdict lines, the tab drag's
// tear, cancel and draft paths, the detached-tab test, the history line, and
// the not-ready errors.

#include <gtest/gtest.h>

#include <QApplication>
#include <QToolBar>
#include <QLineEdit>

#include "halcyte/chrome/views/halcyte_address_field.h"
#include "halcyte/chrome/views/native_tab_bar_chrome.h"
#include "halcyte/session/native_chrome_test_support.h"

namespace halcyte {
namespace {

using namespace std::chrono_literals;
using testing::tab;

template <class T>
struct Outcome {
  std::optional<T> value;
  std::exception_ptr error;
  bool done = false;
};

// Runs a check while the Qt loop delivers its events and the manual clock
// moves on 50 ms a turn.
template <class T>
Outcome<T> run(testing::ChromeSessionFixture& f, Task<T> task) {
  Outcome<T> outcome;
  spawn(std::move(task), [&](std::optional<T> value, std::exception_ptr error) {
    outcome.value = std::move(value);
    outcome.error = error;
    outcome.done = true;
  });
  for (int turn = 0; turn < 1000 && !outcome.done; ++turn) {
    QApplication::processEvents();
    f.executor.advance(50ms);
  }
  return outcome;
}

// The error a check threw: its domain, code and description.
std::string errorOf(std::exception_ptr error) {
  if (!error) return "none";
  try {
    std::rethrow_exception(error);
  } catch (const SharedWindowError& e) {
    return e.errorDomain() + " " + std::to_string(e.code()) + (e.hasDescription() ? ": " + e.description() : "");
  } catch (...) {
    return "other";
  }
}

struct Window {
  testing::ChromeSessionFixture& f;
  std::shared_ptr<BrowserSessionWindow> session;
  NativeTabBarModel& model;
  testing::FakeChromeTabBridge& bridge;
  std::vector<std::string> detached;  // tabs handed to onDetach

  explicit Window(testing::ChromeSessionFixture& fixture, std::vector<TabInfo> tabs = {tab("a", true), tab("b")})
      : f(fixture), session(fixture.make()), model(*session->nativeTabBar()), bridge(*fixture.bridges.back()) {
    testing::ChromeSessionFixture::showActive(*session);
    bridge.reportTabs(tabs);
    model.setLiquidTabsEnabled(true);
    model.setOnDetach([this](const std::string& id, NativeTabBarModel::ScreenPoint) { detached.push_back(id); });
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
  }
  ~Window() { session->window()->hide(); }

  HalcyteAddressField* field() const {
    for (auto* edit : session->nativeChrome()->chrome().toolbar().findChildren<QLineEdit*>())
      if (auto* field = dynamic_cast<HalcyteAddressField*>(edit)) return field;
    return nullptr;
  }
  QWidget* focus() const { return session->window()->focusWidget(); }
};

TEST(SessionSelfChecks, TheClickCheckWritesItsVerdictAndLeavesTheDisplayFocused) {
  struct Row {
    const char* name;
    bool armedFirst;  // a pill armed before the check: the first click already edits
    std::string verdict;
  };
  const Row rows[] = {
      {"the chrome's rules hold", false, "HALCYTE_LIQUID_CLICK_PASS"},
      {"the first click edits", true,
       "HALCYTE_LIQUID_CLICK_FAIL one=true two=false selectedAll=false disarmed=false three=true"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testing::ChromeSessionFixture f;
    Window w(f);
    if (row.armedFirst) w.model.setArmedTabID("a");
    auto outcome = run(f, w.session->checkLiquidClicks("b"));
    ASSERT_TRUE(outcome.done);
    EXPECT_EQ(errorOf(outcome.error), "none");
    // A failed expectation is no error, but the verdict the caller gets.
    EXPECT_EQ(outcome.value, !row.armedFirst);
    ASSERT_EQ(f.lines.size(), 6u);
    EXPECT_EQ(f.lines[0], std::string("[Liquid click] field=HalcyteAddressField hit=HalcyteAddressField "
                                      "editingBefore=false armed=") +
                              (row.armedFirst ? "a" : "nil"));
    if (!row.armedFirst) {
      EXPECT_EQ(f.lines[1], "[Liquid click] after one click: editing=false armed=a");
      EXPECT_EQ(f.lines[2], "[Liquid click] after second click: editing=true selectedAll=true");
      EXPECT_EQ(f.lines[3], "[Liquid click] after leaving: editing=false armed=nil editor=false");
      EXPECT_EQ(f.lines[4], "[Liquid click] after leaving and one more click: disarmed=true editing=false");
    }
    EXPECT_EQ(f.lines[5], row.verdict);
    // Pass or fail: the display has the keyboard and no pill is armed.
    EXPECT_EQ(w.focus(), static_cast<QWidget*>(w.session->precisionView()));
    EXPECT_FALSE(w.model.armedTabID());
  }
}

TEST(SessionSelfChecks, ChecksThatFindNoReadyChromeThrowAfterFifteenSeconds) {
  struct Row {
    const char* name;
    std::vector<TabInfo> tabs;
    std::string error;
  };
  const Row rows[] = {
      {"a single tab", {tab("a", true)}, "HalcyteLiquidTabs 4: Click fixture not ready: active=a"},
      {"no tab", {}, "HalcyteLiquidTabs 4: Click fixture not ready: active=nil"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testing::ChromeSessionFixture f;
    Window w(f, row.tabs);
    auto start = f.executor.now();
    auto outcome = run(f, w.session->checkLiquidClicks("b"));
    EXPECT_EQ(errorOf(outcome.error), row.error);
    EXPECT_GE(f.executor.now() - start, 15s);
    EXPECT_TRUE(f.lines.empty());
  }

  testing::ChromeSessionFixture f;
  Window w(f);
  auto drag = run(f, w.session->checkLiquidTabDrag("missing", false, std::nullopt));
  EXPECT_EQ(errorOf(drag.error), "HalcyteLiquidTabs 1: Liquid tab fixture did not become ready");
  w.bridge.suggestions.clear();
  auto history = run(f, w.session->checkNativeHistoryCompletion("exa"));
  EXPECT_EQ(errorOf(history.error), "HistoryCompletion 2");
  w.model.setFetchHistorySuggestions(nullptr);
  auto unwired = run(f, w.session->checkNativeHistoryCompletion("exa"));
  EXPECT_EQ(errorOf(unwired.error), "HistoryCompletion 1");
}

TEST(SessionSelfChecks, TheTabDragTearsCancelsOrKeepsTheDraft) {
  struct Row {
    const char* name;
    std::string title;
    bool cancel;
    std::optional<std::string> draft;
    std::vector<std::string> detached;
  };
  const Row rows[] = {
      {"an inactive tab torn off", "b", false, std::nullopt, {"b"}},
      {"the active tab torn off from its address", "a", false, std::nullopt, {"a"}},
      {"Escape cancels", "b", true, std::nullopt, {}},
      {"a draft for an inactive tab", "b", true, "typed.example", {}},
      {"a draft for the active tab", "a", true, "typed.example", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testing::ChromeSessionFixture f;
    Window w(f);
    auto outcome = run(f, w.session->checkLiquidTabDrag(row.title, row.cancel, row.draft));
    ASSERT_TRUE(outcome.done);
    EXPECT_EQ(errorOf(outcome.error), "none");
    EXPECT_EQ(outcome.value, row.title);
    ASSERT_FALSE(f.lines.empty());
    EXPECT_EQ(f.lines[0], "[Liquid check] enabled=true tabs=[\"a\", \"b\"]");
    EXPECT_EQ(w.detached, row.detached);
    if (row.draft) {
      EXPECT_EQ(w.model.addressDraft(row.title), row.draft);
    }
  }

}

TEST(SessionSelfChecks, TheHistoryCheckWritesTheFieldsCompletion) {
  struct Row {
    const char* name;
    std::string prefix;
    std::string line;
    std::string result;  // the returned text, or the error
  };
  const Row rows[] = {
      {"a completed prefix", "exa", "HALCYTE_HISTORY_FIELD_RESULT editing=true text=example.com/page selection={3, 13}",
       "example.com/page"},
      // One character asks for no completion: the caret ends the text.
      {"a single character", "e", "HALCYTE_HISTORY_FIELD_RESULT editing=true text=e selection={1, 0}",
       "HistoryCompletion 4"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testing::ChromeSessionFixture f;
    Window w(f);
    w.bridge.suggestions = {{"Example", "https://example.com/page"}};
    auto outcome = run(f, w.session->checkNativeHistoryCompletion(row.prefix));
    ASSERT_TRUE(outcome.done);
    ASSERT_EQ(f.lines.size(), 1u);
    EXPECT_EQ(f.lines[0], row.line);
    EXPECT_EQ(outcome.value ? *outcome.value : errorOf(outcome.error), row.result);
  }
}

TEST(SessionSelfChecks, ADetachedTabCountsOnlyInAnotherWindowOfTheSameVMThatShowsFrames) {
  testing::ChromeSessionFixture f;
  Window source(f);
  // The same window, both without a shared window id.
  EXPECT_FALSE(source.session->hasDetachedTab("b", *source.session));

  auto child = f.make(std::nullopt, source.session, 2);
  source.bridge.children.back()->reportTabs({tab("b", true)});
  // The source still lists the tab.
  EXPECT_FALSE(child->hasDetachedTab("b", *source.session));
  source.bridge.reportTabs({tab("a", true)});
  // Listed only here now, but the window has put no frame on screen.
  EXPECT_EQ(child->graphicsPresentedFrameCount(), 0);
  EXPECT_FALSE(child->hasDetachedTab("b", *source.session));
  // A window of another VM.
  Window other(f, {tab("b", true)});
  EXPECT_FALSE(other.session->hasDetachedTab("b", *source.session));
}

}  // namespace
}  // namespace halcyte
