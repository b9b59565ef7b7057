// GSettings read in this process: values follow the change signal, missing
// schemas and keys read as none, and no gsettings tool is ever run. The
// settings live in GSettings' memory backend, never in the user's own.

#include "Platform/settings/gsettings_monitor.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "testing/stand_in_tools.h"
#include "testing/test_support.h"

namespace halcyte {
namespace {

constexpr const char* kSources = "org.gnome.desktop.input-sources";

class GSettingsMonitorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Chosen once per process, before the first GSettings use.
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
  }
  void SetUp() override {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    GSettingsSchema* schema = source ? g_settings_schema_source_lookup(source, kSources, TRUE) : nullptr;
    if (!schema) GTEST_SKIP() << "the desktop's GSettings schemas are not installed";
    g_settings_schema_unref(schema);
    writer_ = g_settings_new(kSources);
  }
  void TearDown() override {
    if (!writer_) return;
    g_settings_reset(writer_, "sources");
    g_settings_reset(writer_, "mru-sources");
    g_object_unref(writer_);
  }
  // As the desktop's input-source switcher writes them.
  void setSources(const char* key, const char* text) {
    GVariant* value = g_variant_parse(G_VARIANT_TYPE("a(ss)"), text, nullptr, nullptr, nullptr);
    ASSERT_TRUE(value);
    ASSERT_TRUE(g_settings_set_value(writer_, key, value));
  }

  GSettings* writer_ = nullptr;
};

// A change reaches the watch of that key with the new value already readable,
// a watch of another key hears nothing, and a watch that is gone is never
// called again; schemas and keys that do not exist read as none.
TEST_F(GSettingsMonitorTest, FollowsTheChangeSignalOfTheWatchedKeys) {
  GSettingsMonitor monitor({{kSources, "sources"},
                            {kSources, "mru-sources"},
                            {kSources, "no-such-key"},
                            {"org.example.no-such-schema", "sources"}});
  EXPECT_EQ(monitor.value(kSources, "sources"), "@a(ss) []");
  EXPECT_EQ(monitor.value(kSources, "no-such-key"), std::nullopt);
  EXPECT_EQ(monitor.value("org.example.no-such-schema", "sources"), std::nullopt);
  EXPECT_EQ(monitor.value(kSources, "xkb-options"), std::nullopt);  // not watched

  std::atomic<int> sourcesChanges{0}, mruChanges{0};
  auto sources = monitor.watch({{kSources, "sources"}}, [&](const GSettingsKey& key) {
    EXPECT_EQ(key.key, "sources");
    ++sourcesChanges;
  });
  auto mru = monitor.watch({{kSources, "mru-sources"}}, [&](const GSettingsKey&) { ++mruChanges; });

  setSources("sources", "[('ibus', 'mozc-jp'), ('xkb', 'us')]");
  ASSERT_TRUE(testing::waitUntil([&] { return sourcesChanges == 1; }));
  EXPECT_EQ(monitor.value(kSources, "sources"), "[('ibus', 'mozc-jp'), ('xkb', 'us')]");
  EXPECT_EQ(mruChanges, 0);

  sources.reset();
  setSources("sources", "[('xkb', 'de')]");
  ASSERT_TRUE(testing::waitUntil([&] { return monitor.value(kSources, "sources") == "[('xkb', 'de')]"; }));
  EXPECT_EQ(sourcesChanges, 1);
}

// The host's settings read GNOME's keys through the monitor: the selected
// input source and the layout follow a switch at once, the input-source watch
// hears it, and the gsettings tool (a stand-in that hangs) is never started.
TEST_F(GSettingsMonitorTest, HostSettingsReadTheDesktopWithoutTheTool) {
  testing::TempDir dir;
  // No X display, whatever the caller's: the layout comes from the desktop's settings alone.
  testing::StandInTools tools({{"STANDIN_STARTED", (dir / "started").string()}, {"DISPLAY", ""}});
  LinuxHostSettings host;
  std::atomic<int> changes{0};
  auto watch = host.watchInputSource([&] { ++changes; });
  if (!watch) {
    // The sources start empty in the memory backend; a desktop without them offers no signal.
    setSources("sources", "[('xkb', 'fr+azerty')]");
    ASSERT_TRUE(testing::waitUntil([&] { return host.keyboardLayout() == "fr:azerty"; }));
    watch = host.watchInputSource([&] { ++changes; });
  }
  ASSERT_TRUE(watch);
  auto layoutWatch = host.watchKeyboardLayout([&] { ++changes; });

  setSources("mru-sources", "[('ibus', 'libpinyin'), ('xkb', 'us')]");
  setSources("sources", "[('xkb', 'us'), ('ibus', 'libpinyin')]");
  ASSERT_TRUE(testing::waitUntil([&] { return host.keyboardLayout() == "us"; }));
  EXPECT_EQ(host.inputSource(), (HostInputSource{"ibus", "libpinyin"}));
  EXPECT_TRUE(testing::waitUntil([&] { return changes >= 2; }));
  (void)host.keyRepeat();
  (void)host.naturalScrolling();
  (void)host.darkAppearance();
  EXPECT_FALSE(std::filesystem::exists(dir / "started")) << "a gsettings process was started";
}

}  // namespace
}  // namespace halcyte
