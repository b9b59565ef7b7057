#pragma once

// A preview application state on a manual-clock executor for the setup
// window's tests, and a clipboard that records what was copied.

#include <gtest/gtest.h>

#include <QApplication>
#include <memory>
#include <string>
#include <vector>

#include "halcyte/app-state/app_state.h"
#include "halcyte/window-kit/clipboard.h"
#include "testing/fake_host_settings.h"
#include "testing/fake_main_executor.h"
#include "testing/memory_keychain.h"
#include "testing/test_support.h"

namespace halcyte::testing {

class RecordingClipboard final : public Clipboard {
 public:
  void setText(const std::string& text) override { copied.push_back(text); }
  std::vector<std::string> copied;
};

struct SetupStateFixture : ::testing::Test {
  TempDir storage;
  FakeMainExecutor executor;
  UserDefaults defaults{std::filesystem::path{}};
  FakeHostSettings host;
  MemoryKeychain keychain;
  std::shared_ptr<AppState> state =
      AppState::createPreview(storage.path() / "root", AppState::Environment{executor, defaults, host, keychain});
  RecordingClipboard clipboard;

  // Runs what the views scheduled: posted tasks, and widgets they replaced.
  void settle() {
    executor.runPending();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QApplication::processEvents();
  }

  // The profile store resolves its folder on a worker thread and reports back
  // through the executor: let it finish before the executor goes away.
  void TearDown() override {
    ASSERT_TRUE(waitUntil([&] {
      executor.runPending();
      return state->profileManager().isReady();
    }));
  }
};

}  // namespace halcyte::testing
