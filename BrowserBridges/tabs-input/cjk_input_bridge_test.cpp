/*
 * Checks which input sources count as CJK and that the keyboard focus follows the selected one. A
 * fake monitor feeds source changes to the bridge, and a fake view records the calls it gets as a
 * list of strings. Changes take effect only after the debounce, so a test selects a source, steps
 * the clock through main_.advance and then compares the recorded events.
 */
#include "BrowserBridges/tabs-input/cjk_input_bridge.h"

#include <gtest/gtest.h>

#include "BrowserBridges/tabs-input/input_agent_test_support.h"

namespace halcyte {
namespace {

using std::chrono::milliseconds;

class FakeMonitor final : public InputSourceMonitor {
 public:
  std::optional<InputSource> currentInputSource() override { return source; }
  std::unique_ptr<Watch> watch(std::function<void()> onChange) override {
    this->onChange = std::move(onChange);
    return std::make_unique<Watch>();
  }
  // Stores the source before running the handler, so the bridge finds the new one whether it reads
  // at once or after the debounce.
  void select(std::optional<InputSource> next) {
    source = std::move(next);
    // Until a bridge has called watch there is no handler, and calling an empty std::function
    // would throw.
    if (onChange) onChange();
  }
  std::optional<InputSource> source;
  std::function<void()> onChange;
};

class FakeSurface final : public CJKInputSurface {
 public:
  bool isInWindow() const override { return inWindow; }
  void activate() override { events.push_back("activate"); }
  void deactivate() override { events.push_back("deactivate"); }
  void setOnSendMessage(Sender s) override { sender = std::move(s); }
  void remove() override {
    events.push_back("remove");
    inWindow = false;
  }
  bool inWindow = true;
  Sender sender;
  // One list for all three calls keeps their order, so a test can tell deactivate before remove
  // from the reverse.
  std::vector<std::string> events;
};

const InputSource kPinyin{"ibus", "libpinyin"};
const InputSource kLatin{"xkb", "us"};

// The engine decides, not the country: the xkb layouts "jp" and "kr" are plain keyboards and give
// false, while a locale counts by its language, whether written "ja_JP", "zh-Hans" or just "ko".
TEST(CJKInputSource, EngineTable) {
  const std::pair<std::optional<InputSource>, bool> cases[] = {
      {InputSource{"ibus", "libpinyin"}, true},  {InputSource{"ibus", "rime"}, true},
      {InputSource{"fcitx5", "pinyin"}, true},   {InputSource{"fcitx5", "Mozc"}, true},
      {InputSource{"ibus", "anthy"}, true},      {InputSource{"ibus", "hangul"}, true},
      {InputSource{"ibus", "chewing"}, true},    {InputSource{"ibus", "table:wubi-jidian86"}, true},
      {InputSource{"ibus", "m17n:ja:anthy"}, true}, {InputSource{"fcitx5", "keyboard-us"}, false},
      {InputSource{"ibus", "xkb:us::eng"}, false}, {InputSource{"ibus", "table:latex"}, false},
      {InputSource{"xkb", "jp"}, false},         {InputSource{"xkb", "kr"}, false},
      {InputSource{"locale", "ja_JP"}, true},    {InputSource{"locale", "zh-Hans"}, true},
      {InputSource{"locale", "ko"}, true},       {InputSource{"locale", "en_US"}, false},
      {std::nullopt, false},                     {InputSource{"ibus", ""}, false},
  };
  for (const auto& [source, expected] : cases)
    EXPECT_EQ(isCJKInputSource(source), expected) << (source ? source->framework + ":" + source->name : "none");
}

class CJKInputBridgeTest : public ::testing::Test {
 protected:
  testing::FakeMainExecutor main_;
  testing::InputAgentDevice device_;
  FakeMonitor monitor_;
  // Shared with the bridge, so the events can still be read after stop() has removed the view.
  std::shared_ptr<FakeSurface> view_ = std::make_shared<FakeSurface>();
};

TEST_F(CJKInputBridgeTest, InstallActivatesWhenACJKSourceIsSelected) {
  monitor_.source = kPinyin;
  CJKInputBridge bridge(device_, main_, monitor_);
  // The constructor has already read the source, so the state is active before there is a view to
  // focus.
  EXPECT_TRUE(bridge.isCJKActive());
  bridge.install(view_);
  EXPECT_EQ(view_->events, (std::vector<std::string>{"activate"}));
  bridge.stop();
  EXPECT_EQ(view_->events, (std::vector<std::string>{"activate", "deactivate", "remove"}));
  // stop() also clears the callback, so a view that outlives the bridge has nothing left to call.
  EXPECT_FALSE(view_->sender);
}

TEST_F(CJKInputBridgeTest, ChangesAreDebouncedAndAQuickSwitchBackChangesNothing) {
  monitor_.source = kLatin;
  CJKInputBridge bridge(device_, main_, monitor_);
  bridge.install(view_);
  EXPECT_TRUE(view_->events.empty());
  monitor_.select(kPinyin);
  main_.advance(milliseconds(100));
  monitor_.select(kLatin);
  // Whichever check runs in these 250 ms finds kLatin again, the state it started from, so the
  // view is not touched.
  main_.advance(milliseconds(250));
  EXPECT_TRUE(view_->events.empty());
  EXPECT_FALSE(bridge.isCJKActive());
  monitor_.select(kPinyin);
  // Pins the delay to exactly 200 ms: nothing at 199, the switch at the next millisecond.
  main_.advance(milliseconds(199));
  EXPECT_TRUE(view_->events.empty());
  main_.advance(milliseconds(1));
  EXPECT_EQ(view_->events, (std::vector<std::string>{"activate"}));
  monitor_.select(kLatin);
  main_.advance(milliseconds(200));
  EXPECT_EQ(view_->events, (std::vector<std::string>{"activate", "deactivate"}));
}

TEST_F(CJKInputBridgeTest, AViewOutsideAWindowNeitherTakesNorGivesFocus) {
  monitor_.source = kPinyin;
  CJKInputBridge bridge(device_, main_, monitor_);
  // Set before install, because install would otherwise activate the view at once for kPinyin.
  view_->inWindow = false;
  bridge.install(view_);
  monitor_.select(kLatin);
  main_.advance(milliseconds(200));
  EXPECT_EQ(view_->events, std::vector<std::string>{});
}

// Messages reach the input agent in order, one connection each, with the
// target id when a provider is set.
TEST_F(CJKInputBridgeTest, MessagesGoOutInOrderWithTheirTarget) {
  // No source is selected here, so the bridge is inactive; messages from the view are sent all the
  // same.
  CJKInputBridge bridge(device_, main_, monitor_);
  bridge.install(view_);
  bridge.routing.targetProvider = [] { return std::optional<std::string>("TAB"); };
  view_->sender({{"type", "compose"}, {"text", "に"}});
  view_->sender({{"type", "commit"}, {"text", "日本"}});
  view_->sender({{"type", "keyUp"}, {"key", "Enter"}, {"code", "Enter"}, {"vk", "13"}});
  main_.runPending();
  auto m = device_.messages();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0], (nlohmann::json{{"type", "compose"}, {"text", "に"}, {"targetId", "TAB"}}));
  EXPECT_EQ(m[1]["type"], "commit");
  EXPECT_EQ(m[2]["type"], "keyUp");
  EXPECT_FALSE(device_.overlapped());
}

}  // namespace
}  // namespace halcyte
