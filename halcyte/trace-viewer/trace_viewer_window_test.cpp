/*
 * Drives the viewer as a user would, with QTest clicks and keystrokes, and checks the widgets
 * together with the model behind them. The Viewer fixture passes a five-event recording through a
 * TraceStore, opens a window on the result and counts the host commands it receives. A fake
 * executor lets tests move time forward by hand, and a fake alert presenter supplies the answer to
 * a sheet. Tests of single controls and detail views build them without the window, and golden
 * tests compare rendered states in the light and dark schemes.
 */
#include "halcyte/trace-viewer/trace_viewer_window.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QSplitter>
#include <QTest>
#include <QToolButton>

#include "SandboxEngine/trace/trace_store.h"
#include "halcyte/trace-viewer/detail_pane.h"
#include "halcyte/trace-viewer/exchange_views.h"
#include "halcyte/trace-viewer/form_fields_view.h"
#include "halcyte/trace-viewer/navigation_view.h"
#include "halcyte/trace-viewer/timeline_table.h"
#include "halcyte/trace-viewer/timing_view.h"
#include "halcyte/trace-viewer/trace_controls.h"
#include "halcyte/trace-viewer/trace_palette.h"
#include "halcyte/window-kit/shot_look.h"
#include "testing/fake_alert_presenter.h"
#include "testing/fake_main_executor.h"
#include "testing/golden_image.h"

