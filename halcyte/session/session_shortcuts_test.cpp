// Browser shortcuts of a native-chrome window: the routing of Super
// combinations to the host chrome, the main menu or the guest (as a table,
// and as real key events offscreen), the named shortcuts, and the focus loop
// that holds the address field.

#include "halcyte/session/session_shortcuts.h"

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QMenuBar>

#include "halcyte/session/address_focus_loop.h"
#include "halcyte/session/native_chrome_test_support.h"
#include "halcyte/session/session_header_row.h"
#include "halcyte/session/virtual_machine_view.h"

namespace halcyte {
namespace {

using namespace std::chrono_literals;
using namespace session_shortcuts;
using testing::tab;

// Checks the decision by itself, with no window or Qt event. Each row leaves functionKey false, so
// the arrow key gets its own check after the loop.
TEST(KeyDownRouting, SendsEachCombinationToTheHostTheMenuOrTheGuest) {
  const std::uint32_t cmd = command;
  struct Row {
    std::uint32_t modifiers;
    std::string characters;
    bool textField;
    KeyDownRoute route;
  };
  const Row rows[] = {
      {0, "t", false, KeyDownRoute::passOn},                         // no Super
      {cmd, "t", false, KeyDownRoute::perform},
      {cmd | shift, "t", false, KeyDownRoute::menuAndConsume},       // not the new-tab key
      {cmd | control, "t", false, KeyDownRoute::passOn},
      {cmd, "\r", false, KeyDownRoute::passOn},
      {cmd, "\x1b", false, KeyDownRoute::passOn},
      {cmd, "", false, KeyDownRoute::passOn},                        // Super alone
      {cmd, "h", false, KeyDownRoute::perform},
      {cmd | shift, "h", false, KeyDownRoute::perform},
      {cmd | option, "h", false, KeyDownRoute::perform},
      {cmd | shift | option, "h", false, KeyDownRoute::menuAndConsume},
      {cmd | shift, "}", false, KeyDownRoute::perform},
      {cmd | option, "}", false, KeyDownRoute::menuAndConsume},
      {cmd | shift, "5", false, KeyDownRoute::menuAndConsume},
      {cmd, "c", false, KeyDownRoute::passOn},                       // the guest copies
      {cmd | shift, "z", false, KeyDownRoute::passOn},
      {cmd, "c", true, KeyDownRoute::menuElsePassOn},                // the field copies
      {cmd | option, "f", false, KeyDownRoute::menuAndConsume},
      {cmd, "d", false, KeyDownRoute::passOn},
      {cmd | shift, "b", false, KeyDownRoute::passOn},
      {cmd, "b", false, KeyDownRoute::menuAndConsume},
      {cmd, "p", false, KeyDownRoute::menuAndConsume},
      {cmd, "q", false, KeyDownRoute::menuAndConsume},
      {cmd, "\xd1\x84", false, KeyDownRoute::menuAndConsume},        // a letter of another layout
  };
  for (const auto& row : rows) {
    KeyDown key{row.modifiers, row.characters, false, row.textField};
    EXPECT_EQ(routeKeyDown(key), row.route) << std::hex << row.modifiers << " '" << row.characters << "'";
  }
  // Empty characters alone would also pass on; here functionKey is set as well, so the press gets
  // beyond the empty-key test and is passed on by the function-key test.
  KeyDown arrow{cmd, "", true, false};
  EXPECT_EQ(routeKeyDown(arrow), KeyDownRoute::passOn);
}

TEST(KeyDownRouting, ReadsQtKeysAsShapedLowerCaseCharacters) {
  QKeyEvent braceLeft(QEvent::KeyPress, Qt::Key_BraceLeft, Qt::MetaModifier | Qt::ShiftModifier, "{");
  KeyDown key = keyDownOf(braceLeft, false);
  EXPECT_EQ(key.characters, "{");
  EXPECT_EQ(key.modifiers, std::uint32_t(command | shift));
  // The keypad flag must vanish on the way. If it stayed in the modifiers, the exact comparisons
  // of the routing would no longer see plain Command.
  QKeyEvent letter(QEvent::KeyPress, Qt::Key_T, Qt::MetaModifier | Qt::KeypadModifier);
  EXPECT_EQ(keyDownOf(letter, false).characters, "t");
  EXPECT_EQ(keyDownOf(letter, false).modifiers, std::uint32_t(command));
  QKeyEvent left(QEvent::KeyPress, Qt::Key_Left, Qt::MetaModifier);
  EXPECT_TRUE(keyDownOf(left, false).functionKey);
  QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::MetaModifier);
  EXPECT_EQ(keyDownOf(enter, false).characters, "\r");
}

// Drives a real window with a fake bridge, machine and executor. Three recorders tell where a key
// went: the bridge's commands, menuRan and the screen's pressed keys.
class SessionShortcutsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session = fixture.make(testing::ChromeSessionFixture::profile());
    // make() has to run first, as the bridge is looked up among those the fixture holds after it;
    // at() throws if there is none.
    bridge = fixture.bridges.at(0);
    // The window's menus: one item for each key the table sends there.
    auto* bar = new QMenuBar(session->window());
    QMenu* menu = bar->addMenu("File");
    // Copy deliberately shares Super-C with the guest's editing keys, so a test can show that the
    // guest gets the key although a menu item claims it.
    for (auto [title, keys] : {std::pair{"Print", QKeySequence(Qt::META | Qt::Key_P)},
                               std::pair{"Quit", QKeySequence(Qt::META | Qt::Key_Q)},
                               std::pair{"Reopen", QKeySequence(Qt::META | Qt::SHIFT | Qt::Key_T)},
                               std::pair{"Copy", QKeySequence(Qt::META | Qt::Key_C)}}) {
      QAction* item = menu->addAction(title);
      item->setShortcut(keys);
      QObject::connect(item, &QAction::triggered, [this, title = std::string(title)] { menuRan.push_back(title); });
    }
    session->window()->setMenuBar(bar);
    testing::ChromeSessionFixture::showActive(*session);
    // Tab b starts as the active one of three, which leaves a neighbour on both sides for the
    // cycling keys.
    bridge->reportTabs({tab("a"), tab("b", true), tab("c")});
    // Drops what the setup itself caused, so that tests reading the commands directly, without
    // press(), start from an empty list.
    bridge->clearCommands();
    fixture.machines[0]->screen.pressed.clear();
  }

  // Presses the keys at the window's focus widget; returns what happened:
  // the host's tab commands, the menu items run, or "guest" when the key
  // reached the guest display.
  std::string press(Qt::Key key, Qt::KeyboardModifiers modifiers) {
    // All three recorders are emptied first, so the outcome describes this press alone. Tab state
    // is not reset and carries over from one press to the next.
    bridge->clearCommands();
    menuRan.clear();
    fixture.machines[0]->screen.pressed.clear();
    // With no focus widget the window itself receives the key.
    QWidget* target = session->window()->focusWidget();
    QTest::keyClick(target ? target : session->window(), key, modifiers);
    // Work the press left pending on the executor must run before the recorders are read, or its
    // commands would be missed.
    fixture.executor.runPending();
    std::string outcome;
    // Outcomes are joined with semicolons. A key that ran the Copy item and also reached the guest
    // would read "menu Copy;guest", so a match with plain "guest" also proves that neither the
    // host nor the menu acted.
    for (auto& command : bridge->commands()) outcome += (outcome.empty() ? "" : ";") + command;
    for (auto& item : menuRan) outcome += (outcome.empty() ? "menu " : ";menu ") + item;
    auto& pressed = fixture.machines[0]->screen.pressed;
    // Looks for the number of this very key, so modifier presses that reach the guest do not count
    // as "guest".
    if (std::count(pressed.begin(), pressed.end(), VirtualMachineView::keyNumber(0, key)))
      outcome += outcome.empty() ? "guest" : ";guest";
    return outcome.empty() ? "nothing" : outcome;
  }

  // Declared before the session and therefore destroyed after it: the fixture's executor and
  // machines still exist when this reference to the session is dropped.
  testing::ChromeSessionFixture fixture;
  std::shared_ptr<BrowserSessionWindow> session;
  // Borrowed from the fixture; set in SetUp() and not deleted here.
  testing::FakeChromeTabBridge* bridge = nullptr;
  std::vector<std::string> menuRan;
};

