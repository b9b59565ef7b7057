/*
 * Exercises the VM services view with a scripted session provider and a fake executor, so that
 * both the session list and the passing of time are in the test's hands. The first test edits the
 * list and calls refresh() itself on a view that is never shown. The second shows and closes a
 * window and counts provider calls and live timers. The last renders a filled window and compares
 * it with a stored image in the light and the dark scheme.
 */
#include "halcyte/diagnostics/vsock_diagnostic_view.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QVBoxLayout>

#include "halcyte/setup/widget_golden_test_support.h"
#include "testing/fake_main_executor.h"

namespace halcyte {
namespace {

using State = VsockServiceStatus::State;

// A session with one service per state given, ids "<n>-<i>", ports 5100 + i.
SessionDiagnostic session(const UUID& id, const std::string& name, const std::vector<State>& states) {
  // The ids start with the session's own id, so services of two sessions never share one, and a
  // test can build a service's id from the session's UUID and its index.
  SessionDiagnostic diagnostic{id, name, {}};
  for (std::size_t i = 0; i < states.size(); ++i) {
    diagnostic.services.push_back({id.string() + "-" + std::to_string(i), "Service " + std::to_string(i),
                                   std::uint32_t(5100 + i), states[i]});
  }
  return diagnostic;
}

// The provider reads `sessions` afresh on each call and returns a copy, so a test changes what the
// view sees by editing the vector and refreshing. `calls` counts the reads.
struct VsockDiagnosticViewTest : ::testing::Test {
  testing::FakeMainExecutor executor;
  std::vector<SessionDiagnostic> sessions;
  int calls = 0;
  VsockDiagnosticModel::Provider provider = [this] {
    ++calls;
    return sessions;
  };
  // The view keeps its cards in a map keyed by UUID. With random ids, the map's order has no fixed
  // relation to the provider's, so card order taken from the map would fail in some runs.
  UUID first = UUID::random(), second = UUID::random();
};

TEST_F(VsockDiagnosticViewTest, CardsRowsAndDisclosureFollowTheProvider) {
  VsockDiagnosticView view(executor, provider);
  view.model().refresh();
  EXPECT_TRUE(view.showsEmptyText()) << "no session: only \"No active sessions\"";

  // Work's services 0 to 3 split into the rows 0 and 2 and the disclosed 1 and 3, hence "2
  // disabled". Service 2 has port 5100 + 2 = 5102.
  sessions = {session(first, "Work", {State::connected, State::disabled, State::listening, State::disabled}),
              session(second, "Ephemeral", {State::connected})};
  view.model().refresh();
  EXPECT_FALSE(view.showsEmptyText());
  ASSERT_EQ(view.cards().size(), 2u);
  VsockSessionCard* work = view.cards()[0];
  EXPECT_EQ(work->name(), "Work");
  std::string f = first.string();
  EXPECT_EQ(work->activeRowIDs(), (std::vector<std::string>{f + "-0", f + "-2"})) << "list order, disabled apart";
  EXPECT_EQ(work->disabledRowIDs(), (std::vector<std::string>{f + "-1", f + "-3"}));
  EXPECT_EQ(work->disclosureText(), "2 disabled");
  EXPECT_FALSE(work->isExpanded()) << "collapsed at first";
  EXPECT_EQ(view.cards()[1]->disclosureText(), "") << "no disabled service: no disclosure";
  EXPECT_EQ(work->row(f + "-2")->portText(), ":5102");
  EXPECT_EQ(work->row(f + "-2")->stateText(), "Listening");

  // A refresh updates in place: the same card keeps its disclosure; services move between groups.
  work->toggleDisclosure();
  // Held across the refresh to prove identity: service 1 goes from the disclosure to the main
  // rows, and its widget has to be moved there, not recreated.
  VsockServiceRow* moved = work->row(f + "-1");
  sessions[0].services[1].state = State::connected;
  sessions[0].services[0].state = State::disabled;
  // Done after the two state changes, which still address Work as sessions[0]. From here on Work
  // is sessions[1], and its card is expected second.
  std::swap(sessions[0], sessions[1]);  // the order follows the provider
  view.model().refresh();
  ASSERT_EQ(view.cards().size(), 2u);
  EXPECT_EQ(view.cards()[1], work) << "the card is the same widget";
  EXPECT_EQ(work->row(f + "-1"), moved) << "the row is the same widget";
  EXPECT_EQ(work->activeRowIDs(), (std::vector<std::string>{f + "-1", f + "-2"}));
  EXPECT_EQ(work->disabledRowIDs(), (std::vector<std::string>{f + "-0", f + "-3"}));
  EXPECT_EQ(moved->stateText(), "Connected");
  EXPECT_TRUE(work->isExpanded()) << "kept across refreshes";

  // Once nothing is disabled the disclosure goes, and it is collapsed when it comes back.
  for (auto& service : sessions[1].services) service.state = State::connected;
  view.model().refresh();
  EXPECT_EQ(work->disclosureText(), "");
  // Service 3 alone is disabled again. The card was expanded before its disclosure went, so this
  // tells a reset from a disclosure that was merely hidden.
  sessions[1].services[3].state = State::disabled;
  view.model().refresh();
  EXPECT_EQ(work->disclosureText(), "1 disabled");
  EXPECT_FALSE(work->isExpanded());

  // All seventeen disabled: the header and a collapsed disclosure only.
  sessions = {session(first, "Work", std::vector<State>(17, State::disabled))};
  // The Ephemeral session is missing from the new list, so its card has to go, while Work grows
  // from four services to seventeen.
  view.model().refresh();
  ASSERT_EQ(view.cards().size(), 1u);
  EXPECT_EQ(view.cards()[0]->disclosureText(), "17 disabled");
  EXPECT_TRUE(view.cards()[0]->activeRowIDs().empty());
  sessions.clear();
  view.model().refresh();
  EXPECT_TRUE(view.showsEmptyText());
  EXPECT_TRUE(view.cards().empty());
}

// The window owns the view, and both are destroyed before the fixture's executor, which the view
// refers to.
TEST_F(VsockDiagnosticViewTest, OneTimerWhileShownAndNoneAfterClosing) {
  QWidget window;
  auto* view = new VsockDiagnosticView(executor, provider, &window);
  EXPECT_EQ(executor.activeTimerCount(), 0u);
  window.show();
  EXPECT_EQ(calls, 1) << "filled as it comes on screen";
  EXPECT_EQ(executor.activeTimerCount(), 1u);
  // Neither a repeated show() nor a direct start() may add a timer or an extra provider call; the
  // count of 4 below would expose either.
  window.show();
  view->model().start();
  EXPECT_EQ(executor.activeTimerCount(), 1u) << "a second showing starts no second timer";
  // Ticks fall at 1000, 2000 and 3000 ms, which with the call made on showing gives 1 + 3 = 4. The
  // extra 100 ms keeps the end clear of a tick.
  executor.advance(std::chrono::milliseconds(3100));
  EXPECT_EQ(calls, 4) << "once a second";
  window.close();
  EXPECT_EQ(executor.activeTimerCount(), 0u);
  executor.advance(std::chrono::seconds(5));
  EXPECT_EQ(calls, 4) << "closing stops every provider call";
  // Showing again after a close fills the view at once, without waiting a second, and starts a
  // timer again.
  window.show();
  EXPECT_EQ(calls, 5);
  EXPECT_EQ(executor.activeTimerCount(), 1u);
  window.close();
}

using VsockDiagnosticGolden = WidgetGoldenTest;

// Two sessions, the first with its disabled services disclosed.
TEST_P(VsockDiagnosticGolden, TwoSessions) {
  // Declared before the window, so it is destroyed after the view that holds a reference to it.
  testing::FakeMainExecutor executor;
  UUID work = *UUID::parse("6F1C2A48-0B9E-4C57-9A2D-3E8F14B7C902");
  std::vector<SessionDiagnostic> sessions = {
      session(work, "Work",
              {State::connected, State::connected, State::listening, State::disabled, State::connected,
               State::listening, State::disabled}),
      session(*UUID::parse("0D3B7E21-5A64-4F18-B2C9-7A1E6D40F355"), "Ephemeral", {State::connected, State::disabled}),
  };
  QWidget window;
  // The window gets its show event and layout as usual, but nothing appears on the desktop.
  window.setAttribute(Qt::WA_DontShowOnScreen);
  auto* layout = new QVBoxLayout(&window);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* view = new VsockDiagnosticView(executor, [sessions] { return sessions; });
  layout->addWidget(view);
  // Set by session id before show() brings the first refresh, so the card is already disclosed
  // when it is first drawn.
  view->model().setExpanded(work, true);
  window.resize(420, 400);
  window.show();
  // Lets posted layout and paint events run, so the image shows the settled window.
  QApplication::processEvents();
  QImage image = renderToImage(window, 2);
  window.close();
  EXPECT_TRUE(testing::matchesGolden(image, QString("halcyte/diagnostics/goldens/vm-services-") + schemeName() + ".png"));
}

// The lambda supplies the last part of each test's name, as in
// Schemes/VsockDiagnosticGolden.TwoSessions/dark.
INSTANTIATE_TEST_SUITE_P(Schemes, VsockDiagnosticGolden, ::testing::Values(Brand::Scheme::light, Brand::Scheme::dark),
                         [](const auto& info) { return info.param == Brand::Scheme::dark ? "dark" : "light"; });

}  // namespace
}  // namespace halcyte
