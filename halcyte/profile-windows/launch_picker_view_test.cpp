// The launch picker on the offscreen platform: the list's height and
// scrolling, the keyboard, the hover order, the network reset, creating a
// profile in the picker, and the default network and interface symbols.

#include "halcyte/profile-windows/launch_picker_view.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QEnterEvent>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include "halcyte/profile-windows/network_field.h"
#include "halcyte/profile-windows/new_profile_form.h"

namespace halcyte {
namespace {

using Interface = VMConfig::BridgedInterface;

struct LaunchPicker : ::testing::Test {
  UserDefaults defaults{std::filesystem::path{}};
  std::vector<Profile> profiles;
  std::vector<Interface> interfaces = {{"en0", std::string("Wi-Fi")}, {"en7", std::string("USB 10/100/1000 LAN")}};
  std::vector<LaunchChoice> opened;
  int cancelled = 0;
  std::vector<Profile> created;
  std::unique_ptr<LaunchPickerView> view;

  Profile& add(const std::string& name, std::string network = "") {
    ProfileSettings settings;
    settings.networkInterface = std::move(network);
    profiles.emplace_back(name, "", std::nullopt, settings);
    return profiles.back();
  }
  void make(std::optional<UUID> preselect = std::nullopt) {
    LaunchPickerModel::Inputs inputs;
    inputs.interfaces = interfaces;
    inputs.suggestedColor = [] { return std::optional<ProfileColor>(ProfileColor::purple); };
    inputs.onCreateProfile = [this](const std::string& name, std::optional<ProfileColor> color) {
      ProfileSettings settings;
      settings.networkInterface = "en7";
      created.emplace_back(name, "", color, settings);
      return std::optional<Profile>(created.back());
    };
    inputs.onOpen = [this](LaunchChoice choice) { opened.push_back(choice); };
    inputs.onCancel = [this] { ++cancelled; };
    inputs.profiles = profiles;
    inputs.profileID = preselect ? *preselect : (profiles.empty() ? UUID::random() : profiles.front().id());
    view = std::make_unique<LaunchPickerView>(std::move(inputs), defaults);
    view->show();
    QApplication::setActiveWindow(view.get());
    QApplication::processEvents();
  }
  void TearDown() override {
    view.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  LaunchPickerModel& model() { return view->model(); }
  void key(Qt::Key k) { QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : view.get(), k); }
  int scroll() const { return view->profileList()->verticalScrollBar()->value(); }
};

// min(n, 4) x 40 + 46 high; only more than four profiles scroll.
TEST_F(LaunchPicker, ListHeightFollowsTheRowCount) {
  struct Case {
    std::size_t profiles;
    int height;
    bool scrolls;
  } cases[] = {{0, 46, false}, {1, 86, false}, {4, 206, false}, {5, 206, true}, {9, 206, true}};
  for (const auto& c : cases) {
    profiles.clear();
    for (std::size_t i = 0; i < c.profiles; ++i) add("P" + std::to_string(i));
    make();
    EXPECT_EQ(view->profileList()->height(), c.height) << c.profiles;
    EXPECT_EQ(view->profileList()->verticalScrollBarPolicy() != Qt::ScrollBarAlwaysOff, c.scrolls) << c.profiles;
    EXPECT_EQ(view->width(), 400);
  }
}

// The list has focus at once; the arrows stop at both ends and scroll the
// new selection into view, though the picker opens at the top.
TEST_F(LaunchPicker, ArrowKeysMoveWithinTheListAndScrollToTheSelection) {
  for (int i = 1; i <= 7; ++i) add("P" + std::to_string(i));
  make(profiles[5].id());
  EXPECT_TRUE(view->profileList()->hasFocus());
  EXPECT_EQ(scroll(), 0) << "opens at the top even with the sixth preselected";
  key(Qt::Key_Up);
  EXPECT_EQ(model().profileID(), profiles[4].id());
  key(Qt::Key_Down);
  key(Qt::Key_Down);
  EXPECT_EQ(model().profileID(), profiles[6].id());
  EXPECT_GT(scroll(), 0) << "the seventh row was scrolled into view";
  key(Qt::Key_Down);
  EXPECT_EQ(model().profileID(), profiles[6].id()) << "Down on the last stays";
  for (int i = 0; i < 8; ++i) key(Qt::Key_Up);
  EXPECT_EQ(model().profileID(), profiles[0].id()) << "Up on the first stays";
  EXPECT_EQ(scroll(), 0);

  // An id no row has: the arrows do nothing and Open hands it back.
  UUID stale = UUID::random();
  make(stale);
  key(Qt::Key_Down);
  key(Qt::Key_Return);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].profileID, stale);
  EXPECT_EQ(opened[0].network, "nat");
}

