// A profile deleted by a script, on the application's own delegate and profile
// editor: what named the profile is repaired as after the editor's delete.

#include <gtest/gtest.h>

#include "halcyte/delegate/delegate_profile_editor_host.h"
#include "halcyte/delegate/delegate_scripting_host.h"
#include "halcyte/delegate/gui_app_delegate_test_support.h"
#include "halcyte/profile-windows/qt_profile_editor_controller.h"
#include "halcyte/scripting/script_commands.h"

namespace halcyte {
namespace {

struct ScriptedProfileDelete : testing::DelegateFixture {
  ScriptedProfileDelete() {
    customizeDelegate = [this](GUIAppDelegate::Environment& env) {
      env.makeProfileEditor = [this](GUIAppDelegate& delegate) {
        return std::make_unique<QtProfileEditorController>(QtProfileEditorController::Environment{
            state, std::make_shared<DelegateProfileEditorHost>(delegate.weak_from_this()), alerts, keychain, {}});
      };
    };
  }
};

// A scripted DeleteProfile of the selected launch profile moves the selection
// to a remaining profile, drops the launch profile and bumps the version, so
// no window or picker goes on naming a profile that is gone.
TEST_F(ScriptedProfileDelete, RepairsWhatNamedTheProfile) {
  startReady();
  auto work = addProfile("Work");
  addProfile("Home");
  state->setSelectedProfileID(work.id());
  state->setLaunchProfileID(work.id());
  auto version = state->profileVersion();

  auto scripting = std::make_shared<DelegateScriptingHost>(delegate, keychain, executor);
  ScriptContext context{executor, defaults, host, alerts, scripting};
  std::optional<ScriptResult> answer;
  ScriptCommands::perform(ScriptCommand::deleteProfile, context, ScriptInput{"Work", nlohmann::json::object()},
                          [&](ScriptResult result) { answer = result; });

  EXPECT_FALSE(state->profileManager().profile(work.id())) << "gone before the keyring answers";
  ASSERT_TRUE(testing::waitUntil([&] {
    executor.runPending();
    return answer.has_value();
  }));
  EXPECT_EQ(*answer, ScriptResult::nothing());
  auto remaining = state->profileManager().allProfiles();
  ASSERT_FALSE(remaining.empty());
  EXPECT_EQ(state->selectedProfileID(), remaining.front().id());
  EXPECT_FALSE(state->launchProfileID());
  EXPECT_GT(state->profileVersion(), version);
}

}  // namespace
}  // namespace halcyte
