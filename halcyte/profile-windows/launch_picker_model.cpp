/*
 * Keeps the picker's selection, network, hover and sheet state and tells a listener when it moves.
 * A mutator stores its new values first and then calls changed(), which runs onChange before the
 * mutator returns, so the listener reads the finished state through the getters. Selecting another
 * profile goes through changeSelection(), which sets the profile and its default network together.
 * open() and cancel() alter nothing here and only pass on to the callbacks in the inputs.
 */
#include "halcyte/profile-windows/launch_picker_model.h"

#include <QCoreApplication>
#include <algorithm>

namespace halcyte {
namespace {

// Uses the translation context "LaunchPickerView", the same as the view, so the picker's texts
// stay in one context.
QString launchPickerModelText(const char* source) { return QCoreApplication::translate("LaunchPickerView", source); }

}  // namespace

LaunchPickerModel::LaunchPickerModel(Inputs inputs, const UserDefaults& defaults)
    : inputs_(std::move(inputs)), defaults_(defaults) {
  // The list must be in profiles_ before defaultNetwork() is called below, because profileWithID()
  // searches there. From here on inputs_.profiles is moved from and is not to be read.
  profiles_ = std::move(inputs_.profiles);
  profileID_ = inputs_.profileID;
  network_ = defaultNetwork(profileWithID(profileID_), inputs_.interfaces, defaults_);
}

void LaunchPickerModel::select(const UUID& id) {
  if (id == profileID_) return;  // the hand-chosen network stays
  changeSelection(id);
}

void LaunchPickerModel::moveSelection(int step) {
  if (profiles_.empty()) return;
  auto found = std::find_if(profiles_.begin(), profiles_.end(), [&](const Profile& p) { return p.id() == profileID_; });
  if (found == profiles_.end()) return;
  // With three profiles and the last selected, Down gives 2 + 1 = 3, clamped to 2. That is the
  // selected id again, so the next test returns without a notification.
  auto index = std::clamp<std::ptrdiff_t>((found - profiles_.begin()) + step, 0, std::ptrdiff_t(profiles_.size()) - 1);
  const UUID& next = profiles_[std::size_t(index)].id();
  if (next == profileID_) return;
  changeSelection(next);
}

void LaunchPickerModel::changeSelection(const UUID& id) {
  profileID_ = id;
  network_ = defaultNetwork(profileWithID(id), inputs_.interfaces, defaults_);
  // Runs before onChange, so a listener that builds its rows in onChange has no row yet for a
  // profile that was just added.
  if (onScrollTo) onScrollTo(id);
  changed();
}

void LaunchPickerModel::setNetwork(std::string network) {
  if (network == network_) return;
  network_ = std::move(network);
  changed();
}

void LaunchPickerModel::pointerEntered(const UUID& id) {
  if (hoveredProfile_ == id) return;
  hoveredProfile_ = id;
  changed();
}

void LaunchPickerModel::pointerLeft(const UUID& id) {
  if (hoveredProfile_ != id) return;  // another row took the pointer already
  hoveredProfile_.reset();
  changed();
}

void LaunchPickerModel::setHoveredNewProfile(bool hovered) {
  if (hovered == hoveredNewProfile_) return;
  hoveredNewProfile_ = hovered;
  changed();
}

void LaunchPickerModel::beginCreatingProfile() {
  if (creatingProfile_) return;
  creatingProfile_ = true;
  changed();
}

void LaunchPickerModel::cancelCreatingProfile() {
  if (!creatingProfile_) return;
  creatingProfile_ = false;
  changed();
}

std::optional<ProfileColor> LaunchPickerModel::suggestedColor() const {
  return inputs_.suggestedColor ? inputs_.suggestedColor() : std::nullopt;
}

void LaunchPickerModel::createProfile(const std::string& name, std::optional<ProfileColor> color) {
  std::optional<Profile> created;
  if (inputs_.onCreateProfile) created = inputs_.onCreateProfile(name, color);
  if (created) {
    // Appended before it is selected: changeSelection() looks the profile up in profiles_ to read
    // its network setting.
    profiles_.push_back(*created);
    if (created->id() != profileID_) changeSelection(created->id());
  }
  // Reached without a created profile too, so the sheet closes and the selection stays. After a
  // success the listener has usually been called once already, with the new profile selected and
  // the sheet still up.
  creatingProfile_ = false;
  changed();
}

void LaunchPickerModel::open() {
  if (inputs_.onOpen) inputs_.onOpen(LaunchChoice{profileID_, network_});
}

void LaunchPickerModel::cancel() {
  if (inputs_.onCancel) inputs_.onCancel();
}

int LaunchPickerModel::listHeight(std::size_t profiles) {
  // Two profiles give 2 x 40 + 46 = 126; four or more give 206, and the list scrolls from the
  // fifth on.
  return int(std::min(profiles, std::size_t(kVisibleRows))) * kRowStep + kListExtra;
}

std::optional<VMConfig::BridgedInterface> LaunchPickerModel::selectedInterface() const {
  for (const auto& interface : inputs_.interfaces) {
    if (interface.id == network_) return interface;
  }
  return std::nullopt;
}

QString LaunchPickerModel::networkTitle() const {
  auto interface = selectedInterface();
  // No matching interface stands for the shared network, here and in the detail and symbol below.
  if (!interface) return launchPickerModelText("Shared (NAT)");
  return QString::fromStdString(interface->localizedName.value_or(interface->id));
}

QString LaunchPickerModel::networkDetail() const {
  auto interface = selectedInterface();
  if (!interface) return launchPickerModelText("Shares your computer's connection");
  return launchPickerModelText("Bridged on %1 \u00B7 its own address on that network").arg(QString::fromStdString(interface->id));
}

QString LaunchPickerModel::networkSymbol() const {
  auto interface = selectedInterface();
  return interface ? symbol(*interface) : QStringLiteral("network");
}

std::string LaunchPickerModel::defaultNetwork(const std::optional<Profile>& profile,
                                              const std::vector<VMConfig::BridgedInterface>& interfaces,
                                              const UserDefaults& defaults) {
  return LaunchPicker::defaultNetwork(profile, interfaces, defaults.stringValue("vm.networkMode"),
                                      defaults.stringValue("vm.bridgedInterface"));
}

QString LaunchPickerModel::symbol(const VMConfig::BridgedInterface& interface) {
  QString name = QString::fromStdString(interface.localizedName.value_or("")).toLower();
  auto any = [&](std::initializer_list<const char*> needles) {
    return std::any_of(needles.begin(), needles.end(), [&](const char* needle) { return name.contains(needle); });
  };
  // Tested before "lan", which "wlan" also contains. The first match wins, so "Thunderbolt
  // Ethernet" gets the bolt; an interface without a display name matches nothing and gets
  // "network".
  if (any({"wi-fi", "wifi", "wlan"})) return "wifi";
  if (any({"thunderbolt"})) return "bolt.horizontal";
  if (any({"ethernet", "lan"})) return "cable.connector";
  if (any({"usb"})) return "cable.connector";
  return "network";
}

std::optional<Profile> LaunchPickerModel::profileWithID(const UUID& id) const {
  for (const auto& profile : profiles_) {
    if (profile.id() == id) return profile;
  }
  return std::nullopt;
}

void LaunchPickerModel::changed() {
  if (onChange) onChange();
}

}  // namespace halcyte
