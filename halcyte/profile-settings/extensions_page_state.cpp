/*
 * Runs the add operation and the switches of the Extensions page on the draft's settings. An add
 * goes from the address text through parseExtensionID and a duplicate check to the cache's
 * download, then to downloaded and named, which puts the entry in the list. The pending answers
 * hold State weakly, so they do nothing once it is gone. Operations that alter something end by
 * calling changed().
 */
#include "halcyte/profile-settings/extensions_page_state.h"

#include <QCoreApplication>
#include <algorithm>

#include "halcyte/profile-settings/extension_id.h"

namespace halcyte {
namespace {

QString extensionsText(const char* text) { return QCoreApplication::translate("ExtensionsPage", text); }

// The pointer goes into the vector, so it is good only until the list grows or loses entries.
UserExtension* entryFor(std::vector<UserExtension>& list, const std::string& extensionID) {
  auto found = std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.extensionID == extensionID; });
  return found == list.end() ? nullptr : &*found;
}

}  // namespace

ExtensionsPageState::ExtensionsPageState(ExtensionCacheQueue& cache, Access access)
    : state_(std::make_shared<State>(State{cache, std::move(access)})) {}

ExtensionsPageState::~ExtensionsPageState() = default;

void ExtensionsPageState::openURLField() {
  state_->showURLField = true;
  state_->changed();
}

void ExtensionsPageState::setExtensionURL(std::string text) {
  state_->url = std::move(text);  // the message stays until the next add or Cancel
  state_->changed();
}

void ExtensionsPageState::cancelURLField() {
  state_->showURLField = false;
  state_->url.clear();
  state_->error.reset();
  state_->changed();
}

void ExtensionsPageState::submitURLField() {
  if (!state_->downloading) addExtensionFromURL();
}

void ExtensionsPageState::addExtensionFromURL() {
  State& state = *state_;
  if (state.downloading) return;  // one add at a time
  state.error.reset();
  auto id = parseExtensionID(state.url);
  if (!id) {
    state.error = extensionsText("Invalid Chrome Web Store URL. Expected format: %1/detail/.../EXTENSION_ID")
                      .arg(QString::fromStdString(extensionStoreHost()))
                      .toStdString();
    return state.changed();
  }
  // The check covers disabled and recommended entries as well.
  if (entryFor(state.access.settings().userExtensions, *id)) {
    state.error = extensionsText("This extension is already added.").toStdString();
    return state.changed();
  }
  // Set before the download starts, because a cache may answer within the call; setting it
  // afterwards would overwrite the reset and leave the page busy for good.
  state.downloading = true;
  state.changed();
  std::weak_ptr<State> weak = state_;
  state.cache.download(*id, [weak, id = *id](std::optional<std::string> failure) {
    downloaded(weak, id, std::move(failure));
  });
}

void ExtensionsPageState::downloaded(const std::weak_ptr<State>& weak, const std::string& id,
                                     std::optional<std::string> failure) {
  auto state = weak.lock();
  if (!state) return;
  // The address and the open field are left as they are, so the user can try again.
  if (failure) {
    state->error = extensionsText("Failed to download extension: %1").arg(QString::fromStdString(*failure)).toStdString();
    state->downloading = false;
    return state->changed();
  }
  // The downloading flag stays set while the name is read, which keeps a second add out until
  // named is done.
  state->cache.extractName(id, [weak, id](std::optional<std::string> name) { named(weak, id, std::move(name)); });
}

void ExtensionsPageState::named(const std::weak_ptr<State>& weak, const std::string& id,
                                std::optional<std::string> name) {
  auto state = weak.lock();
  if (!state) return;
  auto& list = state->access.settings().userExtensions;
  // A recommended switch may have added the same ID during the download:
  // that entry is the one the user asked for, and no second one is made.
  if (UserExtension* existing = entryFor(list, id)) {
    existing->enabled = true;
  } else {
    // A package with no name, or an empty one, is listed under its ID.
    list.emplace_back(name && !name->empty() ? *name : id, id, false);
  }
  state->url.clear();
  state->showURLField = false;
  state->downloading = false;
  state->changed();
}

bool ExtensionsPageState::recommendedIsOn(const UserExtension& recommended) const {
  const auto& list = state_->access.settings().userExtensions;
  return std::any_of(list.begin(), list.end(),
                     [&](const auto& e) { return e.extensionID == recommended.extensionID && e.enabled; });
}

void ExtensionsPageState::setRecommended(const UserExtension& recommended, bool on) {
  auto& list = state_->access.settings().userExtensions;
  UserExtension* existing = entryFor(list, recommended.extensionID);
  if (existing) {
    // The match is by ID alone, so this may be an entry the user added by address; it keeps its
    // curated flag, and nothing is downloaded again.
    existing->enabled = on;
  } else if (on) {
    UserExtension copy = recommended;
    copy.enabled = true;
    copy.curated = true;
    list.push_back(std::move(copy));
    state_->cache.download(recommended.extensionID, [](std::optional<std::string>) {});
  } else {
    return;
  }
  state_->changed();
}

void ExtensionsPageState::setCustomEnabled(const UUID& id, bool on) {
  auto& list = state_->access.settings().userExtensions;
  auto found = std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.id == id; });
  if (found == list.end()) return;
  found->enabled = on;
  state_->changed();
}

void ExtensionsPageState::removeCustom(const UUID& id) {
  auto& list = state_->access.settings().userExtensions;
  auto removed = std::erase_if(list, [&](const auto& e) { return e.id == id; });
  // An unknown id changes nothing and sends no notice.
  if (removed) state_->changed();
}

}  // namespace halcyte
