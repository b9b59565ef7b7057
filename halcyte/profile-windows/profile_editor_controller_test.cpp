// The profile windows' controller: the suggested colour, what a new profile
// gets, its windows' reuse, the confirmed deletes with their re-check and
// repairs, and the preview PNG.


#include <QImage>
#include <QLineEdit>
#include <QPushButton>
#include <filesystem>

#include "halcyte/profile-windows/new_profile_form.h"
#include "halcyte/profile-windows/profile_editor_test_support.h"
#include "halcyte/profile-windows/profile_picker_view.h"

namespace halcyte {
namespace {

using testing::ProfileEditorFixture;
using Color = ProfileColor;

struct ProfileEditorController : ProfileEditorFixture {
  ProfilePickerView* pickerView() const {
    return controller->pickerWindow() ? controller->pickerWindow()->findChild<ProfilePickerView*>() : nullptr;
  }
  // Ticks the profiles in the Profiles window and presses Delete Selected.
  void deleteThroughPicker(const std::vector<UUID>& ids) {
    controller->presentPicker();
    auto* view = pickerView();
    ASSERT_TRUE(view);
    for (auto& id : ids) view->model().setTicked(id, true);
    view->deleteButton()->click();
  }
};

// The first colour no profile has; colourless profiles block nothing, and a
// full palette starts over at blue.
TEST_F(ProfileEditorController, SuggestsTheFirstColourNoProfileHas) {
  makeController();
  struct Case {
    std::vector<std::optional<Color>> existing;
    Color expected;
  } cases[] = {
      {{}, Color::blue},
      {{Color::blue, Color::green}, Color::red},
      {{std::nullopt, std::nullopt, Color::blue}, Color::red},
      {{Color::blue, Color::red, Color::green, Color::orange, Color::purple, Color::pink, Color::teal, Color::gray},
       Color::blue},
  };
  for (const auto& c : cases) {
    for (auto& profile : state->profileManager().allProfiles()) state->profileManager().deleteProfile(profile.id());
    for (auto& color : c.existing) addProfile("p", color);
    EXPECT_EQ(controller->suggestedColor(), c.expected) << c.existing.size() << " profiles";
  }
}

// A new profile keeps its data, shares the clipboard, passkeys and links but
// not passwords, and becomes the selected profile with one version bump.
TEST_F(ProfileEditorController, CreatesWithTheNewProfileDefaultsAndSelectsIt) {
  makeController();
  auto before = state->profileVersion();
  auto created = controller->createProfile("  Work ", std::nullopt);
  ASSERT_TRUE(created);
  auto stored = state->profileManager().profile(created->id());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->name, "  Work ") << "the name is taken as given";
  EXPECT_FALSE(stored->color);
  ProfileSettings expected;
  expected.persistent = expected.enableClipboardSharing = expected.keychainPasskeys = expected.enableLinkSender = true;
  expected.keychainPasswords = false;
  EXPECT_EQ(stored->settings, expected);
  EXPECT_EQ(state->selectedProfileID(), created->id());
  EXPECT_EQ(state->profileVersion(), before + 1);
}

// A visible Profiles window is brought forward with its search kept; after a
// close the next request builds a fresh one.
TEST_F(ProfileEditorController, ReusesAVisibleProfilesWindowAndRebuildsAClosedOne) {
  makeController();
  controller->presentPicker();
  QWidget* first = controller->pickerWindow();
  ASSERT_TRUE(first && first->isVisible());
  EXPECT_EQ(first->windowTitle(), "Profiles");
  EXPECT_FALSE(first->testAttribute(Qt::WA_DeleteOnClose));
  pickerView()->searchField()->setText("wor");
  controller->presentPicker();
  EXPECT_EQ(controller->pickerWindow(), first);
  EXPECT_EQ(pickerView()->searchField()->text(), "wor");

  first->close();
  EXPECT_EQ(controller->pickerWindow(), first) << "a closed window stays referenced";
  controller->presentPicker();
  EXPECT_NE(controller->pickerWindow(), first);
  EXPECT_EQ(pickerView()->searchField()->text(), "");
  EXPECT_EQ(pickerView()->model().selection().size(), 0u);
}

// The New Profile window creates through the controller, closes itself and
// opens the new profile's settings on the general category.
TEST_F(ProfileEditorController, NewProfileWindowCreatesAndOpensTheSettings) {
  makeController();
  addProfile("Home", Color::blue);
  controller->presentNewProfile();
  QWidget* window = controller->newProfileWindow();
  ASSERT_TRUE(window);
  controller->presentNewProfile();
  EXPECT_EQ(controller->newProfileWindow(), window);
  auto* form = window->findChild<NewProfileForm*>();
  ASSERT_TRUE(form);
  EXPECT_EQ(form->color(), Color::red) << "the suggested colour";
  form->setName(" Travel\t");
  form->createButton()->click();
  EXPECT_EQ(controller->newProfileWindow(), nullptr);
  EXPECT_EQ(names(), (std::vector<std::string>{"Home", "Travel"}));
  waitForSettings();
  ASSERT_EQ(settingsViews.size(), 1u);
  EXPECT_EQ(settingsViews[0].draft.name, "Travel");
  EXPECT_EQ(settingsViews[0].draft.color, Color::red);
  EXPECT_EQ(settingsViews[0].initialCategory, SettingsCategory::general);
  settle();
}

// One profile: a refusal while it is open, the warning that names what goes,
// the re-check after "Delete" (a window of it opened meanwhile), and Cancel.
TEST_F(ProfileEditorController, SingleDeleteConfirmsAndChecksAgainAfterTheAnswer) {
  makeController();
  auto saved = addProfile("Saved", Color::blue, true);
  auto scratch = addProfile("Scratch", Color::red, false);
  auto version = state->profileVersion();

  host->inUse = {saved.id()};
  alerts.answer(0);
  controller->confirmDelete(saved.id());
  ASSERT_EQ(alerts.shown().size(), 1u);
  EXPECT_EQ(alerts.shown()[0].alert.messageText, "\u201CSaved\u201D is open");
  EXPECT_EQ(alerts.shown()[0].alert.buttons, std::vector<std::string>{"OK"});

  host->inUse.clear();
  alerts.answer(1);  // Cancel
  controller->confirmDelete(saved.id());
  EXPECT_EQ(alerts.shown()[1].alert.messageText, "Delete \u201CSaved\u201D?");
  EXPECT_EQ(alerts.shown()[1].alert.informativeText,
            "This will permanently delete the profile and all its saved browsing data.");
  EXPECT_EQ(alerts.shown()[1].alert.buttons, (std::vector<std::string>{"Delete", "Cancel"}));

  alerts.answer(0);
  alerts.whileUp = [&] { host->inUse = {scratch.id()}; };
  controller->confirmDelete(scratch.id());
  EXPECT_EQ(alerts.shown()[2].alert.informativeText, "This will delete the profile.");
  EXPECT_EQ(alerts.shown().size(), 3u) << "dropped silently";
  EXPECT_EQ(names(), (std::vector<std::string>{"Saved", "Scratch"}));
  EXPECT_EQ(state->profileVersion(), version) << "nothing deleted, nothing bumped";

  host->inUse.clear();
  alerts.answer(0);
  controller->confirmDelete(scratch.id());
  EXPECT_EQ(names(), std::vector<std::string>{"Saved"});
  EXPECT_EQ(state->profileVersion(), version + 1);

  controller->confirmDelete(UUID::random());  // unknown: nothing, no alert
  EXPECT_EQ(alerts.shown().size(), 4u);
}

// A managed profile is never deleted and asks nothing.
TEST_F(ProfileEditorController, ManagedProfilesAreLeftAloneSilently) {
  UUID corp = putManaged("Corp");
  makeController();
  ASSERT_TRUE(state->profileManager().isManaged(corp));
  controller->confirmDelete(corp);
  EXPECT_TRUE(alerts.shown().empty());
  EXPECT_TRUE(state->profileManager().profile(corp));
}

// After a delete the selection moves to the first remaining profile (or
// none) and a start-up default naming a deleted profile is emptied.
TEST_F(ProfileEditorController, DeletingRepairsTheSelectionAndTheStartupDefault) {
  makeController();
  auto a = addProfile("A");
  auto b = addProfile("B");
  state->setSelectedProfileID(b.id());
  state->setLaunchProfileID(b.id());
  alerts.answer(0);
  controller->confirmDelete(b.id());
  EXPECT_EQ(state->selectedProfileID(), a.id());
  EXPECT_FALSE(state->launchProfileID());
  EXPECT_EQ(defaults.stringValue("launch.defaultProfileID"), "");

  state->setLaunchProfileID(a.id());
  alerts.answer(0);
  controller->confirmDelete(a.id());
  EXPECT_FALSE(state->selectedProfileID()) << "no profile left";
}

// Several at once: one alert with the count (also for one), nothing at all
// when one of them is open, and the re-check after "Delete".
TEST_F(ProfileEditorController, MultipleDeleteAsksOnceAndDeletesAllOrNothing) {
  makeController();
  auto a = addProfile("A");
  auto b = addProfile("B");
  auto c = addProfile("C");

  alerts.answer(0);
  deleteThroughPicker({a.id()});
  ASSERT_EQ(alerts.shown().size(), 1u);
  EXPECT_EQ(alerts.shown()[0].alert.messageText, "Delete 1 profiles?");
  EXPECT_EQ(names(), (std::vector<std::string>{"B", "C"}));
  EXPECT_TRUE(pickerView()->model().selection().empty()) << "the deleted tick was pruned";

  // B is ticked, then opens: the window's tick stays until the next change, and the request does nothing.
  pickerView()->model().setTicked(b.id(), true);
  pickerView()->model().setTicked(c.id(), true);
  host->inUse = {b.id()};
  pickerView()->deleteButton()->click();
  EXPECT_EQ(alerts.shown().size(), 1u) << "no alert";
  EXPECT_EQ(names(), (std::vector<std::string>{"B", "C"}));

  host->inUse.clear();
  alerts.answer(0);
  alerts.whileUp = [&] { host->inUse = {c.id()}; };
  pickerView()->deleteButton()->click();
  EXPECT_EQ(alerts.shown()[1].alert.messageText, "Delete 2 profiles?");
  EXPECT_EQ(names(), (std::vector<std::string>{"B", "C"})) << "C opened while the alert was up";

  host->inUse.clear();
  auto version = state->profileVersion();
  alerts.answer(0);
  pickerView()->deleteButton()->click();
  EXPECT_TRUE(names().empty());
  EXPECT_EQ(state->profileVersion(), version + 1) << "one bump for the whole request";
}

// What a delete could not remove is reported in one alert rather than lost
// (here the keychain refuses to let go of the secrets and the disk key).
TEST_F(ProfileEditorController, ReportsWhatADeleteCouldNotRemove) {
  makeController();
  auto a = addProfile("Alpha");
  auto b = addProfile("Beta");
  keychain.unavailable = true;
  alerts.answer(0);  // Delete
  alerts.answer(0);  // OK
  deleteThroughPicker({a.id(), b.id()});
  EXPECT_TRUE(names().empty()) << "the profiles leave the list before the keychain answers";
  ASSERT_EQ(alerts.shown().size(), 1u) << "the report waits for every deletion of the batch";
  ASSERT_TRUE(testing::waitUntil([&] {
    executor.runPending();
    return alerts.shown().size() == 2u;
  }));
  keychain.unavailable = false;
  const Alert& report = alerts.shown()[1].alert;
  EXPECT_EQ(report.messageText, "Some browsing data could not be deleted");
  for (const char* expected : {"Alpha: its passwords and VPN secrets in the keychain",
                               "Beta: its disk key in the keychain"}) {
    EXPECT_NE(report.informativeText.find(expected), std::string::npos) << report.informativeText;
  }
  EXPECT_TRUE(names().empty()) << "the profiles themselves are gone";
}

// The preview: a 700 x 560 PNG drawn from its own store in a private
// directory, which is gone afterwards, whether the preview was written or
// not; the running state's store is untouched. Its rows are drawn, not
// left as black boxes. A path that cannot be written is the write's own
// error.
TEST_F(ProfileEditorController, RendersThePreviewFromItsOwnStoreAndLeavesNothingBehind) {
  makeController();
  testing::TempDir runtime;
  ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  auto previewDirectories = [&] {
    int count = 0;
    for (auto& entry : std::filesystem::directory_iterator(runtime.path())) {
      if (entry.path().filename().string().rfind("halcyte-picker-preview-", 0) == 0) ++count;
    }
    return count;
  };
  auto out = runtime.path() / "picker.png";
  QtProfileEditorController::renderPickerPreview(out);
  QImage image(QString::fromStdString(out.string()));
  ASSERT_FALSE(image.isNull());
  EXPECT_EQ(image.size(), QSize(700, 560));
  EXPECT_TRUE(names().empty());
  EXPECT_EQ(previewDirectories(), 0);
  int black = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      QColor pixel = image.pixelColor(x, y);
      if (std::max({pixel.red(), pixel.green(), pixel.blue()}) < 24) ++black;
    }
  }
  // Text is a few percent of the picture; three black rows were a third of it.
  EXPECT_LT(black, image.width() * image.height() / 20);

  EXPECT_THROW(QtProfileEditorController::renderPickerPreview(runtime.path() / "missing" / "x.png"),
               std::filesystem::filesystem_error);
  EXPECT_EQ(previewDirectories(), 0);
  ::unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
}  // namespace halcyte
