// The VPN & Ads page: the VPN kind (its rule in vpn_settings_rules.cpp),
// the WARP, WireGuard, IKEv2 and OpenVPN sections, ad blocking, and the
// proxy state that disables both choices.

#include <QComboBox>
#include <QButtonGroup>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>

#include "halcyte/profile-settings/settings_page_fields.h"
#include "halcyte/profile-settings/settings_pages.h"
#include "halcyte/profile-settings/vpn_file_imports.h"
#include "halcyte/settings/settings_rows.h"
#include "halcyte/window-kit/house_style.h"

namespace halcyte {
namespace {

namespace Rows = ProfileSettingsRows;
namespace Fields = SettingsPageFields;
using TextStyle = SettingsRows::TextStyle;
using Secret = VPNSecrets::Secret;
using settings_text::tr;

// Kept untranslated here; connectOnStartup translates it whenever the help text is asked for.
const char* const kConnectOnStartupHelp =
    "Automatically connect the VPN when the browser session starts. You can always toggle it from the window\u2019s "
    "VPN button.";

// Medium weight heads a whole section; bold marks a block inside one, such as "Credentials" or
// "VPN Proxy".
QLabel* title(const QString& text, bool bold = false) {
  auto* label = SettingsRows::label(text, TextStyle::subheadline);
  QFont font = label->font();
  font.setWeight(bold ? QFont::Bold : QFont::Medium);
  label->setFont(font);
  return label;
}

QLabel* secondaryText(const QString& text) {
  auto* label = Rows::settingDescription(text);
  return label;
}

// One row builder serves the WARP, WireGuard, IKEv2 and OpenVPN flags through a pointer to member.
// The callbacks keep a reference to the page's model, so the model must outlive the row.
QWidget* connectOnStartup(ProfileSettingsPage& page, bool ProfileSettings::*field) {
  ProfileSettingsModel& model = page.model();
  return Rows::settingToggle(page, {tr("Connect on Startup"), [] { return tr(kConnectOnStartupHelp); },
                                    [&model, field] { return model.settings().*field; },
                                    [&model, field](bool on) { model.setToggle(field, on); }});
}

// A borderless blue button at the right edge.
QWidget* importButton(const QString& text, const char* name, std::function<void()> clicked) {
  auto* holder = new QWidget;
  auto* line = new QHBoxLayout(holder);
  line->setContentsMargins(0, 0, 0, 0);
  // The stretch takes the spare width and so pushes the button to the right.
  line->addStretch(1);
  auto* button = new QToolButton(holder);
  button->setObjectName(name);
  button->setText(text);
  button->setAutoRaise(true);
  QPalette palette = button->palette();
  palette.setColor(QPalette::ButtonText, Rows::systemBlue(palette));
  button->setPalette(palette);
  // Passing the button as context ties the connection to its lifetime, so the callback cannot run
  // after the button is destroyed.
  QObject::connect(button, &QToolButton::clicked, button, std::move(clicked));
  line->addWidget(button);
  return holder;
}

// Builds the WireGuard or the OpenVPN section. Both share the editor, the import button and the
// startup toggle; the kind selects the texts and the settings field, and OpenVPN adds a
// credentials block.
QWidget* configurationSection(ProfileSettingsPage& page, VPNConfigurationKind kind) {
  ProfileSettingsModel& model = page.model();
  const bool wireGuard = kind == VPNConfigurationKind::wireGuard;
  // The editor's getter and setter both go through this pointer. It has to name the same field
  // that ProfileSettingsModel::importVPNConfiguration fills for this kind, or imported text would
  // not appear in the editor.
  std::string ProfileSettings::*field = wireGuard ? &ProfileSettings::wireGuardConfig : &ProfileSettings::openVPNConfig;
  auto* editor = Fields::configurationEditor(
      page, [&model, field] { return model.settings().*field; },
      [&model, field](const std::string& text) {
        // Text equal to the draft's is dropped, so a report from the editor that changes nothing
        // is not treated as an edit.
        if (model.settings().*field != text) model.editSettings([&](ProfileSettings& s) { s.*field = text; });
      });
  editor->setObjectName(wireGuard ? "wireGuardConfig" : "openVPNConfig");
  auto* import = importButton(wireGuard ? tr("Import .conf File\u2026") : tr("Import .ovpn File\u2026"),
                              wireGuard ? "importConf" : "importOvpn", [&page, &model, kind] {
                                // A chooser is made for each click and lives only for the import
                                // call. If the import yields nothing, because the user cancelled
                                // or the file was rejected, the model returns early and the draft
                                // keeps its text.
                                auto chooser = Fields::fileChooser(page);
                                model.importVPNConfiguration(kind, *chooser);
                              });
  std::vector<QWidget*> items;
  if (wireGuard) {
    items = {title(tr("WireGuard Configuration")),
             secondaryText(tr("Paste your WireGuard .conf file below, or use the import button to load it from "
                              "disk.")),
             editor, import, connectOnStartup(page, &ProfileSettings::wireGuardAutoConnect)};
  } else {
    auto* grid = new QWidget;
    auto* layout = new QGridLayout(grid);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setHorizontalSpacing(12);
    layout->setVerticalSpacing(8);
    layout->addWidget(SettingsRows::label(tr("Username"), TextStyle::body), 0, 0, Qt::AlignRight);
    // The user name is an ordinary settings field in the draft, while the password below belongs
    // to VPNSecrets and reaches the keyring only on Save.
    auto* username = Rows::textField(page, QString(), 0, [&model] { return model.settings().openVPNUsername; },
                                     [&model](const std::string& text) {
                                       model.editSettings([&](ProfileSettings& s) { s.openVPNUsername = text; });
                                     });
    layout->addWidget(username, 0, 1);
    layout->addWidget(SettingsRows::label(tr("Password"), TextStyle::body), 1, 0, Qt::AlignRight);
    auto* password = Fields::secureField(
        page, QString(), [&model] { return model.vpnSecrets().value(Secret::openVPNPassword); },
        [&model](const std::string& text) { model.setVPNSecret(Secret::openVPNPassword, text); });
    password->setObjectName("openVPNPassword");
    layout->addWidget(password, 1, 1);
    auto* credentials = Rows::stack(
        {title(tr("Credentials"), true),
         secondaryText(tr("Only needed when your config uses username/password (auth-user-pass). Leave blank for "
                          "certificate-only configs.")),
         grid},
        8);
    items = {title(tr("OpenVPN Configuration")),
             secondaryText(tr("Paste your .ovpn file below, or use the import button to load it from disk. "
                              "Certificates and keys can be inlined in the file.")),
             editor, import, credentials, connectOnStartup(page, &ProfileSettings::openVPNAutoConnect)};
  }
  return Rows::stack(items, 12);
}

// Builds the IKEv2 section: a grid for server and authentication, then the proxy, DNS and startup
// options. Controls read the model through a getter and write through a setter, keeping no value
// of their own here. Rows that depend on the authentication method are all created once and then
// shown or hidden on refresh, so changing the method leaves what was typed in the hidden rows
// intact.
QWidget* ikev2Section(ProfileSettingsPage& page) {
  ProfileSettingsModel& model = page.model();
  // Makes a text field bound to one string member of the settings. The inner callbacks outlive
  // this call, so they copy the member pointer instead of referring to the parameter.
  auto text = [&page, &model](std::string ProfileSettings::*field, const QString& placeholder, int width = 0) {
    return Rows::textField(page, placeholder, width, [&model, field] { return model.settings().*field; },
                           [&model, field](const std::string& value) {
                             model.editSettings([&](ProfileSettings& s) { s.*field = value; });
                           });
  };
  // The counterpart for keyring secrets: edits go through setVPNSecret, which ignores an unchanged
  // value and otherwise reports a change of the secrets, not of the draft.
  auto secure = [&page, &model](Secret secret, const char* name) {
    auto* field = Fields::secureField(page, QString(), [&model, secret] { return model.vpnSecrets().value(secret); },
                                      [&model, secret](const std::string& value) { model.setVPNSecret(secret, value); });
    field->setObjectName(name);
    return field;
  };
  auto* grid = new QWidget;
  grid->setObjectName("ikev2Grid");
  auto* layout = new QGridLayout(grid);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setHorizontalSpacing(12);
  layout->setVerticalSpacing(8);
  // The control column takes the spare width, while the captions stay as wide as their text.
  layout->setColumnStretch(1, 1);
  // The next free grid row, shared by reference with addRow. Server address and Remote ID take
  // rows 0 and 1, the hairline 2, the Authentication heading 3 and the method menu 4; the
  // conditional rows fill 5 to 9.
  int row = 0;
  auto label = [&](const QString& caption, QFont::Weight weight = QFont::Normal) {
    auto* l = SettingsRows::label(caption, TextStyle::body);
    QFont font = l->font();
    font.setWeight(weight);
    l->setFont(font);
    return l;
  };
  // A caption and its control are separate grid cells, so hiding a row means hiding both; each
  // entry pairs those widgets with the test that shows them.
  std::vector<std::pair<std::vector<QWidget*>, std::function<bool()>>> conditional;
  // Without a control, only the caption column is filled, as for the Authentication heading. A row
  // given a condition must also have a control, because the refresh calls setVisible on both
  // pointers.
  auto addRow = [&](QWidget* caption, QWidget* control, std::function<bool()> shown = nullptr) {
    layout->addWidget(caption, row, 0, Qt::AlignRight | Qt::AlignVCenter);
    if (control) layout->addWidget(control, row, 1);
    if (shown) conditional.push_back({{caption, control}, std::move(shown)});
    ++row;
  };
  addRow(label(tr("Server address")), text(&ProfileSettings::ikev2Server, QString()));
  addRow(label(tr("Remote ID")), text(&ProfileSettings::ikev2RemoteID, tr("Same as server if empty")));
  // The line spans both columns and bypasses addRow, so it has to advance the row counter itself;
  // otherwise the next row would land on top of it.
  layout->addWidget(SettingsRows::hairline(), row++, 0, 1, 2);
  addRow(label(tr("Authentication"), QFont::Medium), nullptr);
  auto* method = Rows::popUp(
      page, 180,
      [] {
        // The second strings must equal the raw values of IKEv2AuthMethod: the getter selects an
        // entry by rawValue and the setter parses the choice with fromRawValue.
        return std::vector<Rows::MenuEntry>{
            {tr("Username"), "eap"}, {tr("Certificate"), "certificate"}, {tr("None (PSK)"), "psk"}};
      },
      [&model] { return std::optional<std::string>(std::string(rawValue(model.settings().ikev2AuthMethod))); },
      [&model](const std::string& value) {
        // A string that matches no method leaves the draft unchanged.
        if (auto chosen = fromRawValue<IKEv2AuthMethod>(value))
          model.editSettings([&](ProfileSettings& s) { s.ikev2AuthMethod = *chosen; });
      });
  method->setObjectName("ikev2AuthMethod");
  auto* methodHolder = new QWidget;
  auto* methodLine = new QHBoxLayout(methodHolder);
  methodLine->setContentsMargins(0, 0, 0, 0);
  methodLine->addWidget(method);
  methodLine->addStretch(1);
  addRow(label(tr("User authentication")), methodHolder);
  // Returns a test that reads the method each time it is called, so the rows follow the menu. The
  // wanted method is copied because the test outlives this call.
  auto is = [&model](IKEv2AuthMethod wanted) { return [&model, wanted] { return model.settings().ikev2AuthMethod == wanted; }; };
  // With eap chosen, this row and the password are visible and the other three conditional rows
  // are hidden; psk shows just the shared secret, and certificate shows the certificate and its
  // passphrase.
  addRow(label(tr("Username")), text(&ProfileSettings::ikev2Username, QString()), is(IKEv2AuthMethod::eap));
  addRow(label(tr("Password")), secure(Secret::ikev2Password, "ikev2Password"), is(IKEv2AuthMethod::eap));
  addRow(label(tr("Shared secret")), secure(Secret::ikev2PSK, "ikev2PSK"), is(IKEv2AuthMethod::psk));

  // The certificate cell: its name (or "None"), then "Select…".
  auto* cell = new QWidget;
  auto* cellLine = new QHBoxLayout(cell);
  cellLine->setContentsMargins(0, 0, 0, 0);
  auto* certName = SettingsRows::label(QString(), TextStyle::body, cell);
  certName->setObjectName("ikev2CertName");
  auto* select = new QPushButton(tr("Select\u2026"), cell);
  select->setObjectName("ikev2SelectCertificate");
  // In a QDialog a push button is auto-default, so pressing Enter in a text field could otherwise
  // open the file chooser.
  select->setAutoDefault(false);
  cellLine->addWidget(certName, 1);
  cellLine->addWidget(select);
  // A successful import replaces the certificate and its name together in VPNSecrets; a cancelled
  // or rejected one leaves both as they were. The label is not set here but by the refresh below.
  QObject::connect(select, &QPushButton::clicked, select, [&page, &model] {
    auto chooser = Fields::fileChooser(page);
    model.importClientCertificate(*chooser);
  });
  page.onRefresh([&model, certName] {
    const std::string& name = model.vpnSecrets().certName();
    QFontMetrics metrics(certName->font());
    QString shown = name.empty() ? tr("None") : QString::fromStdString(name);
    // Cutting in the middle keeps the start of the name and its extension readable. The label may
    // be very narrow or not yet laid out when this runs, so at least 60 pixels are assumed.
    certName->setText(metrics.elidedText(shown, Qt::ElideMiddle, std::max(60, certName->width())));
    // The tooltip carries the uncut name; with no certificate there is nothing to add to "None".
    certName->setToolTip(name.empty() ? QString() : shown);
    // "None" is drawn in the secondary colour to set it apart from the name of a real certificate.
    SetupStyle::setTextColor(certName, name.empty() ? SetupStyle::secondary(certName->palette())
                                                    : certName->palette().color(QPalette::WindowText));
  });
  addRow(label(tr("Certificate")), cell, is(IKEv2AuthMethod::certificate));
  addRow(label(tr("Passphrase")), secure(Secret::ikev2CertPass, "ikev2CertPass"), is(IKEv2AuthMethod::certificate));
  // The list is copied into the callback because the local one ends with this function. The copy
  // is taken here, so a conditional row has to be added above this point or its visibility would
  // never be updated.
  page.onRefresh([conditional] {
    for (const auto& [widgets, shown] : conditional) {
      bool visible = shown();
      for (QWidget* widget : widgets) widget->setVisible(visible);
    }
  });

  // The proxy inside the tunnel.
  auto* host = text(&ProfileSettings::ikev2ProxyHost, tr("Hostname"));
  host->setObjectName("ikev2ProxyHost");
  auto* port = Fields::integerField(
      page, tr("Port"), 80, true, [&model] { return model.settings().ikev2ProxyPort; },
      [&model](std::int64_t value) { model.editSettings([&](ProfileSettings& s) { s.ikev2ProxyPort = value; }); });
  port->setObjectName("ikev2ProxyPort");
  auto* hostRow = new QWidget;
  auto* hostLine = new QHBoxLayout(hostRow);
  hostLine->setContentsMargins(0, 0, 0, 0);
  hostLine->setSpacing(8);
  hostLine->addWidget(host, 1);
  hostLine->addWidget(port);
  auto* credentialsRow = new QWidget;
  credentialsRow->setObjectName("ikev2ProxyCredentials");
  auto* credentialsLine = new QHBoxLayout(credentialsRow);
  credentialsLine->setContentsMargins(0, 0, 0, 0);
  credentialsLine->setSpacing(8);
  credentialsLine->addWidget(text(&ProfileSettings::ikev2ProxyUsername, tr("Username")));
  // The proxy password is a field of the draft settings, edited through editSettings. Unlike the
  // fields made by secure(), it is not tracked by VPNSecrets.
  credentialsLine->addWidget(Fields::secureField(
      page, tr("Password"), [&model] { return model.settings().ikev2ProxyPassword; },
      [&model](const std::string& value) {
        model.editSettings([&](ProfileSettings& s) { s.ikev2ProxyPassword = value; });
      }));
  // User name and password matter only once a host is set. Clearing the host hides this row but
  // does not erase what it holds.
  Rows::shownWhile(page, credentialsRow, [&model] { return !model.settings().ikev2ProxyHost.empty(); });
  auto* proxy = Rows::stack({title(tr("VPN Proxy"), true),
                             secondaryText(tr("Route browser traffic through an HTTP proxy reachable inside the VPN "
                                              "tunnel.")),
                             Rows::stack({hostRow, credentialsRow}, 8)},
                            10);

  // Translated once while the page is built; the help callback keeps a copy, since this local is
  // gone by the time it is called.
  QString dnsHelp = tr("Use DNS servers pushed by the IKEv2 gateway, preventing DNS leaks outside the tunnel.");
  auto* dns = Rows::settingToggle(page, {tr("Use VPN DNS"), [dnsHelp] { return dnsHelp; },
                                         [&model] { return model.settings().ikev2UseDNS; },
                                         [&model](bool on) { model.setToggle(&ProfileSettings::ikev2UseDNS, on); }});
  return Rows::stack({Rows::stack({title(tr("IKEv2 Configuration")), grid}, 8), proxy, dns,
                      connectOnStartup(page, &ProfileSettings::ikev2AutoConnect)},
                     12);
}

}  // namespace

// Builds the page from top to bottom: header, proxy notice, kind picker with the sections, and the
// ad blocking switch. The widgets are created once; whatever depends on the model is registered as
// a refresh callback or a visibility test, so later changes to the draft need no rebuilding. Those
// callbacks hold the model by reference, so it must outlive the page's widgets.
void buildVPNAdsPage(ProfileSettingsPage& page) {
  ProfileSettingsModel& model = page.model();
  page.add(Rows::sectionHeader(tr("VPN & Ads"), tr("Network privacy and ad blocking")));

  auto* notice = SettingsRows::label(tr("A custom proxy is configured in the Enterprise tab. VPN and ad blocking are "
                                        "disabled while a proxy is active."),
                                     TextStyle::callout);
  notice->setObjectName("proxyNotice");
  notice->setWordWrap(true);
  SetupStyle::setTextColor(notice, Rows::systemColor(SettingsTileColor::orange, notice->palette()));
  // An active proxy has three effects here: this notice appears, and the refresh callbacks disable
  // the picker and the ad blocking row. None of them alters the stored choices, which are usable
  // again once the proxy is cleared.
  Rows::shownWhile(page, notice, [&model] { return model.proxyActive(); });
  page.add(notice);

  // The segmented picker: one checkable button per kind, exactly one checked.
  auto* picker = new QWidget;
  picker->setObjectName("vpnModePicker");
  auto* segments = new QHBoxLayout(picker);
  segments->setContentsMargins(0, 0, 0, 0);
  segments->setSpacing(0);
  // The group is not a widget and sits in no layout, so the picker is made its parent to own it.
  auto* group = new QButtonGroup(picker);
  group->setExclusive(true);
  const std::pair<VPNMode, const char*> kinds[] = {{VPNMode::none, "No VPN"},
                                                   {VPNMode::cloudflareWarp, "Cloudflare WARP"},
                                                   {VPNMode::wireGuard, "WireGuard"},
                                                   {VPNMode::ikev2, "IKEv2"},
                                                   {VPNMode::openVPN, "OpenVPN"}};
  for (const auto& [mode, caption] : kinds) {
    auto* segment = new QToolButton(picker);
    segment->setText(tr(caption));
    segment->setCheckable(true);
    segment->setObjectName(QString::fromUtf8("vpn-") + QString::fromUtf8(std::string(rawValue(mode)).c_str()));
    segment->setToolButtonStyle(Qt::ToolButtonTextOnly);
    segment->setFont(SettingsRows::font(TextStyle::body));
    // The enumerator's number is the button's ID, which lets a click be cast back to VPNMode and a
    // refresh find the button for the current mode. No enumerator may be -1, because QButtonGroup
    // would then assign an ID of its own.
    group->addButton(segment, int(mode));
    segments->addWidget(segment);
  }
  segments->addStretch(1);
  // The clicked kind is a request that the model may turn down. If WARP is clicked before its
  // terms are accepted, for instance, setVPNMode puts the draft back to none, and the next refresh
  // moves the check mark to "No VPN".
  QObject::connect(group, &QButtonGroup::idClicked, picker,
                   [&model](int id) { model.setVPNMode(static_cast<VPNMode>(id)); });
  page.onRefresh([&model, group, picker] {
    // Keeps the group from emitting signals while the check mark is moved to match the model.
    QSignalBlocker blocker(group);
    // button() returns null for a mode without a segment, in which case the check mark stays where
    // it is.
    if (auto* button = group->button(int(model.settings().vpnMode))) button->setChecked(true);
    picker->setEnabled(!model.proxyActive());
  });

  // WARP has no configuration to enter here, so its section is just the startup toggle.
  auto* warp = connectOnStartup(page, &ProfileSettings::warpAutoConnect);
  auto* wireGuard = configurationSection(page, VPNConfigurationKind::wireGuard);
  auto* ikev2 = ikev2Section(page);
  auto* openVPN = configurationSection(page, VPNConfigurationKind::openVPN);
  warp->setObjectName("warpSection");
  wireGuard->setObjectName("wireGuardSection");
  ikev2->setObjectName("ikev2Section");
  openVPN->setObjectName("openVPNSection");
  // VPNMode::none is absent on purpose of the tests below: with it chosen no section matches and
  // all four are hidden.
  const std::pair<QWidget*, VPNMode> sections[] = {
      {warp, VPNMode::cloudflareWarp}, {wireGuard, VPNMode::wireGuard}, {ikev2, VPNMode::ikev2}, {openVPN, VPNMode::openVPN}};
  for (const auto& entry : sections) {
    // Copied into a local and captured by value, because the visibility test runs long after the
    // loop has ended.
    VPNMode mode = entry.second;
    Rows::shownWhile(page, entry.first, [&model, mode] { return model.settings().vpnMode == mode; });
  }
  // The four sections share one stack in which at most one is visible, so the chosen section
  // appears in the same place under the picker.
  page.add(Rows::stack({picker,
                        Rows::settingDescription(tr("Choose a VPN to route browser traffic through an encrypted "
                                                    "tunnel, hiding your IP address from websites.")),
                        Rows::stack({warp, wireGuard, ikev2, openVPN}, 0, 20)},
                       12));
  page.add(Rows::settingsDivider());

  QString adsHelp = tr("Blocks ads and tracking scripts from loading on websites. This can make pages load faster and "
                       "protects your privacy.");
  auto* ads = Rows::settingToggle(page, {tr("Block Ads"), [adsHelp] { return adsHelp; },
                                         [&model] { return model.settings().enableAdBlocking; },
                                         [&model](bool on) { model.setToggle(&ProfileSettings::enableAdBlocking, on); }});
  ads->setObjectName("blockAds");
  // Only the row's enabled state follows the proxy; the switch goes on showing the stored setting.
  page.onRefresh([&model, ads] { ads->setEnabled(!model.proxyActive()); });
  page.add(ads);
}

}  // namespace halcyte
