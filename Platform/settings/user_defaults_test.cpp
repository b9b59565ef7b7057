/*
 * Exercises the settings store through its public interface: typed reads, command-line pairs, the
 * argument domain, persistence and recovery from a broken file. The first two tests touch no file.
 * The others work in a temporary directory and open a second instance on the same path, which
 * shows what really reached the disk. Observers append keys to a vector, so both the set of
 * notifications and their order are checked.
 */
#include "Platform/settings/user_defaults.h"

#include <gtest/gtest.h>

#include "Platform/core/paths.h"
#include "testing/test_support.h"

namespace halcyte {
namespace {

// Typed reads see stored values over registered ones, and a value of another
// type counts as unset (so a registered default does not shine through it).
TEST(UserDefaults, TypedReadsTreatOtherTypesAsUnset) {
  // An empty path keeps this instance in memory.
  UserDefaults defaults{std::filesystem::path{}};
  defaults.registerDefaults({{"vm.mtu", 1500}, {"vm.energyMode", "automatic"}, {"flag", true}});
  EXPECT_EQ(defaults.integerValue("vm.mtu"), 1500);
  EXPECT_EQ(defaults.stringValue("vm.energyMode"), "automatic");
  defaults.set("vm.mtu", "9000");
  // The stored text "9000" stops the lookup before the registered 1500, so the integer read is
  // unset rather than falling back.
  EXPECT_FALSE(defaults.integerValue("vm.mtu"));
  EXPECT_EQ(defaults.stringValue("vm.mtu"), "9000");
  defaults.set("flag", 1);
  // A stored 1 is a number and not a Bool, and the registered true stays hidden behind it.
  EXPECT_FALSE(defaults.boolValue("flag"));
  EXPECT_EQ(defaults.doubleValue("flag"), 1.0);
  defaults.set("ratio", 0.5);
  EXPECT_FALSE(defaults.integerValue("ratio"));
  defaults.set("list", nlohmann::json::array({1, 2}));
  EXPECT_TRUE(defaults.arrayValue("list"));
  EXPECT_FALSE(defaults.dictionaryValue("list"));
  defaults.remove("vm.mtu");
  // With the stored text gone, the registered value shows again.
  EXPECT_EQ(defaults.integerValue("vm.mtu"), 1500);
}

// Command-line pairs: JSON where it parses, else text; options and a key
// without a value are not pairs.
TEST(UserDefaults, ArgumentsDomainReadsDashKeyValuePairs) {
  // The leading words have no dash and are passed over. "--storage-dir" and "/s" are each skipped
  // on their own, "-offset" consumes "-5" as its value, and "-last" has nothing after it.
  auto domain = UserDefaults::argumentsDomain({"__shot-ui", "picker", "/tmp/x.png", "-vm.displayScale", "2",
                                               "-automation.enabled", "true", "-title", "hello world", "--storage-dir",
                                               "/s", "-nothing", "null", "-offset", "-5", "-last"});
  // Numbers and true arrive as JSON types, while "null" stays a string.
  EXPECT_EQ(domain, (nlohmann::json{{"vm.displayScale", 2}, {"automation.enabled", true}, {"title", "hello world"},
                                    {"nothing", "null"}, {"offset", -5}}));
  // A lone dash has no key, "x" has no dash, and "-k" comes last without a value.
  EXPECT_EQ(UserDefaults::argumentsDomain({"-", "x", "-k"}), nlohmann::json::object());
}

// The argument domain is searched first and never written; observers hear
// only the keys whose value it changes.
TEST(UserDefaults, TheArgumentDomainShadowsStoredValuesAndIsNeverWritten) {
  testing::TempDir dir;
  auto file = dir / "defaults.json";
  std::vector<std::string> changed;
  {
    UserDefaults defaults(file);
    defaults.registerDefaults({{"vm.displayScale", 1}});
    defaults.set("automation.enabled", false);
    // The domain below gives this key the same value, so it must be missing from the
    // notifications.
    defaults.set("same", 7);
    // Added after the two set() calls, which therefore leave no trace in `changed`.
    defaults.addObserver([&](const std::string& key) { changed.push_back(key); });
    defaults.setArgumentDomain({{"automation.enabled", true}, {"vm.displayScale", 2}, {"same", 7}});
    EXPECT_EQ(defaults.boolValue("automation.enabled"), true);
    EXPECT_EQ(defaults.integerValue("vm.displayScale"), 2);
    // The 2 read above comes from the argument domain; nothing is stored under this key.
    EXPECT_FALSE(defaults.hasStoredValue("vm.displayScale"));
    defaults.set("unrelated", 1);  // writes the file, without the domain's values
    // A JSON string is not an object, so this empties the domain. The Bool falls back from true to
    // the stored false, and the scale from 2 to the registered 1.
    defaults.setArgumentDomain("not an object");
    EXPECT_EQ(defaults.argumentDomain(), nlohmann::json::object());
    EXPECT_EQ(defaults.boolValue("automation.enabled"), false);
  }
  // Keys changed by one call come sorted. The first pair is from setting the domain, the last from
  // emptying it, with the plain set() between them.
  EXPECT_EQ(changed, (std::vector<std::string>{"automation.enabled", "vm.displayScale", "unrelated",
                                               "automation.enabled", "vm.displayScale"}));
  UserDefaults reloaded(file);
  EXPECT_EQ(reloaded.boolValue("automation.enabled"), false);
  // The new instance registers nothing, so an unset scale proves that neither the argument 2 nor
  // the registered 1 was written.
  EXPECT_EQ(reloaded.integerValue("vm.displayScale"), std::nullopt);
}

// Values set by one instance are read back by another, and an observer hears effective changes
// until it is removed.
TEST(UserDefaults, PersistsAcrossInstancesAndNotifiesObservers) {
  testing::TempDir dir;
  // The "config" directory does not exist yet; the first save has to create it.
  auto file = dir / "config" / "defaults.json";
  std::vector<std::string> changed;
  {
    UserDefaults defaults(file);
    auto id = defaults.addObserver([&](const std::string& key) { changed.push_back(key); });
    defaults.set("automation.enabled", true);
    defaults.set("automation.enabled", true);  // unchanged: no notification
    defaults.set("profilePrefs.A.x", 3);
    defaults.removeObserver(id);
    // Stored after the observer is gone, so "late" is missing from the list checked below.
    defaults.set("late", 1);
  }
  EXPECT_EQ(changed, (std::vector<std::string>{"automation.enabled", "profilePrefs.A.x"}));
  UserDefaults reloaded(file);
  EXPECT_EQ(reloaded.boolValue("automation.enabled"), true);
  // The file also holds "automation.enabled" and "late", which the prefix filters out.
  EXPECT_EQ(reloaded.storedKeys("profilePrefs."), (std::vector<std::string>{"profilePrefs.A.x"}));
}

// A corrupt file is moved aside, never overwritten, and the registered
// defaults apply.
TEST(UserDefaults, KeepsACorruptFileAsideAndStartsFromDefaults) {
  testing::TempDir dir;
  auto file = dir / "defaults.json";
  // The closing brace is missing, so parsing fails although the beginning looks valid.
  ASSERT_TRUE(writeFileAtomically(file, "{\"vm.mtu\": 12"));
  UserDefaults defaults(file);
  defaults.registerDefaults({{"vm.mtu", 1280}});
  EXPECT_EQ(defaults.integerValue("vm.mtu"), 1280);
  std::string aside;
  // The suffix holds the time of the rename, so the file is found by the fixed part of its name.
  for (auto& entry : std::filesystem::directory_iterator(dir.path())) {
    if (entry.path().filename().string().rfind("defaults.json.corrupt-", 0) == 0) aside = entry.path();
  }
  ASSERT_FALSE(aside.empty());
  EXPECT_EQ(readFile(aside).value(), "{\"vm.mtu\": 12");
  // This writes a new defaults.json; the copy set aside must keep its bytes.
  defaults.set("vm.mtu", 1400);
  EXPECT_EQ(readFile(aside).value(), "{\"vm.mtu\": 12");
  // A fresh instance has no registered defaults, so 1400 can only come from the new file.
  EXPECT_EQ(UserDefaults(file).integerValue("vm.mtu"), 1400);
}

}  // namespace
}  // namespace halcyte
