// The Network Isolation page: the interface override, isolation from the
// local network and the outgoing port list.

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>

#include "halcyte/profile-settings/settings_pages.h"

namespace halcyte {
namespace {

namespace Rows = ProfileSettingsRows;
using settings_text::tr;

}  // namespace

// Wires each control to the model with a getter and a setter. The lambdas capture the model by
// reference, so it has to live as long as the page can call them.
void buildNetworkPage(ProfileSettingsPage& page) {
  ProfileSettingsModel& model = page.model();
  page.add(Rows::sectionHeader(tr("Network Isolation"), tr("Restrict which networks and ports this browser can reach")));

  auto* picker = Rows::popUp(
      page, 300,
      [&model] {
        // The entries are made from networkOptions() whenever this callback runs, so they reflect
        // the bridged interfaces reported at that moment.
        std::vector<Rows::MenuEntry> entries;
        for (const auto& option : model.networkOptions()) {
          using Kind = ProfileSettingsModel::NetworkOption::Kind;
          // Whatever is neither followApp nor nat is titled as a bridge, so a new kind needs its
          // own branch here. The pattern is translated before the name goes in, which lets a
          // translation move %1.
          QString title = option.kind == Kind::followApp ? tr("Default (use global setting)")
                          : option.kind == Kind::nat
                              ? tr("NAT")
                              : tr("Bridge \u2014 %1").arg(QString::fromStdString(option.displayName));
          // The value, not the title, is what gets stored, so a translated title or a renamed
          // interface doesn't affect the setting.
          entries.push_back({title, option.value});
        }
        return entries;
      },
      [&model] { return std::optional<std::string>(model.settings().networkInterface); },
      [&model](const std::string& value) {
        model.editSettings([&](ProfileSettings& s) { s.networkInterface = value; });
      });
  picker->setObjectName("networkInterface");
  page.add(Rows::stack({Rows::heading(tr("Network Interface")),
                        Rows::settingDescription(tr("Override the global network setting for this profile. Use this "
                                                    "to attach different profiles to different network adapters.")),
                        picker},
                       6));
  page.add(Rows::settingsDivider());

  page.add(Rows::settingToggle(
      page, {tr("Isolate from Local Network"),
             [] {
               return tr("Prevents this browser from reaching devices on your home or office network, like printers, "
                         "NAS drives, or internal servers. Internet access is not affected.");
             },
             [&model] { return model.settings().isolateFromLAN; },
             [&model](bool on) { model.setToggle(&ProfileSettings::isolateFromLAN, on); }}));
  page.add(Rows::settingsDivider());

  // The switch is kept in a variable because it joins its two dependent rows in one stack below,
  // instead of being added to the page alone.
  auto* restrict = Rows::settingToggle(
      page, {tr("Restrict Outgoing Ports"),
             [] {
               return tr("Only allow the browser to connect on specific network ports. Useful for locking down which "
                         "services the browser can reach.");
             },
             [&model] { return model.settings().restrictPorts; },
             [&model](bool on) { model.setToggle(&ProfileSettings::restrictPorts, on); }});
  // The text is stored as typed, with no parsing in this callback.
  auto* ports = Rows::textField(
      page, tr("Allowed ports (e.g. 80, 443, 8000-9000)"), 300, [&model] { return model.settings().allowedPorts; },
      [&model](const std::string& text) { model.editSettings([&](ProfileSettings& s) { s.allowedPorts = text; }); });
  ports->setObjectName("allowedPorts");
  auto* portsRow = Rows::stack({ports}, 0, 20);
  auto* hint = Rows::stack(
      {Rows::settingDescription(tr("DNS (port 53) is always allowed. Separate ports with commas. Use a dash for ranges."))},
      0, 20);
  hint->setObjectName("portsHint");
  // The field and the hint are separate widgets with separate conditions, which must stay the same
  // for the two to appear together. Both conditions only read restrictPorts.
  Rows::shownWhile(page, portsRow, [&model] { return model.settings().restrictPorts; });
  Rows::shownWhile(page, hint, [&model] { return model.settings().restrictPorts; });
  page.add(Rows::stack({restrict, portsRow, hint}, 6));
}

}  // namespace halcyte
