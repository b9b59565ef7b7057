#include "halcyte/chrome/native_tab_bar_model.h"

#include <gtest/gtest.h>

#include "testing/fake_main_executor.h"

namespace halcyte {
namespace {

using namespace std::chrono_literals;
using Property = NativeTabBarModel::Property;

TabInfo tab(const std::string& id, const std::string& url, bool active = false) {
  return TabInfo(id, "title " + id, url, active, std::nullopt, std::nullopt, false, false);
}

class NativeTabBarModelTest : public ::testing::Test {
 protected:
  NativeTabBarModelTest() {
    model_.addObserver([this](Property property) { changes_.push_back(property); });
  }

  std::string activeID() const {
    auto active = model_.activeTab();
    return active ? active->id : "";
  }

  testing::FakeMainExecutor main_;
  NativeTabBarModel model_{main_};
  std::vector<Property> changes_;
};

// A report equal to the current list notifies nobody; a callback always
// notifies; an observer learns which property changed.
TEST_F(NativeTabBarModelTest, OnlyRealChangesNotify) {
  std::vector<TabInfo> tabs{tab("a", "https://a.example/", true), tab("b", "https://b.example/x")};
  model_.setTabs(tabs);
  EXPECT_EQ(changes_, (std::vector<Property>{Property::tabs, Property::pendingAddress}));
  changes_.clear();
  model_.setTabs(tabs);
  model_.setEditingAddress(false);
  model_.setProfileName(std::nullopt);
  EXPECT_TRUE(changes_.empty());

  tabs[1].faviconPNG = std::string("\x89PNG");
  model_.setTabs(tabs);
  EXPECT_EQ(changes_, (std::vector<Property>{Property::tabs})) << "favicon bytes count";
  changes_.clear();
  model_.setOnClose(nullptr);
  model_.setOnClose(nullptr);
  model_.setOnWillFocusAddressField([] {});  // not observed
  model_.setProfileVersion(model_.profileVersion() + 1);
  EXPECT_EQ(changes_, (std::vector<Property>{Property::onClose, Property::onClose, Property::profileVersion}));

  // An observer may remove itself while being told.
  NativeTabBarModel::ObserverID self = 0;
  int calls = 0;
  self = model_.addObserver([&](Property) {
    ++calls;
    model_.removeObserver(self);
  });
  model_.setLiquidTabsEnabled(true);
  model_.setLiquidTabsEnabled(false);
  EXPECT_EQ(calls, 1);
}

// Active-tab repair: an unmarked report keeps the previous active tab when
// it is still there, else the first; an empty report leaves none and an
// empty address. A local switch that the guest contradicts switches back.
TEST_F(NativeTabBarModelTest, RepairsTheActiveTab) {
  struct Step {
    std::vector<TabInfo> report;
    const char* active;
    const char* address;
  };
  const Step steps[] = {
      {{tab("a", "https://a.example/"), tab("b", "https://b.example/p?q=1#f")}, "a", "a.example"},
      {{tab("a", "https://a.example/"), tab("b", "https://b.example/p?q=1#f", true)}, "b", "b.example/p?q=1#f"},
      {{tab("a", "https://a.example/"), tab("b", "https://b.example/p?q=1#f")}, "b", "b.example/p?q=1#f"},
      {{tab("c", "about:blank"), tab("a", "https://a.example/")}, "c", ""},
      {{}, "", ""},
      {{tab("a", "https://a.example/", true), tab("b", "https://b.example/", true)}, "a", "a.example"},
  };
  for (const auto& step : steps) {
    model_.setTabs(step.report);
    EXPECT_EQ(activeID(), step.active);
    EXPECT_EQ(model_.pendingAddress(), step.address);
  }

  model_.markActiveLocally("b");
  EXPECT_EQ(activeID(), "b");
  EXPECT_EQ(model_.pendingAddress(), "b.example");
  model_.setTabs({tab("a", "https://a.example/", true), tab("b", "https://b.example/")});
  EXPECT_EQ(activeID(), "a") << "the guest's report wins";
  EXPECT_EQ(model_.pendingAddress(), "a.example");
  model_.markActiveLocally("zz");
  EXPECT_EQ(activeID(), "") << "an unknown id leaves no tab active";
}

// Drafts follow their tab across switches; an address that only shows the
// page is never a draft; a page change of the active tab drops its draft
// and, unless the user is typing, shows the new address.
TEST_F(NativeTabBarModelTest, DraftsFollowTheirTabs) {
  std::vector<TabInfo> tabs{tab("a", "https://a.example/", true), tab("b", "https://b.example/")};
  model_.setTabs(tabs);
  model_.setEditingAddress(true);
  model_.setPendingAddress("typed in a");
  model_.markActiveLocally("b");
  EXPECT_EQ(model_.pendingAddress(), "b.example");
  EXPECT_EQ(model_.addressDraft("a"), "typed in a");
  model_.setEditingAddress(false);
  tabs[0].active = false;
  tabs[1].active = true;
  model_.setTabs(tabs);  // the guest confirms: the text stays
  EXPECT_EQ(model_.pendingAddress(), "b.example");

  // Leaving b, whose field shows its own address, files no draft; b's page
  // changes in the background.
  model_.markActiveLocally("a");
  EXPECT_EQ(model_.pendingAddress(), "typed in a");
  EXPECT_FALSE(model_.drafts().count("b"));
  tabs = {tab("a", "https://a.example/", true), tab("b", "https://b.example/new")};
  model_.setTabs(tabs);
  EXPECT_EQ(model_.pendingAddress(), "typed in a") << "a's page did not change";
  model_.markActiveLocally("b");
  EXPECT_EQ(model_.pendingAddress(), "b.example/new");

  // The active tab's page changes while typing: the text stays, its draft goes.
  model_.markActiveLocally("a");
  model_.setEditingAddress(true);
  model_.setPendingAddress("still typing");
  tabs = {tab("a", "https://a.example/next", true), tab("b", "https://b.example/new")};
  model_.setTabs(tabs);
  EXPECT_EQ(model_.pendingAddress(), "still typing");
  EXPECT_FALSE(model_.drafts().count("a"));
  model_.setEditingAddress(false);
  tabs[0].url = "https://a.example/last";
  model_.setTabs(tabs);
  EXPECT_EQ(model_.pendingAddress(), "a.example/last");

  // addressDraft on the active tab: none while not editing without a draft,
  // the text while editing unless it only shows the page.
  model_.setPendingAddress("other text");
  EXPECT_EQ(model_.addressDraft("a"), std::nullopt);
  model_.setEditingAddress(true);
  EXPECT_EQ(model_.addressDraft("a"), "other text");
  model_.setPendingAddress("a.example/last");
  EXPECT_EQ(model_.addressDraft("a"), std::nullopt);
  model_.setPendingAddress("https://a.example/last");
  EXPECT_EQ(model_.addressDraft("a"), std::nullopt);

  // A tab missing from a report loses its draft.
  model_.setPendingAddress("for b");
  model_.markActiveLocally("b");
  model_.setTabs({tab("b", "https://b.example/new", true)});
  EXPECT_TRUE(model_.drafts().empty());
}

// A draft adopted for a tab not yet listed survives reports without it,
// shows when the tab becomes active, and is dropped once a later report
// lacks the tab.
TEST_F(NativeTabBarModelTest, AnAdoptedDraftAwaitsItsTab) {
  model_.setTabs({tab("a", "about:blank", true)});
  model_.adoptAddressDraft("carried over", "torn");
  for (int i = 0; i < 3; ++i) model_.setTabs({tab("a", "about:blank", true)});
  EXPECT_EQ(model_.addressDraft("torn"), "carried over");
  model_.setTabs({tab("a", "about:blank"), tab("torn", "https://t.example/", true)});
  EXPECT_EQ(model_.pendingAddress(), "carried over");
  model_.setTabs({tab("a", "about:blank", true)});
  EXPECT_EQ(model_.addressDraft("torn"), std::nullopt);

  changes_.clear();
  model_.adoptAddressDraft("now", "a");
  EXPECT_EQ(model_.pendingAddress(), "now") << "the active tab shows it at once";
  EXPECT_EQ(changes_, (std::vector<Property>{Property::drafts, Property::pendingAddress}));
}

// Navigating ends at the first of: a report with another URL, a report
// without the tab, or 6 s. The check is never moved or cancelled.
TEST_F(NativeTabBarModelTest, NavigatingEndsThreeWays) {
  std::vector<TabInfo> tabs{tab("a", "https://a.example/", true), tab("b", "https://b.example/")};
  model_.setTabs(tabs);

  model_.beginNavigating("a");
  model_.setTabs(tabs);
  EXPECT_EQ(model_.navigatingTabID(), "a") << "the same URL: still under way";
  tabs[0].url = "https://a.example/next";
  model_.setTabs(tabs);
  EXPECT_EQ(model_.navigatingTabID(), std::nullopt);

  model_.beginNavigating("b");
  model_.setTabs({tabs[0]});
  EXPECT_EQ(model_.navigatingTabID(), std::nullopt) << "the tab left the report";

  model_.beginNavigating("unknown");
  model_.setTabs({tabs[0]});
  EXPECT_EQ(model_.navigatingTabID(), std::nullopt) << "no source URL: the next report ends it";

  model_.beginNavigating("a");
  main_.advance(3s);
  model_.beginNavigating("a");  // does not move the deadline
  main_.advance(3s);
  EXPECT_EQ(model_.navigatingTabID(), std::nullopt);

  model_.beginNavigating("a");
  main_.advance(5s);
  model_.setTabs({tabs[0], tab("c", "https://c.example/")});
  model_.beginNavigating("c");
  main_.advance(1s);
  EXPECT_EQ(model_.navigatingTabID(), "c") << "a's old check leaves c alone";
  main_.advance(5s);
  EXPECT_EQ(model_.navigatingTabID(), std::nullopt);
}

// Arming survives a report that keeps its tab active and is cleared by one
// that makes another tab active, or by a local switch.
TEST_F(NativeTabBarModelTest, ArmingIsClearedWhenTheActiveTabChanges) {
  std::vector<TabInfo> tabs{tab("a", "https://a.example/", true), tab("b", "https://b.example/")};
  model_.setTabs(tabs);
  model_.setArmedTabID("a");
  model_.setTabs(tabs);
  EXPECT_EQ(model_.armedTabID(), "a");
  model_.setTabs({tab("a", "https://a.example/"), tab("b", "https://b.example/", true)});
  EXPECT_EQ(model_.armedTabID(), std::nullopt);
  model_.setArmedTabID("b");
  model_.markActiveLocally("b");
  EXPECT_EQ(model_.armedTabID(), "b");
  model_.markActiveLocally("a");
  EXPECT_EQ(model_.armedTabID(), std::nullopt);
}

TEST(NativeTabBarModelValues, NewTabURLsAndDisplayValues) {
  for (const char* url : {"", "about:blank", "chrome://newtab/", "chrome://new-tab-page/x"})
    EXPECT_TRUE(NativeTabBarModel::isNewTabURL(url)) << url;
  for (const char* url : {"about:blank#x", "chrome://history/", "https://newtab/"})
    EXPECT_FALSE(NativeTabBarModel::isNewTabURL(url)) << url;

  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"chrome://newtab/", ""},
      {"https://example.com/", "example.com"},
      {"https://example.com", "example.com"},
      {"https://u:p@example.com:8443/a%20b/c?x=1#f", "example.com/a b/c?x=1#f"},
      {"https://example.com/?#", "example.com"},
      {"data:text/plain,hi", "data:text/plain,hi"},
      {"file:///etc/hosts", "file:///etc/hosts"},
      {"https:///p", "https:///p"},  // no host: shown as written, not as the host "p"
      {"not a url", "not a url"},
  };
  for (const auto& [url, shown] : cases)
    EXPECT_EQ(NativeTabBarModel::displayValue(tab("t", url)), shown) << url;
  EXPECT_EQ(NativeTabBarModel::displayValue(std::nullopt), "");
}

}  // namespace
}  // namespace halcyte
