// The Input pane (keyboard layout and natural scrolling through the rebuild
// confirmation, the Super/Control swap), the Display pane and the Network pane.

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "SandboxEngine/vmconfig/app_settings_keys.h"
#include "halcyte/settings/settings_panes.h"
#include "halcyte/window-kit/house_style.h"
#include "halcyte/window-kit/symbols.h"

namespace halcyte {

using namespace SettingsRows;

// Fills the pane with rows whose controls keep no setting of their own: each gets a getter that
// reads the model and a setter that hands a choice back. The layout and the scrolling go through
// the model's choose calls, while the key swap uses a set call. The lambdas capture the model by
// reference, so it must outlive the pane. The pane is returned without a parent, which leaves
// ownership to the caller.
SettingsPane* makeInputPane(SettingsModel& model) {
  auto* pane = new SettingsPane(model);
  pane->add(sectionHeader(settingsText("Input"), settingsText("Keyboard and touchpad settings")));
  auto* layout = picker(
      *pane, 250, [] { return SettingsModel::keyboardChoices(); }, [&model] { return model.keyboardLayout(); },
      [&model](const std::string& value) { model.chooseKeyboardLayout(value); }, true);
  layout->setObjectName("keyboardLayout");
  pane->add(settingRow(settingsText("Keyboard Layout"),
                       settingsText("Match this to your physical keyboard. Changing the layout requires rebuilding "
                                    "the base image."),
                       layout));
  pane->add(settingsDivider());
  // settingToggle returns the whole row and hands the check box back through its last argument.
  // The pointer has to be filled by then, since the name is set on it with no null check.
  QCheckBox* scrolling = nullptr;
  pane->add(settingToggle(
      *pane, settingsText("Natural Scrolling"),
      [] {
        return settingsText("Scroll content in the same direction as your fingers move on the touchpad, matching "
                            "your desktop’s default.");
      },
      [&model] { return model.naturalScrolling(); }, [&model](bool on) { model.chooseNaturalScrolling(on); }, nullptr,
      &scrolling));
  scrolling->setObjectName("naturalScrolling");
  pane->add(settingsDivider());
  QCheckBox* swap = nullptr;
  pane->add(settingToggle(
      *pane, settingsText("Use Super as Control"),
      [] {
        return settingsText("Makes familiar shortcuts like Super+C, Super+V, and Super+T work inside the browser by "
                            "swapping the Super and Control keys.");
      },
      [&model] { return model.swapCmdCtrl(); }, [&model](bool on) { model.setSwapCmdCtrl(on); }, nullptr, &swap));
  swap->setObjectName("swapCmdCtrl");
  return pane;
}

// Both pickers write through set calls, unlike the layout and scrolling of the Input pane. The
// scale travels as a 64-bit integer and so needs integerPicker; the appearance is a string value
// and uses picker. The model is captured by reference here too and has to outlive the pane.
SettingsPane* makeDisplayPane(SettingsModel& model) {
  auto* pane = new SettingsPane(model);
  pane->add(sectionHeader(settingsText("Display"), settingsText("Screen and appearance settings")));
  auto* scale = integerPicker(
      *pane, 200, [] { return SettingsModel::scaleChoices(); }, [&model] { return model.displayScale(); },
      [&model](std::int64_t value) { model.setDisplayScale(value); }, true);
  scale->setObjectName("displayScale");
  pane->add(settingRow(settingsText("Scale Factor"),
                       settingsText("Match your display. Use 2x for HiDPI screens (most modern laptops)."), scale));
  pane->add(settingsDivider());
  auto* appearance = picker(
      *pane, 200, [] { return SettingsModel::appearanceChoices(); }, [&model] { return model.appearance(); },
      [&model](const std::string& value) { model.setAppearance(value); }, true);
  appearance->setObjectName("appearance");
  pane->add(settingRow(settingsText("Appearance"),
                       settingsText("Controls whether the browser uses a light or dark color scheme. “Same as System” "
                                    "follows your desktop’s current setting."),
                       appearance));
  return pane;
}

// Builds the pane from top to bottom and registers refresh callbacks that copy the model into the
// widgets. The connection mode drives the rest: when the model reports bridged, the interface
// block and the DNS note appear, and otherwise both are hidden. Clicks and edits go to the model,
// and the callbacks bring the widgets back in line with it.
SettingsPane* makeNetworkPane(SettingsModel& model) {
  auto* pane = new SettingsPane(model);
  pane->add(sectionHeader(settingsText("Network"), settingsText("Connection mode and DNS settings")));
  pane->add(warningBox(SettingsColors::named("yellow", pane->palette()),
                       settingsText("You probably don’t need to change anything here."),
                       settingsText("These settings are only useful if you’re having trouble during installation or "
                                    "if a VPN, firewall, or other local software is preventing the browser from "
                                    "connecting to the internet."),
                       10));

  // Connection mode: a radio group.
  auto* modes = new QWidget;
  auto* modesLayout = new QVBoxLayout(modes);
  modesLayout->setContentsMargins(0, 0, 0, 0);
  auto* group = new QButtonGroup(modes);
  auto* nat = new QRadioButton(settingsText("NAT (Recommended)"), modes);
  auto* bridged = new QRadioButton(settingsText("Bridged"), modes);
  nat->setObjectName("modeNAT");
  bridged->setObjectName("modeBridged");
  for (auto* button : {nat, bridged}) {
    button->setFont(font(TextStyle::body));
    group->addButton(button);
    modesLayout->addWidget(button);
  }
  // An exclusive group refuses to uncheck its checked button, so a refresh could not clear both.
  // With exclusivity off, a click no longer clears the other button either; the refresh below does
  // that by setting both from the model. The group is still needed, because radio buttons outside
  // one are exclusive among siblings by default.
  group->setExclusive(false);  // a stored mode outside the two leaves both off
  // clicked fires on user clicks but not on setChecked, so loading the stored mode does not write
  // it back to the model.
  QObject::connect(nat, &QRadioButton::clicked, nat, [&model] { model.setNetworkMode("nat"); });
  QObject::connect(bridged, &QRadioButton::clicked, bridged, [&model] { model.setNetworkMode("bridged"); });
  pane->onRefresh([&model, nat, bridged] {
    // The blockers keep both buttons silent until the lambda ends, so a listener for toggled sees
    // no change caused by a refresh. With "bridged" stored, NAT goes off and Bridged on; with a
    // text that is neither mode, both go off.
    QSignalBlocker a(nat), b(bridged);
    nat->setChecked(model.networkMode() == "nat");
    bridged->setChecked(model.networkMode() == "bridged");
  });
  pane->add(settingRow(settingsText("Connection Mode"),
                       settingsText("NAT (recommended) gives the browser its own private network address. Bridged "
                                    "mode places the browser directly on your network, as if it were a separate "
                                    "device."),
                       modes));

  // Bridged only: the interface and the note.
  auto* bridgedBlock = new QWidget;
  bridgedBlock->setObjectName("bridgedBlock");
  auto* bridgedLayout = new QVBoxLayout(bridgedBlock);
  bridgedLayout->setContentsMargins(0, 0, 0, 0);
  bridgedLayout->setSpacing(6);
  // Page 0 is the red message and page 1 the picker. The refresh below selects by these numbers,
  // so the two addWidget calls must keep their order.
  auto* interfaceControl = new QStackedWidget;
  auto* none = label(settingsText("No network interfaces available."), TextStyle::callout);
  none->setObjectName("noInterfaces");
  SetupStyle::setTextColor(none, SettingsColors::named("red", none->palette()));
  auto* interfaces = picker(
      *pane, 300,
      [&model] {
        // The first entry is relabelled as the prompt, while its value stays as the model gave it;
        // a list of three entries stays three long. An empty list is left alone, since front() on
        // it is undefined and a count of zero is what brings up the message in place of the
        // picker.
        auto choices = model.interfaceChoices();
        if (!choices.empty()) choices.front().label = settingsText("Select…").toStdString();
        return choices;
      },
      [&model] { return model.bridgedInterface(); },
      [&model](const std::string& id) { model.setBridgedInterface(id); }, false);
  interfaces->setObjectName("bridgedInterface");
  interfaceControl->addWidget(none);
  interfaceControl->addWidget(interfaces);
  interfaceControl->setFixedWidth(300);
  bridgedLayout->addWidget(settingRow(settingsText("Network Interface"),
                                      settingsText("Choose which network connection the browser should use. "
                                                   "Typically this is your Wi-Fi or Ethernet adapter."),
                                      interfaceControl));
  auto* note = new QWidget;
  auto* noteLayout = new QHBoxLayout(note);
  noteLayout->setContentsMargins(0, 0, 0, 0);
  noteLayout->setSpacing(6);
  auto* noteIcon = new QLabel(note);
  noteIcon->setPixmap(Symbols::pixmap("exclamationmark.triangle.fill", SettingsColors::named("yellow", note->palette()),
                                      13, 2));
  noteLayout->addWidget(noteIcon, 0, Qt::AlignTop);
  noteLayout->addWidget(description(settingsText("LAN isolation and port restriction of a profile apply in bridged "
                                                 "mode too.")),
                        1);
  bridgedLayout->addWidget(note);
  pane->onRefresh([&model, bridgedBlock, interfaceControl, interfaces] {
    bool shown = model.bridged();
    bridgedBlock->setVisible(shown);
    // The count comes from the combo box and not from the model, so it reflects what the picker
    // holds at this moment: no entries gives page 0, one or more gives page 1. While the block is
    // hidden the page is left as it was, and it is worked out again when bridged mode shows the
    // block.
    if (shown) interfaceControl->setCurrentIndex(interfaces->count() == 0 ? 0 : 1);
  });
  pane->add(bridgedBlock);
  pane->add(settingsDivider());

  // DNS.
  auto* dns = new QWidget;
  auto* dnsLayout = new QVBoxLayout(dns);
  dnsLayout->setContentsMargins(0, 0, 0, 0);
  dnsLayout->setSpacing(4);
  auto* dnsField = textField(
      *pane, [&model] { return model.dnsServers(); }, [&model](const std::string& text) { model.setDNSServers(text); },
      false);
  dnsField->setObjectName("dnsServers");
  dnsField->setFixedWidth(300);
  dnsField->setPlaceholderText(settingsText("e.g. 1.1.1.1, 8.8.8.8"));
  dnsLayout->addWidget(dnsField);
  auto* dnsNote = label(settingsText("DNS override only works in NAT mode."), TextStyle::caption);
  dnsNote->setObjectName("dnsNote");
  SetupStyle::setTextColor(dnsNote, SetupStyle::secondary(dnsNote->palette()));
  dnsLayout->addWidget(dnsNote);
  // Just the note depends on the mode; nothing here hides or disables the field in bridged mode.
  pane->onRefresh([&model, dnsNote] { dnsNote->setVisible(model.bridged()); });
  pane->add(settingRow(settingsText("DNS Servers"),
                       settingsText("Override which DNS servers the browser uses to look up website addresses. Leave "
                                    "empty to use the default. Set this if you’re on a VPN or security software that "
                                    "breaks internet access in the browser."),
                       dns));
  pane->add(settingsDivider());

  // Phishing-analysis server.
  pane->add(label(settingsText("Phishing Analysis Server"), TextStyle::headline));
  pane->add(description(settingsText("URL of the server used for AI-powered phishing detection. Change this to use a "
                                     "self-hosted instance.")));
  auto* serverRow = new QWidget;
  auto* serverLayout = new QHBoxLayout(serverRow);
  serverLayout->setContentsMargins(0, 0, 0, 0);
  auto* server = textField(
      *pane, [&model] { return model.phishingServerURL(); },
      [&model](const std::string& text) { model.setPhishingServerURL(text); }, false);
  server->setObjectName("phishingServer");
  server->setFixedWidth(350);
  // The default address is a placeholder only, so it shows while the field is empty and does not
  // count as entered text.
  server->setPlaceholderText(QString::fromStdString(AppSettingsKeys::defaultPhishingServerURL()));
  serverLayout->addWidget(server);
  auto* reset = new QPushButton(settingsText("Reset"));
  reset->setObjectName("phishingReset");
  // The click changes the model alone. The field takes its text from the getter above, and
  // phishingResetShown decides whether the button is still offered.
  QObject::connect(reset, &QPushButton::clicked, reset, [&model] { model.resetPhishingServerURL(); });
  serverLayout->addWidget(reset);
  serverLayout->addStretch();
  pane->onRefresh([&model, reset] { reset->setVisible(model.phishingResetShown()); });
  pane->add(serverRow);
  return pane;
}

}  // namespace halcyte
