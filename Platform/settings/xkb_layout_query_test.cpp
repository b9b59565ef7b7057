// The X server's layout through setxkbmap: a read never waits for the tool,
// whose answer is kept for the next read, and a changed answer reaches the
// polling watch.

#include "Platform/settings/xkb_layout_query.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include "Platform/settings/host_settings.h"
#include "testing/stand_in_tools.h"
#include "testing/test_support.h"

namespace halcyte {
namespace {

using namespace std::chrono_literals;

class XkbLayoutQueryTest : public ::testing::Test {
 protected:
  // GNOME's input sources are empty (GSettings' memory backend), so the layout comes from X.
  static void SetUpTestSuite() { ::setenv("GSETTINGS_BACKEND", "memory", 1); }
  void SetUp() override {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    GSettingsSchema* schema = source ? g_settings_schema_source_lookup(source, kSources, TRUE) : nullptr;
    if (!schema) return;  // no GNOME schemas: no sources either
    g_settings_schema_unref(schema);
    GSettings* writer = g_settings_new(kSources);
    g_settings_reset(writer, "sources");
    g_settings_reset(writer, "mru-sources");
    g_object_unref(writer);
    // The host's settings hear the reset through the change signal.
    ASSERT_TRUE(testing::waitUntil([] { return !LinuxHostSettings([] { return std::nullopt; }).inputSource(); }));
  }
  static constexpr const char* kSources = "org.gnome.desktop.input-sources";
};

// setxkbmap hangs (a stand-in that sleeps 10 s): the read answers at once
// with what the environment names, while the tool runs in the background.
TEST_F(XkbLayoutQueryTest, AReadNeverWaitsForTheTool) {
  testing::TempDir dir;
  testing::StandInTools tools(
      {{"DISPLAY", ":93"}, {"XKB_DEFAULT_LAYOUT", "de"}, {"STANDIN_STARTED", (dir / "started").string()}});
  auto began = std::chrono::steady_clock::now();
  LinuxHostSettings host;
  auto layout = host.keyboardLayout();
  auto took = std::chrono::steady_clock::now() - began;

  EXPECT_EQ(layout, "de");
  EXPECT_LT(took, 500ms) << "the read waited for setxkbmap";
  EXPECT_TRUE(testing::waitUntil([&] { return std::filesystem::exists(dir / "started"); }))
      << "setxkbmap was not asked at all";
}

// The first read has no answer yet; later reads take the kept one, and each
// read asks again, so a changed layout reaches the watch that polls.
TEST_F(XkbLayoutQueryTest, KeepsTheLastAnswerAndFollowsAChange) {
  testing::StandInTools tools(std::map<std::string, std::string>{{"DISPLAY", ":93"}});
  ::unsetenv("XKB_DEFAULT_LAYOUT");
  // Shared with the runs, which may still be on their threads when the test ends.
  struct Tool {
    std::mutex mutex;
    std::optional<std::string> answer;  // none: names no layout yet
    std::atomic<int> runs{0};
    void answerWith(std::string layout) {
      std::lock_guard lock(mutex);
      answer = std::move(layout);
    }
  };
  auto tool = std::make_shared<Tool>();
  LinuxHostSettings host([tool]() -> std::optional<std::string> {
    ++tool->runs;
    std::lock_guard lock(tool->mutex);
    return tool->answer;
  });
  EXPECT_EQ(host.keyboardLayout(), std::nullopt);

  tool->answerWith("de:nodeadkeys");
  ASSERT_TRUE(testing::waitUntil([&] { return host.keyboardLayout() == "de:nodeadkeys"; }));

  std::atomic<int> changes{0};
  auto watch = host.watchKeyboardLayout([&] { ++changes; });
  tool->answerWith("fr");
  EXPECT_TRUE(testing::waitUntil([&] { return changes > 0; }));
  EXPECT_EQ(host.keyboardLayout(), "fr");
  watch.reset();
  EXPECT_GT(tool->runs.load(), 1);
}

}  // namespace
}  // namespace halcyte
