#pragma once

// The state of the "Start a Browser Session" picker: the profiles listed,
// the selected profile and network, what the pointer is over and whether the
// new-profile sheet is up, with the rules that move them: the arrow keys,
// the network reset when another profile is selected, the hover order, and
// creating a profile in the picker. Plain C++; the view subscribes to
// `onChange` and scrolls on `onScrollTo`. Main sequence only.

#include <QString>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Platform/settings/user_defaults.h"
#include "SandboxEngine/profiles/profile.h"
#include "SandboxEngine/vmconfig/vm_config.h"
#include "halcyte/profile-windows/launch_picker.h"

namespace halcyte {

class LaunchPickerModel {
 public:
  struct Inputs {
    std::vector<VMConfig::BridgedInterface> interfaces;
    std::function<std::optional<ProfileColor>()> suggestedColor;
    // Creates and stores a profile; none when it could not.
    std::function<std::optional<Profile>(const std::string& name, std::optional<ProfileColor> color)> onCreateProfile;
    std::function<void(LaunchChoice)> onOpen;
    std::function<void()> onCancel;
    std::vector<Profile> profiles;
    UUID profileID;
  };

  // Sizes of the profile list, in points.
  static constexpr int kRowStep = 40;      // a 38-high row and the 2 between rows
  static constexpr int kListExtra = 46;    // the "New Profile…" row and the insets
  static constexpr int kVisibleRows = 4;   // rows shown before the list scrolls

  // The network starts at the default of the preselected profile, read from `defaults`.
  LaunchPickerModel(Inputs inputs, const UserDefaults& defaults);

  std::function<void()> onChange;
  // The row of this profile should be scrolled into view (no anchor).
  std::function<void(const UUID&)> onScrollTo;

  const std::vector<Profile>& profiles() const { return profiles_; }
  const std::vector<VMConfig::BridgedInterface>& interfaces() const { return inputs_.interfaces; }
  const UUID& profileID() const { return profileID_; }
  const std::string& network() const { return network_; }
  const std::optional<UUID>& hoveredProfile() const { return hoveredProfile_; }
  bool hoveredNewProfile() const { return hoveredNewProfile_; }
  bool creatingProfile() const { return creatingProfile_; }

  // A click on a profile row. Another profile than the selected one gets its
  // default network (a hand-chosen one is replaced) and is scrolled to.
  void select(const UUID& id);
  // Up (-1) or Down (+1), stopping at either end; nothing when the selected
  // id is not listed.
  void moveSelection(int step);
  // The network menu's choice.
  void setNetwork(std::string network);
  // The pointer entered or left a row. A leave that arrives after the next
  // row's enter keeps that row highlighted.
  void pointerEntered(const UUID& id);
  void pointerLeft(const UUID& id);
  void setHoveredNewProfile(bool hovered);

  // The new-profile sheet.
  void beginCreatingProfile();
  void cancelCreatingProfile();
  std::optional<ProfileColor> suggestedColor() const;
  // Creates the profile, appends and selects it, closes the sheet.
  void createProfile(const std::string& name, std::optional<ProfileColor> color);

  void open();
  void cancel();

  // min(n, 4) x 40 + 46.
  static int listHeight(std::size_t profiles);
  static bool listScrolls(std::size_t profiles) { return profiles > std::size_t(kVisibleRows); }

  // The interface the network names, if it is one.
  std::optional<VMConfig::BridgedInterface> selectedInterface() const;
  // The network field's two lines and its badge symbol.
  QString networkTitle() const;
  QString networkDetail() const;
  QString networkSymbol() const;

  // The network a window of `profile` starts on: its own setting, else the
  // app-wide bridged interface, else "nat"; always "nat" or one of `interfaces`.
  static std::string defaultNetwork(const std::optional<Profile>& profile,
                                    const std::vector<VMConfig::BridgedInterface>& interfaces,
                                    const UserDefaults& defaults);
  // The symbol of an interface's kind, from its display name.
  static QString symbol(const VMConfig::BridgedInterface& interface);

 private:
  void changeSelection(const UUID& id);
  void changed();
  std::optional<Profile> profileWithID(const UUID& id) const;

  Inputs inputs_;
  const UserDefaults& defaults_;
  std::vector<Profile> profiles_;
  UUID profileID_;
  std::string network_;
  std::optional<UUID> hoveredProfile_;
  bool hoveredNewProfile_ = false;
  bool creatingProfile_ = false;
};

}  // namespace halcyte
