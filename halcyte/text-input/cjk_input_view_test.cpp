/*
 * Tests the key and message rules on their own, the parsing of GSettings source lists, and the
 * view inside a real window with a bridge. The rules tests compare messages in the short text form
 * made by line(). The view tests send Qt events straight to the widget, or click and move the
 * focus, then check what reached the fake device or who holds the focus. Because the focus returns
 * through a zero timer, they must process events before checking that.
 */
#include "halcyte/text-input/cjk_input_view.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCursor>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QTest>

#include "BrowserBridges/tabs-input/input_agent_test_support.h"
#include "halcyte/text-input/host_input_source_monitor.h"

namespace halcyte {
namespace {

using Json = nlohmann::json;
using Key = CJKInputRules::KeyEvent;

// "type key text +mods" for each message, for compact expectations.
std::string line(const Json& m) {
  // Shift+A pressed reads "rawKeyDown a/KeyA/65 +shift". Modifiers come in the fixed order of the
  // loop below, so expectations do not depend on the order of the JSON members.
  std::string out = m.value("type", "?");
  if (m.contains("key")) out += " " + m["key"].get<std::string>() + "/" + m["code"].get<std::string>() + "/" +
                                m["vk"].get<std::string>();
  if (m.contains("text")) out += " \"" + m["text"].get<std::string>() + "\"";
  for (const char* mod : {"shift", "ctrl", "alt", "meta"})
    if (m.contains(mod)) out += std::string(" +") + mod;
  return out;
}
std::vector<std::string> lines(const CJKInputRules::Messages& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(line(m));
  return out;
}

// Covers the three outcomes of keyInfo(): a row of the named table, a character derived from the
// key code, and nothing. The text "A" with Key_A still yields "a", as the code wins over the text;
// Shift and F1 have codes above 0xFF and no text, so they yield nothing.
TEST(CJKInputRules, KeyTable) {
  using Info = CJKInputRules::KeyInfo;
  const std::tuple<int, const char*, std::optional<Info>> cases[] = {
      {Qt::Key_Return, "\r", Info{"Enter", "Enter", 13}},      {Qt::Key_Enter, "\r", Info{"Enter", "Enter", 13}},
      {Qt::Key_Tab, "\t", Info{"Tab", "Tab", 9}},             {Qt::Key_Space, " ", Info{" ", "Space", 32}},
      {Qt::Key_Backspace, "\b", Info{"Backspace", "Backspace", 8}}, {Qt::Key_Escape, "\x1b", Info{"Escape", "Escape", 27}},
      {Qt::Key_Home, "", Info{"Home", "Home", 36}},           {Qt::Key_PageUp, "", Info{"PageUp", "PageUp", 33}},
      {Qt::Key_Delete, "", Info{"Delete", "Delete", 46}},     {Qt::Key_End, "", Info{"End", "End", 35}},
      {Qt::Key_PageDown, "", Info{"PageDown", "PageDown", 34}}, {Qt::Key_Left, "", Info{"ArrowLeft", "ArrowLeft", 37}},
      {Qt::Key_Right, "", Info{"ArrowRight", "ArrowRight", 39}}, {Qt::Key_Down, "", Info{"ArrowDown", "ArrowDown", 40}},
      {Qt::Key_Up, "", Info{"ArrowUp", "ArrowUp", 38}},
      {Qt::Key_A, "A", Info{"a", "KeyA", 65}},                {Qt::Key_1, "1", Info{"1", "Key1", 49}},
      {Qt::Key_Shift, "", std::nullopt},                     {Qt::Key_F1, "", std::nullopt},
  };
  for (const auto& [key, text, expected] : cases)
    EXPECT_EQ(CJKInputRules::keyInfo(key, QString::fromUtf8(text)), expected) << key;
}

// One rules object serves the whole test, so the steps build on each other: the composition left
// by one call is what the next call ends or replaces.
TEST(CJKInputRules, MessageSequences) {
  CJKInputRules rules;
  // Composing kana, then Enter accepts it: compose, keyUp, commit, keyUp.
  EXPECT_EQ(lines(rules.inputMethod("か", "")), (std::vector<std::string>{"compose \"か\""}));
  EXPECT_TRUE(rules.hasComposition());
  // A release is sent even while a composition is open; keyReleased() does not look at the
  // composition.
  EXPECT_EQ(lines(rules.keyReleased({Qt::Key_K, "k", {}})), (std::vector<std::string>{"keyUp k/KeyK/75"}));
  EXPECT_EQ(lines(rules.inputMethod("", "か")), (std::vector<std::string>{"commit \"か\""}));
  EXPECT_FALSE(rules.hasComposition());
  // A composition cleared to empty sends nothing.
  rules.inputMethod("n", "");
  // Both strings are empty, so no message results, yet the stored "n" must be gone afterwards.
  EXPECT_TRUE(rules.inputMethod("", "").empty());
  EXPECT_FALSE(rules.hasComposition());
  // Commit and a new composition in one event.
  EXPECT_EQ(lines(rules.inputMethod("ni", "你")), (std::vector<std::string>{"commit \"你\"", "compose \"ni\""}));

  // The rows show when "char" follows: Backspace, Return and Ctrl+C carry one control character
  // below 0x80 and get it, the arrow has no text and does not. Control alone has no key
  // information and sends nothing at all. For Ctrl+C the key is still "c", taken from the key
  // code, though the text is "\x03".
  const std::pair<Key, std::vector<std::string>> presses[] = {
      {{Qt::Key_A, "a", {}}, {"rawKeyDown a/KeyA/65", "char a/KeyA/65 \"a\""}},
      {{Qt::Key_A, "A", Qt::ShiftModifier}, {"rawKeyDown a/KeyA/65 +shift", "char a/KeyA/65 \"A\" +shift"}},
      {{Qt::Key_Backspace, "\b", {}}, {"rawKeyDown Backspace/Backspace/8", "char Backspace/Backspace/8 \"\b\""}},
      {{Qt::Key_Return, "\r", {}}, {"rawKeyDown Enter/Enter/13", "char Enter/Enter/13 \"\r\""}},
      {{Qt::Key_Left, "", {}}, {"rawKeyDown ArrowLeft/ArrowLeft/37"}},
      {{Qt::Key_C, "\x03", Qt::ControlModifier}, {"rawKeyDown c/KeyC/67 +ctrl", "char c/KeyC/67 \"\x03\" +ctrl"}},
      {{Qt::Key_V, "v", Qt::MetaModifier | Qt::AltModifier}, {"rawKeyDown v/KeyV/86 +alt +meta", "char v/KeyV/86 \"v\" +alt +meta"}},
      {{Qt::Key_Control, "", Qt::ControlModifier}, {}},
  };
  for (const auto& [press, expected] : presses) EXPECT_EQ(lines(rules.keyPressed(press)), expected) << press.key;
  // Releases carry no modifier members.
  EXPECT_EQ(lines(rules.keyReleased({Qt::Key_A, "A", Qt::ShiftModifier})), (std::vector<std::string>{"keyUp a/KeyA/65"}));
}

// The first entry of the list is the one in use, so libpinyin wins over us. An empty list, which
// GVariant prints with its type in front, and a text cut off in the middle both give no source
// instead of an error.
TEST(HostInputSource, GSettingsSourceLists) {
  const std::pair<const char*, std::optional<HostInputSource>> cases[] = {
      {"[('ibus', 'libpinyin'), ('xkb', 'us')]", HostInputSource{"ibus", "libpinyin"}},
      {"[('xkb', 'de+nodeadkeys')]", HostInputSource{"xkb", "de+nodeadkeys"}},
      {"@a(ss) []", std::nullopt},
      {"[('ibus', ", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(LinuxHostSettings::firstSourceFromGSettings(text), expected);
}

// Reports a fixed IBus engine for Japanese, and its watch never calls back, so the source does not
// change during a test.
class FakeMonitor final : public InputSourceMonitor {
 public:
  std::optional<InputSource> currentInputSource() override { return source; }
  std::unique_ptr<Watch> watch(std::function<void()>) override { return std::make_unique<Watch>(); }
  std::optional<InputSource> source = InputSource{"ibus", "anthy"};
};

// The VM view records whether it had the focus when a press reached it.
class VMView final : public QWidget {
 public:
  // StrongFocus includes focus by click, which Qt gives before it delivers the press; that is what
  // focusedAtPress records.
  explicit VMView(QWidget* parent) : QWidget(parent) { setFocusPolicy(Qt::StrongFocus); }
  bool focusedAtPress = false;
  int presses = 0;

 protected:
  void mousePressEvent(QMouseEvent*) override {
    ++presses;
    focusedAtPress = hasFocus();
  }
};

// Sets up a 400 × 300 window filled by the VM view, with the input view as a sibling on top. The
// window owns both widgets. The bridges are locals of the tests, so they are gone before the
// device, executor and monitor they were given.
class CJKInputViewTest : public ::testing::Test {
 protected:
  CJKInputViewTest() {
    window_.resize(400, 300);
    vmView_ = new VMView(&window_);
    vmView_->setGeometry(0, 0, 400, 300);
    view_ = new CJKInputView(vmView_, &window_);
    window_.show();
    window_.activateWindow();
    // A widget holds the keyboard focus only in the active window, so the window is activated
    // before the focus is set.
    QApplication::setActiveWindow(&window_);
    // The VM view starts with the focus, so that a focused input view later proves that activation
    // moved it.
    vmView_->setFocus();
    QApplication::processEvents();
  }

  void key(QEvent::Type type, int key, const QString& text, Qt::KeyboardModifiers mods = {}) {
    QKeyEvent event(type, key, mods, text);
    // Sent directly to the view, whatever has the focus and without a host input method taking
    // part.
    QApplication::sendEvent(view_, &event);
  }
  void inputMethod(const QString& preedit, const QString& commit) {
    QInputMethodEvent event(preedit, {});
    event.setCommitString(commit);
    QApplication::sendEvent(view_, &event);
  }
  std::vector<std::string> delivered() {
    // Runs what is queued on the executor first, so that messages still waiting there reach the
    // device before it is read.
    main_.runPending();
    std::vector<std::string> out;
    for (const auto& m : device_.messages()) out.push_back(line(m));
    return out;
  }

  testing::FakeMainExecutor main_;
  testing::InputAgentDevice device_;
  FakeMonitor monitor_;
  QWidget window_;
  VMView* vmView_;
  CJKInputView* view_;
};

// Checks the whole path from Qt event to device in one typing session. Nine messages are expected
// from eight events: the press of "a" yields two, rawKeyDown and char, and the others yield one
// each.
TEST_F(CJKInputViewTest, TypingReachesTheGuestInOrder) {
  CJKInputBridge bridge(device_, main_, monitor_);
  bridge.install(CJKInputView::surface(view_));
  EXPECT_TRUE(view_->isActive());
  EXPECT_TRUE(view_->testAttribute(Qt::WA_InputMethodEnabled));
  EXPECT_EQ(view_->size(), QSize(1, 1));
  EXPECT_TRUE(view_->hasFocus());
  // Kana composition, Enter accepts (the input method consumed both presses).
  inputMethod("に", "");
  // The matching press is left out on purpose, as an input method that composes would have
  // consumed it.
  key(QEvent::KeyRelease, Qt::Key_N, "n");
  inputMethod("", "に");
  key(QEvent::KeyRelease, Qt::Key_Return, "\r");
  // ASCII mode: the presses reach the view.
  key(QEvent::KeyPress, Qt::Key_A, "a");
  key(QEvent::KeyRelease, Qt::Key_A, "a");
  key(QEvent::KeyPress, Qt::Key_Up, "");
  key(QEvent::KeyRelease, Qt::Key_Up, "");
  EXPECT_EQ(delivered(), (std::vector<std::string>{
                             "compose \"に\"", "keyUp n/KeyN/78", "commit \"に\"", "keyUp Enter/Enter/13",
                             "rawKeyDown a/KeyA/65", "char a/KeyA/65 \"a\"", "keyUp a/KeyA/65",
                             "rawKeyDown ArrowUp/ArrowUp/38", "keyUp ArrowUp/ArrowUp/38"}));
  EXPECT_FALSE(device_.overlapped());
  bridge.stop();
  // Holds without processing events, because deactivation sets the focus directly rather than
  // through a timer.
  EXPECT_TRUE(vmView_->hasFocus());
  QApplication::processEvents();
}

// A click moves the focus only for the click; the next key goes to the view.
TEST_F(CJKInputViewTest, FocusReturnsAfterAClick) {
  CJKInputBridge bridge(device_, main_, monitor_);
  auto surface = CJKInputView::surface(view_);
  bridge.install(surface);
  ASSERT_TRUE(view_->hasFocus());
  // The press takes the focus from the input view, whose focusOutEvent() then queues the return
  // for the event loop.
  QTest::mouseClick(vmView_, Qt::LeftButton, {}, QPoint(50, 50));
  EXPECT_EQ(vmView_->presses, 1);
  EXPECT_TRUE(vmView_->focusedAtPress);
  // Lets the zero timer fire; until then the VM view keeps the focus.
  QApplication::processEvents();
  EXPECT_TRUE(view_->hasFocus());
  // Tabbing away does not keep the focus either.
  vmView_->setFocus(Qt::TabFocusReason);
  QApplication::processEvents();
  EXPECT_TRUE(view_->hasFocus());
  // Inactive, the view lets go.
  bridge.stop();
  QApplication::processEvents();
  // The events processed since stop() would have let a pending timer pull the focus back, so this
  // also shows that an inactive view leaves it alone.
  EXPECT_TRUE(vmView_->hasFocus());
  // The surface is still held here after the bridge let go of the view, and must answer calls
  // without it.
  EXPECT_FALSE(surface->isInWindow());
}

TEST_F(CJKInputViewTest, CandidateRectangleBelowTheMouseOrAtTheCentre) {
  QPoint origin = vmView_->mapToGlobal(QPoint(0, 0));
  QCursor::setPos(origin + QPoint(100, 50));
  // Some platforms ignore setPos(), and the expected numbers would then be meaningless.
  if (QCursor::pos() != origin + QPoint(100, 50)) GTEST_SKIP() << "the platform does not move the cursor";
  // The mouse is at y 50 in the VM view: 30 down to the anchor and 20 back up to the top of the
  // rectangle make 60.
  EXPECT_EQ(view_->candidateRectangle(), QRectF(origin.x() + 100, origin.y() + 50 + 10, 0, 20));
  QVariant local = view_->inputMethodQuery(Qt::ImCursorRectangle);
  EXPECT_EQ(local.toRectF(), QRectF(view_->mapFromGlobal(origin + QPoint(100, 60)), QSizeF(0, 20)));
  QCursor::setPos(origin + QPoint(1000, 1000));
  // Uses QRect::center() like the view, for the same rounding: a 400 × 300 rectangle at (0, 0) has
  // its centre at (199, 149), not (200, 150).
  QPoint centre = QRect(origin, vmView_->size()).center();
  EXPECT_EQ(view_->candidateRectangle(), QRectF(centre.x(), centre.y() - 20, 0, 20));
}

}  // namespace
}  // namespace halcyte