// Return at once opens the preselected profile on its default network;
// Escape cancels.
TEST_F(LaunchPicker, ReturnOpensAtOnceAndEscapeCancels) {
  add("Home");
  add("Office", "en0");
  make(profiles[1].id());
  key(Qt::Key_Return);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].profileID, profiles[1].id());
  EXPECT_EQ(opened[0].network, "en0");
  key(Qt::Key_Escape);
  EXPECT_EQ(cancelled, 1);
}

// Another profile brings its own default network, replacing a hand-chosen
// one; a click on the selected profile keeps it. A double-click only selects.
TEST_F(LaunchPicker, SelectingAnotherProfileResetsTheNetwork) {
  add("Home");
  add("Office", "en0");
  make();
  model().setNetwork("en7");
  QTest::mouseClick(view->profileRow(profiles[0].id()), Qt::LeftButton);
  EXPECT_EQ(model().network(), "en7") << "the same profile keeps the choice";
  QTest::mouseDClick(view->profileRow(profiles[1].id()), Qt::LeftButton);
  EXPECT_EQ(model().profileID(), profiles[1].id());
  EXPECT_EQ(model().network(), "en0");
  EXPECT_TRUE(opened.empty());
}

// Moving straight from A to B, with A's leave arriving after B's enter, keeps B highlighted.
TEST_F(LaunchPicker, HoverSurvivesALateLeave) {
  add("A");
  add("B");
  make();
  QWidget* a = view->profileRow(profiles[0].id());
  QWidget* b = view->profileRow(profiles[1].id());
  QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(a, &enter);
  QApplication::sendEvent(b, &enter);
  QApplication::sendEvent(a, &leave);
  EXPECT_EQ(model().hoveredProfile(), profiles[1].id());
  QApplication::sendEvent(b, &leave);
  EXPECT_FALSE(model().hoveredProfile());
}

// "New Profile…" opens the form as a sheet with the suggested colour; the
// created profile is appended, selected with its own network, and Return
// then opens it. Cancel in the sheet changes nothing.
TEST_F(LaunchPicker, CreatesAProfileInTheSheet) {
  add("Home");
  make();
  QTest::mouseClick(view->newProfileRow(), Qt::LeftButton);
  ASSERT_TRUE(view->sheet());
  EXPECT_EQ(view->sheet()->windowModality(), Qt::WindowModal);
  ASSERT_TRUE(view->sheetForm());
  view->sheetForm()->cancelButton()->click();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(view->sheet());
  EXPECT_EQ(model().profiles().size(), 1u);
  EXPECT_EQ(model().profileID(), profiles[0].id());

  QTest::mouseClick(view->newProfileRow(), Qt::LeftButton);
  NewProfileForm* form = view->sheetForm();
  ASSERT_TRUE(form);
  EXPECT_EQ(form->color(), ProfileColor::purple);
  form->setName("  Travel ");
  form->createButton()->click();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(view->sheet());
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].name, "Travel");
  ASSERT_EQ(model().profiles().size(), 2u);
  EXPECT_EQ(model().profiles().back().id(), created[0].id());
  EXPECT_EQ(model().profileID(), created[0].id());
  EXPECT_EQ(model().network(), "en7");
  EXPECT_TRUE(view->profileRow(created[0].id()));
  key(Qt::Key_Return);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].profileID, created[0].id());
}

