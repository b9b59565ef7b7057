// The File Transfer page: uploads, downloads, and VirusTotal scanning with
// the key field, its check and the two blocking policies.

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>

#include "halcyte/profile-settings/settings_pages.h"
#include "halcyte/window-kit/symbols.h"

namespace halcyte {
namespace {

namespace Rows = ProfileSettingsRows;
using settings_text::tr;

// The row's callbacks hold the model by reference, so the model must outlive the widgets built
// here. Typing goes straight to setVirusTotalKeyText, which also drops the last check's result, so
// the status icon does not vouch for an edited key.
QWidget* keyRow(ProfileSettingsPage& page) {
  ProfileSettingsModel& model = page.model();
  auto* row = new QWidget;
  row->setObjectName("keyRow");
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(8);
  auto* field = Rows::textField(
      page, tr("VirusTotal API Key"), 300, [&model] { return model.virusTotalKeyText(); },
      [&model](const std::string& text) { model.setVirusTotalKeyText(text); });
  field->setObjectName("virusTotalKey");
  field->setEchoMode(QLineEdit::Password);
  layout->addWidget(field, 0, Qt::AlignVCenter);

  // The button keeps its width: "Verify", or a busy indicator while a check runs.
  auto* verify = new QPushButton(tr("Verify"), row);
  verify->setObjectName("verify");
  // Measured while the label is still "Verify": the refresh below empties the text during a check,
  // and the button would otherwise shrink. 66 is the floor, so a hint of 58 gives 66 and a hint of
  // 90 gives 90.
  verify->setFixedWidth(qMax(66, verify->sizeHint().width()));
  // A child of the button itself and in no layout, which is why the refresh has to place it by
  // hand.
  auto* busy = new QProgressBar(verify);
  busy->setObjectName("verifying");
  // A range of 0 to 0 makes QProgressBar show a moving busy indicator instead of a percentage.
  busy->setRange(0, 0);
  busy->setTextVisible(false);
  busy->setFixedSize(34, 8);
  // The button is also the context object, so the connection ends with it.
  QObject::connect(verify, &QPushButton::clicked, verify, [&model] { model.verifyVirusTotalKey(); });
  layout->addWidget(verify, 0, Qt::AlignVCenter);

  auto* status = new QLabel(row);
  status->setObjectName("keyStatus");
  status->setFixedSize(16, 16);
  layout->addWidget(status, 0, Qt::AlignVCenter);
  layout->addStretch();

  // Redraws the whole row from the model's two check fields; the click handler changes no widget
  // itself. Verifying and result are separate: while a check runs the model has cleared the
  // result, so the icon is hidden then.
  page.onRefresh([&model, verify, busy, status] {
    const bool verifying = model.vtKeyVerifying();
    verify->setEnabled(!verifying);
    verify->setText(verifying ? QString() : tr("Verify"));
    busy->setVisible(verifying);
    // Centres the indicator from the current sizes. A button of 66 by 24 puts the 34 by 8 bar at
    // (16, 8).
    busy->move((verify->width() - busy->width()) / 2, (verify->height() - busy->height()) / 2);
    const auto& result = model.vtKeyStatus();
    // Without a result the icon is hidden and the refresh ends here, since the lines below read
    // through the optional.
    status->setVisible(result.has_value());
    if (!result) return;
    const QPalette& palette = status->palette();
    status->setPixmap(result->valid
                          ? Symbols::pixmap("checkmark.circle.fill", Rows::systemGreen(palette), 14, 2)
                          : Symbols::pixmap("xmark.circle.fill", Rows::systemRed(palette), 14, 2));
    // The editor's own texts are translated; the service's come as the client gives them.
    status->setToolTip(result->valid ? QString() : tr(result->message.c_str()));
  });
  return row;
}

}  // namespace

void buildFileTransferPage(ProfileSettingsPage& page) {
  ProfileSettingsModel& model = page.model();
  // The pointer to member lets one helper serve each plain on/off setting of this page. The
  // description pointer is kept and translated when asked for, so callers must pass text that
  // outlives the page, such as a literal.
  auto toggle = [&page, &model](const char* title, const char* description, bool ProfileSettings::*field) {
    return Rows::settingToggle(page, {tr(title), [description] { return tr(description); },
                                      [&model, field] { return model.settings().*field; },
                                      [&model, field](bool on) { model.setToggle(field, on); }});
  };
  page.add(Rows::sectionHeader(tr("File Transfer"),
                               tr("Control file uploads and downloads between your computer and this browser")));
  page.add(toggle("File Upload", "Allow sending files from your computer to websites in this browser.",
                  &ProfileSettings::canUpload));
  page.add(Rows::settingsDivider());
  page.add(toggle("File Download", "Allow saving files from websites to your computer.", &ProfileSettings::canDownload));

  // Kept in a variable because it must hide together with the scan block; otherwise a divider
  // would be left with nothing under it.
  auto* divider = Rows::settingsDivider();
  page.add(divider);
  auto* scanning = toggle("Scan Downloads with VirusTotal",
                          "Automatically check downloaded files for viruses and malware before they reach your "
                          "computer.",
                          &ProfileSettings::virusTotalEnabled);
  // The key row and the two blocking policies share one container, so a single visibility switch
  // covers them all.
  auto* details = Rows::stack(
      {keyRow(page),
       toggle("Block Threats",
              "Automatically block files that VirusTotal identifies as malicious. Blocked files cannot be saved or "
              "dragged to your computer.",
              &ProfileSettings::blockThreats),
       toggle("Block Unscannable Files",
              "Block files that could not be scanned by VirusTotal (too large, rate-limited, or unknown). When turned "
              "off, unscannable files can still be saved manually.",
              &ProfileSettings::blockUnscannable)},
      12, 20);
  details->setObjectName("scanDetails");
  auto* scanBlock = Rows::stack({scanning, details}, 12);
  scanBlock->setObjectName("scanBlock");
  page.add(scanBlock);
  // Two levels of visibility: scanning follows the download setting, and the details also need
  // VirusTotal to be on. With downloads on and VirusTotal off, the divider and the scan toggle
  // show without the details; with downloads off all three are hidden. Hiding changes no setting,
  // so the stored choices are there when the rows return.
  page.onRefresh([&model, divider, scanBlock, details] {
    auto rows = model.fileTransferRows();
    divider->setVisible(rows.scanning);
    scanBlock->setVisible(rows.scanning);
    details->setVisible(rows.keyAndBlocking);
  });
}

}  // namespace halcyte