namespace halcyte {
namespace {

using namespace std::chrono_literals;

// A small session: two tabs, three hosts, a form login with a password, an
// error, a JSON body.
std::vector<TraceEvent> fixtureRecording() {
  std::vector<TraceEvent> events;
  // The returned reference points into the vector, and a later add() may move the elements. Each
  // event is therefore finished in its own block before the next is added. The offset is in
  // seconds from a fixed start time, which keeps the results repeatable.
  auto add = [&](std::string id, double offset, std::string method, std::string url) -> TraceEvent& {
    events.emplace_back(std::move(id), 1'780'000'000 + offset, std::move(method), std::move(url));
    return events.back();
  };
  {
    auto& e = add("home", 0, "NAVIGATE", "https://shop.example.com/");
    e.tabId = 5, e.navType = "typed", e.statusCode = 200, e.duration = 0.18, e.mimeType = "text/html";
  }
  {
    auto& e = add("cart", 0.4, "GET", "https://api.example.com/v1/cart?fresh=1");
    e.tabId = 5, e.statusCode = 200, e.duration = 0.07, e.mimeType = "application/json";
    e.responseHeaders = TraceEvent::Headers{{"content-type", "application/json"}, {"Cache-Control", "no-store"}};
    // The keys are not in alphabetical order here, which lets the response test show that the
    // viewer sorts them. The capital EUR serves the body search for "eur".
    e.responseBody = R"({"items":[{"sku":"A1","qty":2}],"currency":"EUR"})";
    e.documentUrl = "https://shop.example.com/";
  }
  {
    auto& e = add("pixel", 0.5, "GET", "https://pixel.example.net/p.gif");
    // This event has an error text and no status code, which makes it the single match for the
    // error chip.
    e.tabId = 5, e.errorText = "net::ERR_NAME_NOT_RESOLVED", e.duration = 0.01;
  }
  {
    auto& e = add("login", 2.9, "POST", "https://shop.example.com/account/login");
    e.tabId = 2, e.statusCode = 302, e.duration = 0.14;
    e.requestHeaders = TraceEvent::Headers{{"Content-Type", "application/x-www-form-urlencoded"}};
    e.postData = "user=Ada+Lovelace&password=h4shed";
    // The field held "hunter2" while the post data carries "h4shed", as when a page changes a
    // password before sending it. The two differ in length, 7 and 6 characters, so a test can tell
    // which one a mask stands for.
    e.formFields = std::vector<TraceEvent::FormFieldSnapshot>{{"user", "text", "Ada Lovelace"},
                                                              {"password", "password", "hunter2"}};
  }
  {
    auto& e = add("bare", 3.2, "GET", "https://shop.example.com/favicon.ico");
    // With no tab, headers, body or duration set, this event leads the detail views to their texts
    // for absent data.
    e.statusCode = 404;
  }
  return events;
}

// The window keeps references to the executor and the presenter. They are declared before it and
// so are destroyed after it. The host callbacks capture this, so a Viewer has to stay at the
// address where it was built.
struct Viewer {
  testing::FakeMainExecutor executor;
  testing::FakeAlertPresenter alerts;
  int clears = 0, exports = 0, databaseExports = 0, flows = 0;
  std::unique_ptr<TraceViewerWindow> window;

  // Fills a real store with the fixture and opens the viewer as the session window would.
  explicit Viewer(bool withCommands = true) {
    TraceStore store("viewer-test", true);
    for (const auto& event : fixtureRecording()) store.insert(event);
    TraceViewModel::Host host;
    // The query result is held by a shared pointer of its own, so the local store can go at the
    // end of the constructor while the window lives on.
    host.events = std::make_shared<const std::vector<TraceEvent>>(store.queryEvents(TraceFilter::all));
    host.sessionName = "Work";
    host.availableHostnames = store.distinctHostnames();
    // Without commands the four callbacks stay empty, which is how the window decides to disable
    // its buttons.
    if (withCommands) {
      host.onClear = [this] { ++clears; };
      host.onExport = [this] { ++exports; };
      host.onExportDB = [this] { ++databaseExports; };
      host.onShowFlowGraph = [this] { ++flows; };
    }
    window = std::make_unique<TraceViewerWindow>(std::move(host), executor, alerts);
    // The window goes through show() and its layout without appearing on a display. The
    // processEvents() below lets pending layout work finish, so that rows and buttons have their
    // geometry before a test clicks them.
    window->setAttribute(Qt::WA_DontShowOnScreen);
    window->show();
    QApplication::processEvents();
  }

  QString count() const { return window->countLabel()->text(); }
  // Clicks at mid-height, 700 pixels in from the row's left edge. visualRect() is in viewport
  // coordinates, so the click has to go to the viewport and not to the list itself.
  void clickRow(int row) {
    QListView* list = window->timeline()->listView();
    QRect rect = list->visualRect(list->model()->index(row, 0));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, QPoint(rect.left() + 700, rect.center().y()));
  }
  static QStringList menuItems(QToolButton* button) {
    // The window fills its menus in answer to this signal. Emitting it by hand gives the current
    // items without opening a popup.
    emit button->menu()->aboutToShow();
    QStringList items;
    for (QAction* action : button->menu()->actions()) items << (action->isSeparator() ? "-" : action->text());
    return items;
  }
  // The returned action lives only until the menu is filled again, so callers trigger it at once
  // and ask anew each time. The result is null when no item has the text.
  static QAction* menuItem(QToolButton* button, const QString& text) {
    emit button->menu()->aboutToShow();
    for (QAction* action : button->menu()->actions()) {
      if (action->text() == text) return action;
    }
    return nullptr;
  }
};

// Every label text under `widget`.
QStringList labelTexts(QWidget* widget) {
  QStringList texts;
  // The search goes through all levels and includes hidden labels, so the result tells what was
  // built and not what is in view.
  for (auto* label : widget->findChildren<QLabel*>()) texts << label->text();
  return texts;
}

// One window is used throughout. The tab, host and method parts each undo their filter, so their
// counts start from 5 / 5; from the error chip on the filters add up until Reset.
TEST(TraceViewerWindow, ToolbarFiltersAndResetsTheRecordingFromAStore) {
  Viewer viewer;
  auto& window = *viewer.window;
  EXPECT_EQ(window.windowTitle(), QString("Session Recording — Work"));
  EXPECT_EQ(window.size(), QSize(1200, 700));
  EXPECT_EQ(window.minimumSize(), QSize(800, 400));
  EXPECT_EQ(viewer.count(), "5 / 5");
  EXPECT_EQ(window.commandButton(TraceViewerWindow::Command::exportJSON)->toolTip(), "Export all events as JSON");

  // Tabs 5 and 2 of the recording, ascending.
  ASSERT_TRUE(window.tabMenuButton()->isVisibleTo(&window));
  EXPECT_EQ(window.tabMenuButton()->text(), "Tabs");
  EXPECT_EQ(Viewer::menuItems(window.tabMenuButton()), (QStringList{"All Tabs", "-", "Tab 2", "Tab 5"}));
  Viewer::menuItem(window.tabMenuButton(), "Tab 5")->trigger();
  EXPECT_EQ(window.tabMenuButton()->text(), "Tab 5");
  // home, cart and pixel are on tab 5; login is on tab 2 and bare has no tab.
  EXPECT_EQ(viewer.count(), "3 / 5");
  Viewer::menuItem(window.tabMenuButton(), "Tab 5")->trigger();  // again: cleared
  EXPECT_EQ(viewer.count(), "5 / 5");

  // Hosts as the store lists them; two ticked show "2".
  EXPECT_EQ(Viewer::menuItems(window.hostsMenuButton()),
            (QStringList{"api.example.com", "pixel.example.net", "shop.example.com", "-", "Clear Selection"}));
  Viewer::menuItem(window.hostsMenuButton(), "api.example.com")->trigger();
  Viewer::menuItem(window.hostsMenuButton(), "pixel.example.net")->trigger();
  EXPECT_EQ(window.hostsMenuButton()->text(), "2");
  // Ticked hosts widen the result: cart comes from one of them and pixel from the other.
  EXPECT_EQ(viewer.count(), "2 / 5");
  Viewer::menuItem(window.hostsMenuButton(), "Clear Selection")->trigger();
  EXPECT_EQ(window.hostsMenuButton()->text(), "Hosts");

  // Chips, the URL field and a time text that is not a number all show Reset.
  EXPECT_FALSE(window.resetButton()->isVisibleTo(&window));
  QTest::mouseClick(window.methodChip(MethodFilter::post), Qt::LeftButton);
  EXPECT_TRUE(window.methodChip(MethodFilter::post)->isActive());
  // login is the recording's only POST.
  EXPECT_EQ(viewer.count(), "1 / 5");
  QTest::mouseClick(window.methodChip(MethodFilter::post), Qt::LeftButton);
  QTest::mouseClick(window.statusChip(StatusFilter::error), Qt::LeftButton);
  EXPECT_EQ(viewer.count(), "1 / 5");
  QTest::keyClicks(window.urlField()->lineEdit(), "SHOP");
  // Filters of different kinds must all match. The error chip leaves only pixel, and its URL does
  // not contain the typed word.
  EXPECT_EQ(viewer.count(), "0 / 5");
  QTest::keyClicks(window.timeFromField(), "soon");
  EXPECT_TRUE(window.resetButton()->isVisibleTo(&window));

  QTest::mouseClick(window.resetButton(), Qt::LeftButton);
  EXPECT_FALSE(window.resetButton()->isVisibleTo(&window));
  // One click has to empty both the model and the fields, which are filled from it by refresh().
  EXPECT_EQ(window.urlField()->text(), "");
  EXPECT_EQ(window.timeFromField()->text(), "");
  EXPECT_FALSE(window.statusChip(StatusFilter::error)->isActive());
  EXPECT_EQ(viewer.count(), "5 / 5");

  // The body field: shown, typed into, hidden again clears the text.
  QTest::mouseClick(window.bodySearchToggle(), Qt::LeftButton);
  ASSERT_TRUE(window.bodyField()->isVisibleTo(&window));
  QTest::keyClicks(window.bodyField()->lineEdit(), "eur");
  // Only cart has such a body, and it spells the word in capitals, so the match ignores case.
  EXPECT_EQ(viewer.count(), "1 / 5");
  QTest::mouseClick(window.bodySearchToggle(), Qt::LeftButton);
  EXPECT_FALSE(window.bodyField()->isVisibleTo(&window));
  // Were the text kept, a filter the user can no longer see would go on narrowing the list.
  EXPECT_EQ(window.model().bodySearchText(), "");
  EXPECT_EQ(viewer.count(), "5 / 5");
}

// Follows one selection through a change of tab, another event, a filter that hides it and the
// close button.
TEST(TraceViewerWindow, SelectionOpensThePaneAndKeepsItsTab) {
  Viewer viewer;
  auto& window = *viewer.window;
  EXPECT_FALSE(window.detailPane()->isVisibleTo(&window));
  viewer.clickRow(1);
  EXPECT_EQ(window.model().selectedEventID(), "cart");
  ASSERT_TRUE(window.detailPane()->isVisibleTo(&window));
  // Each tab has a view class of its own, so the cast tells which tab is showing. Request is the
  // one a new window starts with.
  EXPECT_NE(dynamic_cast<RequestDetailView*>(window.detailPane()->tabView()), nullptr);

  QTest::mouseClick(window.detailPane()->tabButton(DetailTab::timing), Qt::LeftButton);
  EXPECT_NE(dynamic_cast<TimingDetailView*>(window.detailPane()->tabView()), nullptr);
  viewer.clickRow(3);
  EXPECT_EQ(window.model().selectedEventID(), "login");
  // Choosing another event builds on the tab already picked and does not go back to Request.
  EXPECT_NE(dynamic_cast<TimingDetailView*>(window.detailPane()->tabView()), nullptr);
  // login lies 2.9 seconds after home, the first event of the session.
  EXPECT_TRUE(labelTexts(window.detailPane()->tabView()).contains("+2.900s from session start"));

  // A filter that hides the selection keeps it and its pane.
  window.model().setSearchText("cart");
  EXPECT_TRUE(window.detailPane()->isVisibleTo(&window));
  // The list has no row to mark while the filter is on, although the model still holds the id.
  EXPECT_TRUE(window.timeline()->listView()->selectionModel()->selectedIndexes().isEmpty());
  window.model().setSearchText("");
  auto selected = window.timeline()->listView()->selectionModel()->selectedIndexes();
  ASSERT_EQ(selected.size(), 1);
  EXPECT_EQ(selected.front().row(), 3);  // the selection follows the id

  QTest::mouseClick(window.detailPane()->closeButton(), Qt::LeftButton);
  EXPECT_FALSE(window.model().selectedEventID());
  EXPECT_FALSE(window.detailPane()->isVisibleTo(&window));
  // Closing the pane drops the selection but not the tab, so the next event opens on Timing again.
  EXPECT_EQ(window.model().detailTab(), DetailTab::timing);
}

// At the hosts' sizes the pane opens beside the timeline's columns, with and
// without the list's scroll bar, and its tab titles stay whole; it keeps to
// its own bounds at every size.
TEST(TraceViewerWindow, PaneLeavesTheTimelineItsColumns) {
  struct Case {
    const char* name;
    QSize size;
    int events;
  };
  // The sizes are paired with a short and a long list because the scroll bar takes width from the
  // rows. The last case is the window's minimum size.
  const Case cases[] = {
      {"live window, few rows", QSize(1200, 700), 5},
      {"live window, scrolling", QSize(1200, 700), 80},
      {"screenshot window, few rows", QSize(1100, 470), 5},
      {"screenshot window, scrolling", QSize(1100, 470), 80},
      {"narrowest window", QSize(800, 400), 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeMainExecutor executor;
    testing::FakeAlertPresenter alerts;
    std::vector<TraceEvent> events;
    // Ids run from e0 upwards, so e1, selected below, exists in every case.
    for (int i = 0; i < c.events; ++i) events.emplace_back("e" + std::to_string(i), i, "GET", "https://a.test/");
    TraceViewModel::Host host;
    host.events = std::make_shared<const std::vector<TraceEvent>>(std::move(events));
    TraceViewerWindow window(std::move(host), executor, alerts, c.size);
    window.setAttribute(Qt::WA_DontShowOnScreen);
    window.show();
    QApplication::processEvents();
    // Selecting through the model opens the pane without a click, so the test does not depend on
    // where a row lies.
    window.model().setSelectedEventID("e1");
    QApplication::processEvents();
    ASSERT_TRUE(window.detailPane()->isVisibleTo(&window));
    int pane = window.detailPane()->width();
    EXPECT_GE(pane, 320);
    // The pane could be dragged to 640, but by itself it opens no wider than 420.
    EXPECT_LE(pane, 420);
    if (c.size.width() < 1100) {
      EXPECT_GE(window.timeline()->width(), 520);  // narrower than the plan: the timeline's minimum holds
      continue;
    }
    // The "Page" label, at the left of the last column, is whole.
    int rows = window.timeline()->listView()->viewport()->width();
    // Index 8 is the last column. Its start plus the width of the label's text is where the label
    // ends, and that has to lie inside the viewport.
    double pageLabelEnd = TimelineColumns::layout(rows)[8].x +
                          QFontMetricsF(traceFont(10, QFont::Medium)).horizontalAdvance(QStringLiteral("Page"));
    EXPECT_LE(pageLabelEnd, rows);
    if (c.events < 10) {
      EXPECT_GE(rows, TimelineColumns::fullWidth());  // without a scroll bar the plan fits whole
    }
    for (DetailTab tab : allDetailTabs()) {
      QAbstractButton* button = window.detailPane()->tabButton(tab);
      // Below its minimum size hint a button would cut its title. The message names the tab that
      // failed.
      EXPECT_GE(button->width(), button->minimumSizeHint().width()) << qs(title(tab)).toStdString();
    }
  }
}

TEST(TraceViewerWindow, ClearAsksFirstAndCommandsNeedTheirHost) {
  Viewer viewer;
  auto& window = *viewer.window;
  auto* clear = window.commandButton(TraceViewerWindow::Command::clear);
  // The answer is set before the click, so the presenter has it ready when the sheet is requested.
  viewer.alerts.answer(0);  // Cancel
  QTest::mouseClick(clear, Qt::LeftButton);
  EXPECT_EQ(viewer.clears, 0);
  viewer.alerts.answer(1);  // Clear
  QTest::mouseClick(clear, Qt::LeftButton);
  // The count is still 1 in total: the cancelled sheet before it left the callback alone.
  EXPECT_EQ(viewer.clears, 1);
  // Both clicks asked, so a cancelled sheet does not stop the next one, and confirming once does
  // not skip later questions.
  ASSERT_EQ(viewer.alerts.shown().size(), 2u);
  EXPECT_EQ(viewer.alerts.shown()[0].window, &window);
  EXPECT_EQ(viewer.count(), "5 / 5");  // the snapshot stays
  QTest::mouseClick(window.commandButton(TraceViewerWindow::Command::exportJSON), Qt::LeftButton);
  QTest::mouseClick(window.commandButton(TraceViewerWindow::Command::flow), Qt::LeftButton);
  EXPECT_EQ(viewer.exports, 1);
  EXPECT_EQ(viewer.flows, 1);

  // This second viewer has no host callbacks, so all four commands have to be disabled.
  Viewer saved(false);
  for (auto command : {TraceViewerWindow::Command::flow, TraceViewerWindow::Command::exportJSON,
                       TraceViewerWindow::Command::exportDB, TraceViewerWindow::Command::clear}) {
    EXPECT_FALSE(saved.window->commandButton(command)->isEnabled());
  }
}

// Time moves only through executor.advance(), which lets the test place a second click between the
// first click and its reset.
TEST(TraceViewerControls, CopyButtonsWriteTheClipboardAndResetEachClick) {
  testing::FakeMainExecutor executor;
  auto* content = new QLabel("x");
  SectionHeader header("Request Body", std::string("a=1"), content, executor);
  ASSERT_NE(header.copyButton(), nullptr);
  CopyButton& button = *header.copyButton();
  QTest::mouseClick(&button, Qt::LeftButton);
  EXPECT_EQ(QApplication::clipboard()->text(), "a=1");
  EXPECT_TRUE(button.showsCopied());
  executor.advance(1s);
  // This click comes at 1 second. At 1.5 seconds the reset from the first click ends the copied
  // state, although the second click is only half a second old. The second click's own reset, run
  // by 2.5 seconds, then changes nothing.
  QTest::mouseClick(&button, Qt::LeftButton);
  executor.advance(500ms);  // the first click's reset
  EXPECT_FALSE(button.showsCopied());
  executor.advance(1s);
  EXPECT_FALSE(button.showsCopied());

  // A missing copy text and an empty one differ: the first gives no button, the second a button
  // that copies the empty text. The clipboard held "a=1" before, so the check shows that the click
  // wrote to it.
  SectionHeader none("URL", std::nullopt, nullptr, executor);
  EXPECT_EQ(none.copyButton(), nullptr);
  SectionHeader empty("URL", std::string(), nullptr, executor);
  ASSERT_NE(empty.copyButton(), nullptr);
  QTest::mouseClick(empty.copyButton(), Qt::LeftButton);
  EXPECT_EQ(QApplication::clipboard()->text(), "");
  {
    // The header is destroyed at the end of this block with its reset still waiting in the
    // executor.
    SectionHeader gone("URL", std::string("late"), nullptr, executor);
    QTest::mouseClick(gone.copyButton(), Qt::LeftButton);
  }
  executor.advance(2s);  // a reset after its button is gone does nothing
}

TEST(TraceViewerControls, SearchFieldClearButtonFollowsTheText) {
  // The start value differs from the empty string, so the last check on it proves that the
  // callback was called and not merely that nothing happened.
  std::string seen = "unset";
  SearchField field("Filter URLs…", "magnifyingglass", [&](std::string text) { seen = std::move(text); });
  EXPECT_FALSE(field.clearButton()->isVisibleTo(&field));
  QTest::keyClicks(field.lineEdit(), "a");
  EXPECT_EQ(seen, "a");
  EXPECT_TRUE(field.clearButton()->isVisibleTo(&field));
  QTest::mouseClick(field.clearButton(), Qt::LeftButton);
  // Clearing by the button reports the empty text through the same callback as typing does.
  EXPECT_EQ(seen, "");
  EXPECT_FALSE(field.clearButton()->isVisibleTo(&field));
}

TEST(TraceViewerDetail, TabsShowTheirSectionsAndMaskPasswords) {
  testing::FakeMainExecutor executor;
  // The indexes below follow the order in fixtureRecording(). The references point into this
  // vector, so it has to stay unchanged and alive for the whole test.
  auto events = fixtureRecording();
  const TraceEvent& cart = events[1];
  const TraceEvent& login = events[3];
  const TraceEvent& bare = events[4];

  // The view has no parent, so window() returns the view itself as a pointer. The temporary lives
  // until the end of the full expression, by which time the texts have been copied out.
  EXPECT_TRUE(labelTexts(RequestDetailView(bare, executor).window()).contains("No request details captured."));
  auto response = labelTexts(ResponseDetailView(bare, executor).window());
  EXPECT_TRUE(response.contains("Not Found"));
  EXPECT_TRUE(response.contains("No response captured."));

  ResponseDetailView json(cart, executor);
  auto* body = json.findChild<SyntaxTextView*>();
  ASSERT_NE(body, nullptr);
  EXPECT_TRUE(body->isReadOnly());
  // The body was captured as one line with "items" first. The view shows it indented and with its
  // keys sorted.
  EXPECT_TRUE(body->toPlainText().startsWith("{\n  \"currency\": \"EUR\",\n  \"items\""));
  EXPECT_TRUE(labelTexts(&json).contains("Cache-Control"));
  EXPECT_TRUE(labelTexts(&json).contains("RESPONSE HEADERS"));

  // The Request tab's body masks the same password, on screen and in its copy text.
  RequestDetailView request(login, executor);
  auto* sent = request.findChild<SyntaxTextView*>();
  ASSERT_NE(sent, nullptr);
  // One bullet stands for each of the six characters of the password sent, while the other field
  // keeps its "+" as captured.
  EXPECT_EQ(sent->toPlainText(), QString::fromUtf8("user=Ada+Lovelace&password=••••••"));
  // Every copy button of the view is pressed, because a mask on screen alone would still let the
  // password out through the clipboard.
  for (auto* copy : request.findChildren<CopyButton*>()) {
    copy->click();
    EXPECT_FALSE(QApplication::clipboard()->text().contains("h4shed")) << QApplication::clipboard()->text().toStdString();
  }

  auto form = labelTexts(FormFieldsDetailView(login, executor).window());
  EXPECT_FALSE(form.contains("hunter2"));
  EXPECT_FALSE(form.contains("h4shed"));
  // Seven bullets for the seven characters of the field's value; the six in the next check belong
  // to the posted one.
  EXPECT_TRUE(form.contains("•••••••"));  // hunter2, in the table and the comparison
  EXPECT_TRUE(form.contains("••••••"));   // what was sent
  EXPECT_TRUE(form.contains("Ada Lovelace"));  // "+" sent as a space: matched

  auto navigation = labelTexts(NavigationDetailView(cart, events, executor).window());
  EXPECT_TRUE(navigation.contains("Tab 5"));
  // home, cart and pixel share tab 5 with the event shown, which counts itself.
  EXPECT_TRUE(navigation.contains("— 3 events"));
  auto alone = labelTexts(NavigationDetailView(bare, events, executor).window());
  EXPECT_TRUE(alone.contains("No tab ID available for navigation tracking."));

  auto timing = labelTexts(TimingDetailView(bare, bare.timestamp).window());
  EXPECT_TRUE(timing.contains("Unknown"));
  // Without a tab id the row is left out altogether, not shown with an empty value.
  EXPECT_FALSE(timing.contains("Tab ID"));
  // Only the milliseconds are compared, since the hour shown could depend on the machine's time
  // zone.
  EXPECT_TRUE(QString::fromStdString(absoluteTimeText(1'780'000'000.5)).endsWith(".500"));
  EXPECT_TRUE(QString::fromStdString(absoluteTimeText(1'780'000'000)).endsWith(".000"));
}

TEST(TraceViewerWindow, BadInputShowsTheDefinedLook) {
  std::vector<TraceEvent> events;
  events.emplace_back("big", 10, "GET", "https://a.test/big");
  // 10 << 20 is 10,485,760 characters. They are declared as JSON but do not parse as JSON.
  events.back().responseBody = std::string(10 << 20, 'x');
  events.back().mimeType = "application/json";
  events.emplace_back("deep", 11, "POST", "https://a.test/deep");
  // Arrays nested 20,000 deep are valid JSON, but they would exhaust the stack of a parser that
  // recurses without a limit.
  events.back().postData = std::string(20000, '[') + std::string(20000, ']');
  events.back().formFields = std::vector<TraceEvent::FormFieldSnapshot>{{"a", "text", "1"}};
  events.emplace_back("deep", 12, "get", "not a url \xFF\xFE");  // a duplicate id, invalid UTF-8
  events.back().tabId = 1, events.back().documentUrl = "%%";
  testing::FakeMainExecutor executor;
  testing::FakeAlertPresenter alerts;
  TraceViewModel::Host host;
  host.events = std::make_shared<const std::vector<TraceEvent>>(events);
  TraceViewerWindow window(std::move(host), executor, alerts);
  window.setAttribute(Qt::WA_DontShowOnScreen);
  window.show();
  QApplication::processEvents();
  // Nothing is compared in this loop: getting through each tab for both ids without a crash or a
  // hang is the check.
  for (const char* id : {"big", "deep"}) {
    window.model().setSelectedEventID(id);
    for (DetailTab tab : allDetailTabs()) {
      window.model().setDetailTab(tab);
      QApplication::processEvents();
    }
  }
  auto* body = window.detailPane()->findChild<SyntaxTextView*>();
  EXPECT_EQ(body, nullptr);  // the Timing tab is showing
  // Two events carry this id. The body found below is the 40,000 brackets of the first, so the
  // first match is the one selected.
  window.model().setSelectedEventID("deep");
  window.model().setDetailTab(DetailTab::request);
  body = window.detailPane()->findChild<SyntaxTextView*>();
  ASSERT_NE(body, nullptr);
  // The view adds line breaks of its own, so they are removed before counting: 20,000 opening and
  // 20,000 closing brackets remain.
  EXPECT_EQ(body->toPlainText().remove(QChar(u'\n')).size(), 40000);  // as captured, long lines broken

  window.model().setTimeFromText("nan");
  window.model().setTimeToText("-inf");
  // Neither text is a finite number, yet both are taken without trouble and together let none of
  // the three events through.
  EXPECT_EQ(window.countLabel()->text(), "0 / 3");

  // A default host has no recording set, and filtering it has to give a count of zero and not
  // fail.
  TraceViewerWindow empty(TraceViewModel::Host{}, executor, alerts);
  empty.model().setTimeFromText("1");
  EXPECT_EQ(empty.countLabel()->text(), "0 / 0");
}

class TraceViewerGolden : public ::testing::TestWithParam<Brand::Scheme> {
 protected:
  // A fatal failure in SetUp() keeps the test body from running, so a missing font gives this
  // message and not a set of image differences.
  void SetUp() override { ASSERT_TRUE(applyShotLook(GetParam())) << "DejaVu Sans missing (fonts-dejavu-core)"; }
  // The appearance is shared by the whole process; without this line later tests would inherit the
  // scheme of the last golden test.
  void TearDown() override { Brand::setAppearance(std::nullopt); }
  ::testing::AssertionResult matches(QWidget& widget, const char* name) {
    // Pending layout and style changes have to be carried out before the widget is rendered, or
    // the image would show the state before them.
    QApplication::processEvents();
    const char* scheme = GetParam() == Brand::Scheme::dark ? "dark" : "light";
    return testing::matchesGolden(renderToImage(widget, 2),
                                  QString("halcyte/trace-viewer/goldens/%1-%2.png").arg(name, scheme));
  }
};

TEST_P(TraceViewerGolden, MainStates) {
  Viewer viewer;
  auto& window = *viewer.window;
  // The golden images have one fixed size, so the window is brought to it before anything is
  // drawn.
  window.resize(1100, 470);
  EXPECT_TRUE(matches(window, "timeline"));
  viewer.clickRow(1);
  // cart is itself a GET, so its row stays in the list and the picture shows an active chip beside
  // the open pane.
  QTest::mouseClick(window.methodChip(MethodFilter::get), Qt::LeftButton);
  QTest::mouseClick(window.detailPane()->tabButton(DetailTab::response), Qt::LeftButton);
  EXPECT_TRUE(matches(window, "response-detail"));
  // The filter is taken off first so that row 3 is login again; among the GET events alone the
  // rows would be numbered differently.
  QTest::mouseClick(window.methodChip(MethodFilter::get), Qt::LeftButton);
  viewer.clickRow(3);
  QTest::mouseClick(window.detailPane()->tabButton(DetailTab::formFields), Qt::LeftButton);
  EXPECT_TRUE(matches(window, "form-fields-detail"));
}

// The generator names the two runs by scheme, so a failure ends in "light" or "dark" and not in an
// index.
INSTANTIATE_TEST_SUITE_P(Schemes, TraceViewerGolden, ::testing::Values(Brand::Scheme::light, Brand::Scheme::dark),
                         [](const auto& info) { return info.param == Brand::Scheme::dark ? "dark" : "light"; });

}  // namespace
}  // namespace halcyte