TEST_F(SessionShortcutsTest, RoutesKeyEventsToTheHostTheMenuOrTheGuest) {
  // The guest view must have the focus at the start, since press() aims at the focus widget and
  // the "guest" rows depend on it.
  ASSERT_EQ(session->window()->focusWidget(), session->precisionView());
  struct Row {
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    std::string outcome;
  };
  const Qt::KeyboardModifiers super = Qt::MetaModifier;
  // The order of the rows matters, because all run in one window. Reload, back and forward act on
  // b; Super-5, beyond the three tabs, goes to the last one, c; Super-1 then moves to a, from
  // where the left brace wraps to c, and the history page opens in c.
  const Row rows[] = {
      {Qt::Key_R, super, "reload b"},
      {Qt::Key_BracketLeft, super, "back b"},
      {Qt::Key_BracketRight, super, "forward b"},
      {Qt::Key_5, super, "activate c"},
      {Qt::Key_1, super, "activate a"},
      {Qt::Key_BraceLeft, super | Qt::ShiftModifier, "activate c"},  // from a, wrapping around
      {Qt::Key_H, super | Qt::ShiftModifier, "navigate c chrome://history/"},
      {Qt::Key_W, super, "close_active"},
      {Qt::Key_T, super | Qt::ShiftModifier, "menu Reopen"},
      {Qt::Key_P, super, "menu Print"},
      {Qt::Key_Q, super, "menu Quit"},
      {Qt::Key_K, super, "nothing"},  // the host's, even without a menu item
      {Qt::Key_T, super | Qt::ControlModifier, "guest"},
      {Qt::Key_Left, super, "guest"},
      {Qt::Key_Return, super, "guest"},
      {Qt::Key_C, super, "guest"},  // the guest's editing key, although a menu item has it
      {Qt::Key_D, super, "guest"},
      {Qt::Key_T, Qt::NoModifier, "guest"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(press(row.key, row.modifiers), row.outcome)
        << QKeySequence(QKeyCombination(row.modifiers, row.key)).toString().toStdString();
  }
}

// Follows the list as it shrinks from three tabs to one to none. Nine means the last tab, whatever
// the count, and cycling starts from the tab the previous press activated.
TEST_F(SessionShortcutsTest, DigitsAndTabCyclingFollowTheTabList) {
  EXPECT_EQ(press(Qt::Key_9, Qt::MetaModifier), "activate c");  // always the last
  EXPECT_EQ(press(Qt::Key_BraceRight, Qt::MetaModifier | Qt::ShiftModifier), "activate a");  // wraps around
  EXPECT_EQ(press(Qt::Key_BraceLeft, Qt::MetaModifier | Qt::ShiftModifier), "activate c");   // and back
  bridge->reportTabs({tab("only", true)});
  // Cycling with a single tab sends no command, while the digit in the next check still activates
  // that same tab.
  EXPECT_EQ(press(Qt::Key_BraceLeft, Qt::MetaModifier | Qt::ShiftModifier), "nothing");
  EXPECT_EQ(press(Qt::Key_9, Qt::MetaModifier), "activate only");
  bridge->reportTabs({});
  EXPECT_EQ(press(Qt::Key_3, Qt::MetaModifier), "nothing");
  EXPECT_EQ(press(Qt::Key_R, Qt::MetaModifier), "nothing");  // no active tab
}

// With several tabs Super-W sends a command to the guest; with one left it asks to close the
// window instead, so no tab command appears and the outcome is "nothing".
TEST_F(SessionShortcutsTest, CloseTabClosesTheWindowThroughItsClosePathWhenOneTabIsLeft) {
  EXPECT_EQ(press(Qt::Key_W, Qt::MetaModifier), "close_active");
  bridge->reportTabs({tab("a", true)});
  // The answer is put in place before the press that brings up the alert.
  fixture.alerts.answer(1);  // Cancel the confirmation
  EXPECT_EQ(press(Qt::Key_W, Qt::MetaModifier), "nothing");
  ASSERT_EQ(fixture.alerts.shown().size(), 1u);
  EXPECT_EQ(fixture.alerts.shown()[0].alert.messageText, "Close this browser?");
  // Cancelling must leave the window open.
  EXPECT_TRUE(session->window()->isVisible());
}

// Names reported by the guest take one of three ways: those in the menu chord table go to
// onReplayShortcut, "history" becomes a navigation of the active tab b, and an unknown name is
// dropped.
TEST_F(SessionShortcutsTest, GuestShortcutNamesRunTheirMenuChordUnlessTheWindowIsClosing) {
  std::vector<std::string> replayed;
  session->onReplayShortcut = [&](const std::string& name) {
    replayed.push_back(name);
    return true;
  };
  bridge->reportShortcut("quit");
  bridge->reportShortcut("private-window");
  bridge->reportShortcut("not-a-shortcut");
  bridge->reportShortcut("history");
  EXPECT_EQ(replayed, (std::vector<std::string>{"quit", "private-window"}));
  EXPECT_EQ(bridge->commands(), std::vector<std::string>{"navigate b chrome://history/"});

  session->vmDidStop();  // the window is closing
  bridge->reportShortcut("quit");
  // Still the two names from before: the second "quit" came after the stop and was not replayed.
  EXPECT_EQ(replayed.size(), 2u);
  fixture.executor.advance(5s);  // the close path ends
}

// Calls the shortcut directly rather than through a key event. The window is still up right after
// the call and goes down when the executor runs its pending work.
TEST_F(SessionShortcutsTest, HideMinimisesEveryWindowOnTheNextTurn) {
  // A plain widget unrelated to the session, there to show that the shortcut reaches beyond the
  // session's own window.
  QWidget other;
  other.show();
  session->performNativeChromeShortcut("h");
  EXPECT_FALSE(session->window()->isMinimized());
  fixture.executor.runPending();
  EXPECT_TRUE(session->window()->isMinimized());
  EXPECT_TRUE(other.isMinimized());
}

// The guest must learn of Shift both when its own view has the keyboard and when the address field
// has it. Counting to exactly one catches a lost change as well as one delivered twice.
TEST_F(SessionShortcutsTest, TheGuestSeesModifierChangesOnceWhateverHasTheKeyboard) {
  auto& screen = fixture.machines[0]->screen;
  const std::uint32_t shiftKey = VirtualMachineView::keyNumber(0, Qt::Key_Shift);
  QTest::keyPress(session->precisionView(), Qt::Key_Shift);
  QTest::keyRelease(session->precisionView(), Qt::Key_Shift);
  EXPECT_EQ(std::count(screen.pressed.begin(), screen.pressed.end(), shiftKey), 1);

  QLineEdit* field = findFirstField(session->headerRow());
  ASSERT_NE(field, nullptr);
  field->setFocus();
  // Both lists are cleared, since the first half has already left a Shift press and release in
  // them.
  screen.pressed.clear();
  screen.released.clear();
  QTest::keyPress(field, Qt::Key_Shift);
  QTest::keyRelease(field, Qt::Key_Shift, Qt::ShiftModifier);
  EXPECT_EQ(std::count(screen.pressed.begin(), screen.pressed.end(), shiftKey), 1);
  EXPECT_EQ(std::count(screen.released.begin(), screen.released.end(), shiftKey), 1);
}

// Runs on the executor's clock, so no real time passes. The opening press gives the field the
// keyboard at 0 ms, the view takes it at 300 ms and loses it one tick later; another 800 ms on,
// the view takes it again and keeps it.
TEST_F(SessionShortcutsTest, TheFocusLoopHoldsTheAddressFieldUntilItsDeadline) {
  QLineEdit* field = findFirstField(session->headerRow());
  ASSERT_NE(field, nullptr);
  PrecisionScrollVMView* view = session->precisionView();
  EXPECT_EQ(press(Qt::Key_T, Qt::MetaModifier), "new about:blank");
  EXPECT_EQ(session->window()->focusWidget(), field);

  // The guest's new page takes the keyboard; the next tick takes it back.
  fixture.executor.advance(300ms);
  // The view has to accept focus again before it asks for it, or the next check could not find it
  // holding the keyboard.
  view->setDeclinesFirstResponder(false);
  view->setFocus();
  EXPECT_EQ(session->window()->focusWidget(), view);
  fixture.executor.advance(AddressFocusLoop::kTick);
  EXPECT_EQ(session->window()->focusWidget(), field);

  // After the deadline the loop has ended.
  fixture.executor.advance(800ms);
  view->setFocus();
  // Gives a loop that was still running time to act; the view keeping the focus shows that it has
  // ended.
  fixture.executor.advance(200ms);
  EXPECT_EQ(session->window()->focusWidget(), view);
}

// Covers the case where there is no focus to win: the shortcut only selects the text, and no focus
// loop is needed.
TEST_F(SessionShortcutsTest, TheAddressShortcutSelectsTheFieldsTextWhenItHasTheKeyboardAlready) {
  QLineEdit* field = findFirstField(session->headerRow());
  ASSERT_NE(field, nullptr);
  field->setFocus();
  field->setText("example.com/path");
  // Starts from an empty selection, so the selected text found later comes from the shortcut.
  field->deselect();
  // Compared before and after rather than with zero, because other timers may already be active.
  std::size_t timers = fixture.executor.activeTimerCount();
  session->performNativeChromeShortcut("l");
  EXPECT_EQ(field->selectedText(), "example.com/path");
  EXPECT_EQ(fixture.executor.activeTimerCount(), timers);  // no loop started
}

}  // namespace
}  // namespace halcyte
