/*
 * Checks the address completion rules as plain functions, then the active tab's pill as a real
 * widget over a real model on a manually advanced clock. ActivePillTest replaces the model's
 * history fetch with a coroutine that records its query and waits until the test answers it, so
 * debouncing and late replies can be stepped through by hand. Time passes only through
 * executor.advance(), and settle() runs queued executor work, Qt events and layout before the
 * checks that depend on them. The closing tests exercise the favicon view and the media dot
 * without the fixture.
 */
#include "halcyte/chrome/views/active_tab_pill.h"

#include <QApplication>
#include <QInputMethodEvent>
#include <QSvgRenderer>
#include <QtTest/QTest>

#include "Platform/core/log.h"
#include "Platform/core/task.h"
#include "halcyte/chrome/views/chrome_view_test_support.h"
#include "halcyte/chrome/views/halcyte_address_field.h"
#include "halcyte/chrome/views/inline_completion.h"
#include "halcyte/chrome/views/pill_indicators.h"
#include "halcyte/chrome/views/symbol_button.h"
#include "halcyte/chrome/views/tab_loading_bar.h"

namespace halcyte::testing {
namespace {

using namespace std::chrono_literals;

TEST(InlineCompletion, CandidatesCaseAndSelections) {
  const std::vector<QString> history = {"https://www.example.com/"};
  struct Case {
    QString typed;
    std::vector<QString> urls;
    // Completed text, selection start and selection length. The start equals the typed length, so
    // the next key replaces just the suggested rest.
    std::optional<InlineCompletion> expected;
  };
  const std::vector<Case> cases = {
      {"ex", history, InlineCompletion{"example.com/", 2, 10}},     // the form without "www."
      {"www.ex", history, InlineCompletion{"www.example.com/", 6, 10}},
      {"https://www.e", history, InlineCompletion{"https://www.example.com/", 13, 11}},
      {"EXa", history, InlineCompletion{"EXample.com/", 3, 9}},     // typed case kept
      {"example.com/", {"https://example.com/", "https://example.com/docs"}, InlineCompletion{"example.com/docs", 12, 4}},
      {"zz", history, std::nullopt},
      {"ex", {"HTTPS://example.com/"}, std::nullopt},  // only lower-case schemes are stripped
      {"ex", {}, std::nullopt},
      // UTF-16 units: a character outside the BMP counts two.
      {"\U0001F600a", {"http://\U0001F600abc"}, InlineCompletion{"\U0001F600abc", 3, 2}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(inlineCompletion(c.typed, c.urls), c.expected) << c.typed.toStdString();
  }
}

TEST(InlineCompletion, OnlyPlainTypingAtTheEndAsks) {
  struct Case {
    FieldEditState state;
    bool allowed;
  };
  // The first row alone is accepted: two characters, no flag set, and the position, 2, at the end
  // of the text. The others fail through a single character, a space, one of the three flags, or
  // position 1 within "ex".
  const std::vector<Case> cases = {
      {{"ex", false, false, 2, false}, true},
      {{"e", false, false, 1, false}, false},
      {{"e x", false, false, 3, false}, false},
      {{"ex", true, false, 2, false}, false},
      {{"ex", false, true, 2, false}, false},
      {{"ex", false, false, 1, false}, false},
      {{"ex", false, false, 2, true}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(completionAllowed(c.state), c.allowed) << c.state.text.toStdString();
}

class ActivePillTest : public ChromeFixture {
 protected:
  std::vector<std::string> queries;
  // Resume functions in the order of the fetches: replies[i] answers queries[i]. They stay in the
  // list after use, so an index keeps its meaning through a test.
  std::vector<std::function<void(std::vector<TabBridge::HistoryEntry>)>> replies;
  std::vector<std::string> navigations;

  void SetUp() override {
    // Suspends until the test calls the stored resume function, so an answer can arrive after the
    // text has changed or the edit has ended.
    model->setFetchHistorySuggestions([this](std::string query) -> Task<std::vector<TabBridge::HistoryEntry>> {
      queries.push_back(query);
      auto waiting = awaitCallback<std::vector<TabBridge::HistoryEntry>>(
          executor, [this](std::function<void(std::vector<TabBridge::HistoryEntry>)> resume) { replies.push_back(resume); });
      co_return co_await waiting;
    });
    model->setOnNavigate([this](const std::string& text) { navigations.push_back(text); });
    // Tab a has a scheme, a path and a query, so its short display value and its full URL differ
    // and the tests can tell which one the field shows.
    model->setTabs({makeTab("a", "A", "https://a.test/page?q=1", true), makeTab("b", "B", "https://b.test/")});
    show();
    window->activateWindow();
    settle();
  }
  // Looked up on each call, so it follows a change of the active tab. It needs an active tab whose
  // pill is an ActiveTabPill.
  ActiveTabPill& pill() { return *dynamic_cast<ActiveTabPill*>(bar().pill(model->activeTab()->id)); }
  HalcyteAddressField& field() { return pill().addressField(); }
  // Starts editing without a mouse press, so the arming step that tear-off adds to clicks plays no
  // part.
  void focusField() {
    field().setFocus(Qt::OtherFocusReason);
    QApplication::processEvents();
  }
  // Sends one key event per character, so "ex" is two separate edits for the completion logic.
  void type(const QString& text) {
    QTest::keyClicks(&field(), text);
    QApplication::processEvents();
  }
  // Answers the fetch with this index, counted from 0. at() throws if no such fetch was made, and
  // settle() lets the resumed coroutine deliver its result to the field.
  void reply(std::size_t index, std::vector<std::string> urls) {
    std::vector<TabBridge::HistoryEntry> entries;
    for (auto& url : urls) entries.push_back({"", url});
    replies.at(index)(entries);
    settle();
  }
};

TEST_F(ActivePillTest, EditingOffersTheFullURLAndEndsBackAtTheDisplayValue) {
  EXPECT_EQ(field().text(), "a.test/page?q=1");
  EXPECT_EQ(field().alignment() & Qt::AlignHCenter, Qt::AlignHCenter);
  focusField();
  EXPECT_TRUE(model->editingAddress());
  EXPECT_EQ(field().text(), "https://a.test/page?q=1");
  EXPECT_EQ(field().selectedText(), field().text());
  EXPECT_EQ(field().alignment() & Qt::AlignLeft, Qt::AlignLeft);
  // The whole URL is selected, so the first key replaces it and the draft does not get appended.
  type("draft");
  EXPECT_EQ(model->pendingAddress(), "draft");
  QTest::keyClick(&field(), Qt::Key_Escape);
  settle();
  EXPECT_FALSE(model->editingAddress());
  EXPECT_EQ(model->pendingAddress(), "a.test/page?q=1") << "Escape restores the tab's address";
  EXPECT_EQ(field().text(), "a.test/page?q=1");

  // Return submits what the field shows; the end of editing keeps it.
  focusField();
  type("b.test");
  QTest::keyClick(&field(), Qt::Key_Return);
  settle();
  EXPECT_EQ(navigations, std::vector<std::string>{"b.test"});
  EXPECT_FALSE(model->editingAddress());
  // No tab report has followed the navigation, so the model's tab still has its old URL and this
  // text can only be the submitted one.
  EXPECT_EQ(model->pendingAddress(), "b.test");
}

// A pending address that is not the tab's own survives focusing, and about:blank gives an empty
// field to type into.
TEST_F(ActivePillTest, ADraftOrANewTabKeepsItsText) {
  model->setPendingAddress("typed before");
  settle();
  focusField();
  EXPECT_EQ(field().text(), "typed before");
  QTest::keyClick(&field(), Qt::Key_Escape);
  // Replaces both tabs. field() looks up the pill again, so the checks below read the one for tab
  // n.
  model->setTabs({makeTab("n", "", "about:blank", true)});
  settle();
  focusField();
  EXPECT_EQ(field().text(), "");
}

TEST_F(ActivePillTest, CompletionDebouncesAndDropsStaleReplies) {
  focusField();
  type("ex");
  executor.advance(100ms);
  type("a");
  // Now 200 ms after "ex" but only 100 ms after "a". Had the second edit not restarted the 150 ms
  // wait, a query would have gone out by now.
  executor.advance(100ms);
  EXPECT_TRUE(queries.empty()) << "two keys under 0.15 s apart make one query";
  executor.advance(60ms);
  ASSERT_EQ(queries, std::vector<std::string>{"exa"});
  reply(0, {"https://www.example.com/"});
  EXPECT_EQ(field().text(), "example.com/");
  // Three characters were typed, so the 12 of "example.com/" leave 9 selected.
  EXPECT_EQ(field().selectionStart(), 3);
  EXPECT_EQ(field().selectedText(), "mple.com/");
  EXPECT_EQ(model->pendingAddress(), "example.com/");

  // Backspace removes the suggested rest and asks for nothing.
  QTest::keyClick(&field(), Qt::Key_Backspace);
  // Far longer than the debounce, so an unchanged count means nothing was scheduled, not that a
  // query is still waiting.
  executor.advance(1s);
  EXPECT_EQ(field().text(), "exa");
  EXPECT_EQ(queries.size(), 1u);

  // A reply for text no longer shown is dropped.
  type("m");
  executor.advance(200ms);
  ASSERT_EQ(queries.size(), 2u);
  type("p");
  // Answers the query for "exam" while the field shows "examp". The URL would complete the newer
  // text as well, so it is the mismatch with the query that rejects it.
  reply(1, {"https://example.com/"});
  EXPECT_EQ(field().text(), "examp");
  EXPECT_FALSE(field().hasSelectedText());

  // A reply after Escape is dropped too.
  executor.advance(200ms);
  ASSERT_EQ(queries.size(), 3u);
  QTest::keyClick(&field(), Qt::Key_Escape);
  settle();
  reply(2, {"https://example.com/"});
  EXPECT_EQ(model->pendingAddress(), "a.test/page?q=1");
}

TEST_F(ActivePillTest, PreeditAndSpacesNeverQuery) {
  focusField();
  // Text still being composed by an input method, which the line edit displays but does not count
  // as its text until it is committed.
  QInputMethodEvent preedit("ni", {});
  QApplication::sendEvent(&field(), &preedit);
  EXPECT_TRUE(field().hasMarkedText());
  type("x");
  executor.advance(1s);
  EXPECT_TRUE(queries.empty());
  QInputMethodEvent commit;
  commit.setCommitString("你好");
  QApplication::sendEvent(&field(), &commit);
  // Lets the next keys replace the committed text. "a" is then too short to ask, and the two texts
  // after it contain a space.
  field().selectAll();
  type("a b");
  executor.advance(1s);
  EXPECT_TRUE(queries.empty());
}

TEST_F(ActivePillTest, DebugLinesCarryLengthsNeverTypedText) {
  qputenv("HALCYTE_DEBUG", "1");
  LogCapture log;
  focusField();
  type("https://secret-token@bank.test/");
  executor.advance(200ms);
  reply(0, {"https://secret-token@bank.test/account"});
  // The environment belongs to the whole process, so the variable is removed before later tests
  // run.
  qunsetenv("HALCYTE_DEBUG");
  EXPECT_EQ(field().text(), "https://secret-token@bank.test/account");
  EXPECT_TRUE(log.contains("[HistoryCompletion] entry length="));
  EXPECT_TRUE(log.contains("[HistoryCompletion] schedule length=31"));
  // The host appears without the user information before the @, which is where this URL carries
  // its secret.
  EXPECT_TRUE(log.contains("completed=true host=bank.test"));
  EXPECT_FALSE(log.contains("secret-token")) << log.text();
}

TEST_F(ActivePillTest, WithTearOffTheFirstClickArmsAndTheSecondEdits) {
  int willFocus = 0;
  model->setOnWillFocusAddressField([&] { ++willFocus; });
  model->setLiquidTabsEnabled(true);
  settle();
  auto click = [&] {
    QPointF at = centre(field());
    // The press enters a nested event loop that ends with the gesture, so the release has to be
    // queued beforehand. It falls on the same point as the press, which makes a click and not a
    // drag.
    script(field(), {release(at)});  // for the tracking loop
    QTest::mousePress(&field(), Qt::LeftButton, {}, field().rect().center());
    settle();
  };
  click();
  EXPECT_EQ(model->armedTabID(), std::optional<std::string>("a"));
  EXPECT_FALSE(model->editingAddress());
  click();
  EXPECT_TRUE(field().hasFocus());
  EXPECT_EQ(field().selectedText(), field().text());
  // One call for two clicks: arming the pill does not announce a focus change.
  EXPECT_EQ(willFocus, 1);
  QTest::keyClick(&field(), Qt::Key_Escape);
  settle();
  EXPECT_EQ(model->armedTabID(), std::nullopt) << "the closed editor disarms";
  // With the pill disarmed, the sequence starts over, so this click arms again and does not edit.
  click();
  EXPECT_FALSE(field().hasFocus());
  EXPECT_EQ(model->armedTabID(), std::optional<std::string>("a"));
}

TEST_F(ActivePillTest, ControlsPassThePillsTabAndTheOutlineFollowsEditing) {
  std::vector<std::string> closed, reloaded;
  model->setOnClose([&](const std::string& id) { closed.push_back(id); });
  model->setOnReload([&](const std::string& id) { reloaded.push_back(id); });
  settle();
  ActiveTabPill& active = pill();
  active.closeDot().click();
  active.reloadButton().click();
  EXPECT_EQ(closed, std::vector<std::string>{"a"});
  EXPECT_EQ(reloaded, std::vector<std::string>{"a"});
  // The key names that follow depend on the desktop's notation, so only the fixed part is
  // compared.
  EXPECT_TRUE(active.reloadButton().toolTip().startsWith("Reload ("));
  EXPECT_TRUE(active.closeDot().toolTip().startsWith("Close tab ("));

  QImage idle = active.grab().toImage();
  focusField();
  QImage editing = active.grab().toImage();
  QColor accent = active.palette().color(QPalette::Highlight);
  // Compares the summed difference of the three channels, which leaves room for antialiasing:
  // differences of 10, 10 and 15 give 35 and still count as near.
  auto near = [](QColor a, QColor b) { return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue()) < 40; };
  // The middle of the top edge, where the outline runs straight, away from the capsule's round
  // ends.
  QPoint edge(active.width() / 2, 1);
  EXPECT_TRUE(near(editing.pixelColor(edge), accent));
  EXPECT_FALSE(near(idle.pixelColor(edge), accent));
}

TEST_F(ActivePillTest, TheLoadingBarRunsOnlyForTheNavigatingTab) {
  model->beginNavigating("b");
  settle();
  EXPECT_FALSE(pill().loadingBar().timeline().active());
  model->beginNavigating("a");
  settle();
  TabLoadingBar& loading = pill().loadingBar();
  EXPECT_TRUE(loading.timeline().active());
  EXPECT_TRUE(loading.isTicking());
  executor.advance(1s);
  EXPECT_FALSE(loading.isTicking()) << "resting at 85% repaints nothing";
  // The new URL for tab a ends its navigation. The timeline stops being active at once, but the
  // bar goes on ticking until it has faded out.
  model->setTabs({makeTab("a", "A", "https://a.test/next", true), makeTab("b", "B", "https://b.test/")});
  settle();
  EXPECT_FALSE(loading.timeline().active());
  EXPECT_TRUE(loading.isTicking());
  executor.advance(1s);
  EXPECT_EQ(loading.timeline().opacity(), 0);
  EXPECT_FALSE(loading.isTicking());
}

TEST(FaviconView, DecodesBitmapsWithinLimitsAndFallsBackToTheGlobe) {
  // A PNG header announcing 20000 × 20000 pixels: refused before any pixel is decoded.
  std::string huge = pngBytes({1, 1}, Qt::red);
  // Stores v with its highest byte first, as PNG does: 20000 is 0x4E20, written as 00 00 4E 20.
  auto putBE = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) huge[at + i] = static_cast<char>((v >> (24 - 8 * i)) & 0xff);
  };
  // A PNG has its width at byte 16 and its height at byte 20, after the 8-byte signature and the
  // length and type of the first chunk.
  putBE(16, 20000);
  putBE(20, 20000);
  std::string svg = R"(<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16"><rect width="16" height="16"/></svg>)";
  struct Case {
    const char* what;
    std::optional<std::string> bytes;
    bool globe;
  };
  // A missing favicon and an empty one are separate rows with the same result. The 30 bytes of the
  // truncated row still hold the header with the image size, but no pixel data.
  const std::vector<Case> cases = {
      {"png", pngBytes({16, 16}, Qt::blue), false},
      {"none", std::nullopt, true},
      {"garbage", std::string("not an image"), true},
      {"truncated", pngBytes({16, 16}, Qt::blue).substr(0, 30), true},
      {"huge", huge, true},
      {"svg", svg, true},
      {"empty", std::string(), true},
  };
  for (const auto& c : cases) {
    // A new view for each row, so a bitmap decoded earlier cannot hide a failed one.
    FaviconView view;
    view.setData(c.bytes);
    EXPECT_EQ(view.showsGlobe(), c.globe) << c.what;
  }
}

TEST(MediaIndicatorDot, ShowsOnlyWhileInUseWithItsTooltip) {
  struct Case {
    bool camera, microphone;
    bool shown;
    QString tooltip;
  };
  for (const auto& c : std::vector<Case>{{false, false, false, ""},
                                         {true, false, true, "This tab is using the camera"},
                                         {false, true, true, "This tab is using the microphone"},
                                         {true, true, true, "This tab is using the camera and microphone"}}) {
    // Declared before the dot so that it is destroyed after it; a parent deletes the children it
    // still has, and the dot lives on the stack. It is never shown, which is why visibility is
    // asked relative to it.
    QWidget parent;
    MediaIndicatorDot dot(&parent);
    dot.setState(c.camera, c.microphone);
    EXPECT_EQ(dot.isVisibleTo(&parent), c.shown);
    EXPECT_EQ(dot.toolTip(), c.tooltip);
  }
}

}  // namespace
}  // namespace halcyte::testing
