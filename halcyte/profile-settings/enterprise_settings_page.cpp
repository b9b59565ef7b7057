// The Enterprise page: the enrollment token with its alert, the HTTP proxy
// with its host check, and the root certificates (their files in
// root_certificates.h).

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "halcyte/profile-settings/root_certificates.h"
#include "halcyte/profile-settings/settings_page_fields.h"
#include "halcyte/profile-settings/settings_pages.h"
#include "halcyte/settings/settings_rows.h"
#include "halcyte/window-kit/house_style.h"
#include "halcyte/window-kit/symbols.h"

namespace halcyte {
namespace {

namespace Rows = ProfileSettingsRows;
namespace Fields = SettingsPageFields;
using TextStyle = SettingsRows::TextStyle;
using settings_text::tr;

// The label has no parent yet, so the caller has to place it in a layout, which then gives it an
// owner. `name` becomes the object name, by which the widget can be looked up.
QLabel* caption(const QString& text, const char* name) {
  auto* label = SettingsRows::label(text, TextStyle::caption);
  label->setObjectName(name);
  label->setWordWrap(true);
  return label;
}

// Lays widgets side by side, each with its stretch factor: {a, 1}, {b, 0} gives the spare width to
// `a` and leaves `b` at its natural width, while {a, 1}, {b, 1} shares it evenly. The layout makes
// the holder the parent of the widgets.
QWidget* row(std::initializer_list<std::pair<QWidget*, int>> items, int spacing) {
  auto* holder = new QWidget;
  auto* line = new QHBoxLayout(holder);
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(spacing);
  // Aligned to the top so that a short item keeps its place when its neighbour grows, as the port
  // does when a message opens under the host.
  for (auto [widget, stretch] : items) line->addWidget(widget, stretch, Qt::AlignTop);
  return holder;
}

// The token is written through setChromeEnrollmentToken and not through a plain edit of the
// settings, because that setter also decides whether to raise the browser alert.
QWidget* enrollmentBlock(ProfileSettingsPage& page) {
  ProfileSettingsModel& model = page.model();
  auto* token = Rows::textField(page, tr("Enrollment token"), 0,
                                [&model] { return model.settings().chromeEnrollmentToken; },
                                [&model](const std::string& text) { model.setChromeEnrollmentToken(text); });
  token->setObjectName("enrollmentToken");
  auto* status = new QWidget;
  status->setObjectName("enrollmentStatus");
  auto* statusLine = new QHBoxLayout(status);
  statusLine->setContentsMargins(0, 0, 0, 0);
  statusLine->setSpacing(4);
  auto* check = new QLabel(status);
  check->setPixmap(Symbols::pixmap("checkmark.circle.fill", Rows::systemGreen(status->palette()), 12, 2));
  statusLine->addWidget(check);
  auto* text = caption(tr("Sessions will enroll as a managed Google Chrome browser."), "enrollmentStatusText");
  SetupStyle::setTextColor(text, SetupStyle::secondary(text->palette()));
  statusLine->addWidget(text, 1);
  // Needs both a token and Chrome. With a token but Chromium selected the line stays hidden, since
  // the enrollment it promises requires Google Chrome.
  Rows::shownWhile(page, status, [&model] {
    return !model.settings().chromeEnrollmentToken.empty() && model.settings().browser == BrowserChoice::chrome;
  });
  return Rows::stack({Rows::heading(tr("Google Workspace Management")),
                      Rows::settingDescription(tr("Enroll this profile\u2019s browser with Chrome Enterprise Core so "
                                                  "your Google Workspace admin can manage it. Paste the enrollment "
                                                  "token from the Admin console (Devices \u2192 Chrome \u2192 "
                                                  "Managed browsers). Requires Google Chrome.")),
                      token, status},
                     10);
}

// The host has its own setter because an edit must also reach the host check; port, username and
// password go into the draft through editSettings. The outcome of a check comes back through the
// model's checking flag and error, which the refresh callback reads.
QWidget* proxyBlock(ProfileSettingsPage& page) {
  ProfileSettingsModel& model = page.model();
  auto* host = Rows::textField(page, tr("Hostname"), 0, [&model] { return model.settings().proxyHost; },
                               [&model](const std::string& text) { model.setProxyHost(text); });
  host->setObjectName("proxyHost");
  // Validates the host held in the draft, not the text of the field, so the field's text must have
  // reached the model by then.
  QObject::connect(host, &QLineEdit::returnPressed, host, [&model] { model.validateProxyHost(); });
  // Under the host: "Resolving…" with a spinner, else the last failure.
  auto* resolving = new QWidget;
  resolving->setObjectName("proxyResolving");
  auto* resolvingLine = new QHBoxLayout(resolving);
  resolvingLine->setContentsMargins(0, 0, 0, 0);
  resolvingLine->setSpacing(4);
  auto* spinner = new QProgressBar(resolving);
  // An equal minimum and maximum of 0 puts the bar into Qt's busy state, which shows movement
  // without a percentage.
  spinner->setRange(0, 0);
  spinner->setTextVisible(false);
  spinner->setFixedSize(24, 6);
  resolvingLine->addWidget(spinner);
  auto* resolvingText = caption(tr("Resolving\u2026"), "proxyResolvingText");
  SetupStyle::setTextColor(resolvingText, SetupStyle::secondary(resolvingText->palette()));
  resolvingLine->addWidget(resolvingText, 1);
  auto* error = caption(QString(), "proxyHostError");
  SetupStyle::setTextColor(error, Rows::systemRed(error->palette()));
  // The spinner line and the error exclude each other: while a check runs, an error still held by
  // the model stays hidden. When the check has ended, the error shows only if there is one.
  page.onRefresh([&model, resolving, error] {
    resolving->setVisible(model.proxyHostChecking());
    error->setVisible(!model.proxyHostChecking() && model.proxyHostError());
    error->setText(QString::fromStdString(model.proxyHostError().value_or("")));
  });
  auto* port = Fields::integerField(
      page, tr("Port"), 80, false, [&model] { return model.settings().proxyPort; },
      [&model](std::int64_t value) { model.editSettings([&](ProfileSettings& s) { s.proxyPort = value; }); });
  port->setObjectName("proxyPort");
  auto* username = Rows::textField(page, tr("Username"), 0, [&model] { return model.settings().proxyUsername; },
                                   [&model](const std::string& text) {
                                     model.editSettings([&](ProfileSettings& s) { s.proxyUsername = text; });
                                   });
  auto* password = Fields::secureField(page, tr("Password"), [&model] { return model.settings().proxyPassword; },
                                       [&model](const std::string& text) {
                                         model.editSettings([&](ProfileSettings& s) { s.proxyPassword = text; });
                                       });
  auto* credentials = row({{username, 1}, {password, 1}}, 8);
  credentials->setObjectName("proxyCredentials");
  // Clearing the host hides the credentials but does not erase them: setProxyHost leaves the
  // username and password in the draft, and they show again with the next host.
  Rows::shownWhile(page, credentials, [&model] { return !model.settings().proxyHost.empty(); });
  // Host, spinner line and error form one column, so the messages open directly under the host
  // while the port stays beside it.
  return Rows::stack({Rows::heading(tr("HTTP Proxy")),
                      Rows::settingDescription(tr("Route all browser traffic through a corporate proxy server. When a "
                                                  "proxy is configured, VPN and ad blocking are automatically "
                                                  "disabled.")),
                      row({{Rows::stack({host, resolving, error}, 4), 1}, {port, 0}}, 8), credentials},
                     10);
}

// The certificate rows, rebuilt when the list changes.
QWidget* certificateList(ProfileSettingsPage& page) {
  ProfileSettingsModel& model = page.model();
  auto* list = new Rows::ListBox;
  list->setObjectName("certificateList");
  // The list as last drawn. It is held by a shared pointer so that the callback can update it
  // although its captures are const, and so that copies of the callback share one state.
  auto shown = std::make_shared<std::vector<CustomRootCA>>();
  page.onRefresh([&model, list, shown] {
    const auto& cas = model.settings().rootCAs;
    // Set before the early return on purpose. On a first refresh without certificates both lists
    // are empty and compare equal, so a later call would be skipped and an empty box would stay
    // visible.
    list->setVisible(!cas.empty());
    // Stops refreshes that leave the certificates alone, so the rows are not rebuilt and the
    // summaries not worked out from the PEM text again.
    if (cas == *shown) return;
    *shown = cas;
    list->clear();
    for (const CustomRootCA& ca : cas) {
      QHBoxLayout* line = list->addRow();
      // The row widget behind the layout. The icon, labels and button are made its children and so
      // are destroyed together with it.
      QWidget* entry = line->parentWidget();
      auto* icon = new QLabel(entry);
      icon->setPixmap(Symbols::pixmap("lock.doc.fill", SetupStyle::secondary(entry->palette()), 16, 2));
      line->addWidget(icon);
      auto* names = new QVBoxLayout;
      names->setSpacing(2);
      names->addWidget(SettingsRows::label(QString::fromStdString(ca.name), TextStyle::body, entry));
      auto* summary = SettingsRows::label(QString::fromStdString(caSummary(ca.pem)), TextStyle::caption, entry);
      summary->setObjectName("certificateSummary");
      SetupStyle::setTextColor(summary, SetupStyle::secondary(summary->palette()));
      names->addWidget(summary);
      line->addLayout(names, 1);
      auto* remove = new QToolButton(entry);
      remove->setObjectName("removeCertificate");
      remove->setAutoRaise(true);
      remove->setIcon(QIcon(Symbols::pixmap("trash", Rows::systemRed(entry->palette()), 16, 2)));
      remove->setAccessibleName(tr("Remove"));
      // Copied because `ca` refers into the model's list, which changes with the next import or
      // removal. An ID also keeps pointing at the right certificate when other rows go, which an
      // index would not.
      UUID id = ca.id;
      QObject::connect(remove, &QToolButton::clicked, remove, [&model, id] { model.removeRootCA(id); });
      line->addWidget(remove);
    }
  });
  return list;
}

QWidget* certificateBlock(ProfileSettingsPage& page) {
  ProfileSettingsModel& model = page.model();
  auto* add = new QPushButton(QIcon(Symbols::pixmap("plus.circle", SetupStyle::secondary(page.palette()), 14, 2)),
                              tr("Add Certificate\u2026"));
  add->setObjectName("addCertificate");
  // In a QDialog, Return can press an auto-default button, and Return is also the key that starts
  // the proxy host check.
  add->setAutoDefault(false);
  QObject::connect(add, &QPushButton::clicked, add, [&page, &model] {
    // The request raises the model's picker flag and finishCAPicker lowers it, so each request has
    // to be followed by that call, whatever the chooser gives back.
    model.requestCAPicker();
    FileChooser::Request request;
    request.nameFilters = {tr("Certificates (*.pem *.crt *.cer *.der)").toStdString()};
    request.allowsMultipleSelection = true;
    auto chooser = Fields::fileChooser(page);
    model.finishCAPicker(chooser->choose(request));
  });
  auto* error = caption(QString(), "caImportError");
  SetupStyle::setTextColor(error, Rows::systemRed(error->palette()));
  page.onRefresh([&model, error] {
    error->setVisible(bool(model.caImportError()));
    error->setText(QString::fromStdString(model.caImportError().value_or("")));
  });
  // The trailing stretch takes the spare width, so the button keeps its natural size at the
  // leading edge. The cast holds because row() gives its holder a QHBoxLayout.
  auto* addRow = row({{add, 0}}, 0);
  static_cast<QHBoxLayout*>(addRow->layout())->addStretch(1);
  return Rows::stack({Rows::heading(tr("Root Certificates")),
                      Rows::settingDescription(tr("Install custom root CA certificates so the browser trusts your "
                                                  "organization\u2019s internal websites and services. Accepts PEM, "
                                                  "DER, CRT, and CER files.")),
                      certificateList(page), addRow, error},
                     10);
}

}  // namespace

// Each block registers its own refresh callbacks while it is built and shares no widgets with the
// others, so a block can be moved or changed alone.
void buildEnterprisePage(ProfileSettingsPage& page) {
  page.add(Rows::sectionHeader(tr("Enterprise"), tr("Settings for managed environments")));
  page.add(enrollmentBlock(page));
  page.add(Rows::settingsDivider());
  page.add(proxyBlock(page));
  page.add(Rows::settingsDivider());
  page.add(certificateBlock(page));
}

}  // namespace halcyte