// The rule: a profile's own setting wins, then the app-wide bridged
// interface; anything not offered falls back to NAT.
TEST(LaunchNetwork, DefaultNetworkRule) {
  std::vector<Interface> en0 = {{"en0", std::string("Wi-Fi")}};
  struct Case {
    const char* what;
    std::optional<std::string> profileSetting;  // none: no profile
    std::optional<std::string> mode, bridged;
    std::vector<Interface> interfaces;
    const char* expected;
  } cases[] = {
      {"no interfaces", "en0", "bridged", "en0", {}, "nat"},
      {"profile says nat", "nat", "bridged", "en0", en0, "nat"},
      {"follows the app", "", "bridged", "en0", en0, "en0"},
      {"app interface gone", "", "bridged", "en1", en0, "nat"},
      {"bridged without interface", "", "bridged", std::nullopt, en0, "nat"},
      {"bridged with empty interface", "", "bridged", "", en0, "nat"},
      {"other mode", "", "nat", "en0", en0, "nat"},
      {"profile interface gone", "en1", "bridged", "en0", en0, "nat"},
      {"profile interface", "en0", std::nullopt, std::nullopt, en0, "en0"},
      {"no profile", std::nullopt, "bridged", "en0", en0, "en0"},
  };
  for (const auto& c : cases) {
    UserDefaults defaults{std::filesystem::path{}};
    if (c.mode) defaults.set("vm.networkMode", *c.mode);
    if (c.bridged) defaults.set("vm.bridgedInterface", *c.bridged);
    std::optional<Profile> profile;
    if (c.profileSetting) {
      ProfileSettings settings;
      settings.networkInterface = *c.profileSetting;
      profile = Profile("p", "", std::nullopt, settings);
    }
    EXPECT_EQ(LaunchPickerView::defaultNetwork(profile, c.interfaces, defaults), c.expected) << c.what;
  }
}

TEST(LaunchNetwork, SymbolFollowsTheDisplayName) {
  struct Case {
    std::optional<std::string> name;
    const char* symbol;
  } cases[] = {
      {"Wi-Fi", "wifi"},
      {"WLAN", "wifi"},
      {"Thunderbolt Ethernet Slot 1", "bolt.horizontal"},
      {"USB 10/100/1000 LAN", "cable.connector"},
      {"Ethernet", "cable.connector"},
      {"VLAN 7", "cable.connector"},
      {"Bluetooth PAN", "network"},
      {std::nullopt, "network"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LaunchPickerView::symbol(Interface{"wlan0", c.name}), c.symbol) << c.name.value_or("(none)");
  }
}

// The menu: NAT alone without interfaces; otherwise a divider and one
// "Bridged — " entry each. A nameless interface reads as its id.
TEST_F(LaunchPicker, NetworkMenuAndLabel) {
  add("Home");
  interfaces.clear();
  make();
  QMenu* menu = view->networkField()->networkMenu();
  ASSERT_EQ(menu->actions().size(), 1);
  EXPECT_EQ(menu->actions()[0]->text(), "Shared (NAT)");
  EXPECT_TRUE(menu->actions()[0]->isChecked());
  EXPECT_EQ(model().networkDetail(), "Shares your computer's connection");

  interfaces = {{"en0", std::string("Wi-Fi")}, {"enp3s0", std::nullopt}};
  make();
  menu = view->networkField()->networkMenu();
  ASSERT_EQ(menu->actions().size(), 4);
  EXPECT_TRUE(menu->actions()[1]->isSeparator());
  EXPECT_EQ(menu->actions()[2]->text(), "Bridged \u2014 Wi-Fi (en0)");
  EXPECT_EQ(menu->actions()[3]->text(), "Bridged \u2014 enp3s0");
  menu->actions()[3]->trigger();
  EXPECT_EQ(model().network(), "enp3s0");
  EXPECT_TRUE(menu->actions()[3]->isChecked());
  EXPECT_EQ(model().networkTitle(), "enp3s0");
  EXPECT_EQ(model().networkSymbol(), "network");
  EXPECT_EQ(model().networkDetail(), "Bridged on enp3s0 \u00B7 its own address on that network");
}

}  // namespace
}  // namespace halcyte
