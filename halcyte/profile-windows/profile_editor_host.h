#pragma once

// What the profile windows' controller asks of the application delegate: is
// a profile in use, open a profile's window, the open sessions and their
// restart, and the two consent windows. The delegate's adapter holds the
// delegate weakly, so every call is harmless once it is gone. Main sequence.

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "Platform/core/task.h"
#include "Platform/core/uuid.h"
#include "SandboxEngine/profiles/profile.h"

namespace halcyte {

class ProfileEditorHost {
 public:
  // One open browser session: an opaque handle for restartSession and the
  // profile it was opened with.
  struct OpenSession {
    std::shared_ptr<void> handle;
    std::optional<UUID> profileID;
  };

  virtual ~ProfileEditorHost() = default;

  // True while a window is being created, or while a live or retired session
  // of the profile still holds its VM.
  virtual bool hasProfileResourcesInUse(const UUID& profileID) = 0;
  // Opens the profile's window, or brings its open one forward.
  virtual void openWindow(const UUID& profileID) = 0;
  // The live sessions in opening order (retired ones not included).
  virtual std::vector<OpenSession> sessions() = 0;
  // Replaces the session by a new window of `profile`.
  virtual Task<void> restartSession(OpenSession session, Profile profile) = 0;
  virtual void showWarpEULA(std::function<void()> onAccepted) = 0;
  virtual void showPhishingConsent(std::function<void()> onAccepted) = 0;
};

}  // namespace halcyte
