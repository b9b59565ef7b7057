#pragma once

// The Extensions page's transient state and operations: the address field
// and its add operation, the recommended switches and the custom rows. The
// add waits for the extension cache off the main sequence and lands in the
// draft whatever page is shown then; it is never cancelled, and one that
// ends after the editor is gone is dropped. Main sequence only.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Platform/core/uuid.h"
#include "SandboxEngine/profiles/profile_settings.h"
#include "halcyte/profile-settings/extension_cache_queue.h"

namespace halcyte {

class ExtensionsPageState {
 public:
  // The draft's settings, and the notice after each change of them or of
  // this state.
  struct Access {
    std::function<ProfileSettings&()> settings;
    std::function<void()> changed;
  };

  ExtensionsPageState(ExtensionCacheQueue& cache, Access access);
  ~ExtensionsPageState();

  bool showExtensionURLField() const { return state_->showURLField; }
  const std::string& extensionURL() const { return state_->url; }
  const std::optional<std::string>& extensionImportError() const { return state_->error; }
  bool extensionDownloading() const { return state_->downloading; }

  // "Add Extension…": opens the field; its text and any message stay.
  void openURLField();
  void setExtensionURL(std::string text);
  // Cancel: closes the field, empties it and clears the message; a running
  // download goes on.
  void cancelURLField();
  // The Add button: the raw text is not empty and no add is running.
  bool canAdd() const { return !state_->url.empty() && !state_->downloading; }
  // Return in the field: the add operation, unless one is running.
  void submitURLField();
  // addExtensionFromURL().
  void addExtensionFromURL();

  // A recommended row's switch: on while an entry of its ID is enabled.
  bool recommendedIsOn(const UserExtension& recommended) const;
  // On re-enables the first entry of its ID, else appends a copy and starts
  // a download whose outcome is ignored; off disables the first entry.
  void setRecommended(const UserExtension& recommended, bool on);
  // A custom row's switch and remove button, by the row's id.
  void setCustomEnabled(const UUID& id, bool on);
  void removeCustom(const UUID& id);

 private:
  struct State {
    ExtensionCacheQueue& cache;
    Access access;
    bool showURLField = false;
    std::string url;
    std::optional<std::string> error;
    bool downloading = false;
    void changed() const {
      if (access.changed) access.changed();
    }
  };
  static void downloaded(const std::weak_ptr<State>& weak, const std::string& id, std::optional<std::string> failure);
  static void named(const std::weak_ptr<State>& weak, const std::string& id, std::optional<std::string> name);

  std::shared_ptr<State> state_;
};

}  // namespace halcyte
