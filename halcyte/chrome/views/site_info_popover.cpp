/*
 * Shows what is known about a page's connection in a popup: security state, host, certificate
 * summary, title and full URL. setPage() stores the page and starts load(), which for https
 * fetches the certificate chain asynchronously; applyChain() parses the result and evaluateTrust()
 * judges it, waiting for the system roots if they are not read yet. security() derives the state
 * from these fields, and refresh() writes it to the widgets, so a change to the fields must be
 * followed by refresh(). Late answers are recognised by the load_ counter and by the weak alive_
 * pointer.
 */
#include "halcyte/chrome/views/site_info_popover.h"

#include <QApplication>
#include <algorithm>
#include <QClipboard>
#include <QDialog>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include "Platform/core/task.h"
#include "halcyte/chrome/tab_display_text.h"
#include "halcyte/chrome/views/chrome_palette.h"
#include "halcyte/chrome/views/chrome_symbols.h"
#include "halcyte/chrome/views/symbol_button.h"

namespace halcyte {
namespace {

// Takes its colour from the parent's palette at the moment of creation. A plain HLine is drawn in
// the WindowText colour, which is why that role is replaced.
QFrame* divider(QWidget* parent) {
  auto* line = new QFrame(parent);
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Plain);
  line->setFixedHeight(1);
  QPalette p = line->palette();
  p.setColor(QPalette::WindowText, ChromePalette::tertiary(parent->palette()));
  line->setPalette(p);
  return line;
}

QLabel* label(QWidget* parent, int pixelSize, bool secondary, bool monospaced = false) {
  auto* text = new QLabel(parent);
  QFont font = monospaced ? QFontDatabase::systemFont(QFontDatabase::FixedFont) : text->font();
  font.setPixelSize(pixelSize);
  text->setFont(font);
  if (secondary) {
    QPalette p = text->palette();
    p.setColor(QPalette::WindowText, ChromePalette::secondary(parent->palette()));
    text->setPalette(p);
  }
  // Titles, hosts and certificate names end up in these labels. Plain text keeps QLabel from
  // detecting and rendering markup in them.
  text->setTextFormat(Qt::PlainText);
  return text;
}

// Text that comes from the page passes through displayableGuestText() before it is shown;
// copyURL() uses the raw URL instead.
QString displayed(const std::string& guestText) { return QString::fromStdString(displayableGuestText(guestText)); }

const QColor kGreen(52, 199, 89);
const QColor kOrange(255, 149, 0);

}  // namespace

// MARK: SymbolView

SymbolView::SymbolView(int side, QWidget* parent) : QWidget(parent) { setFixedSize(side, side); }

void SymbolView::setSymbol(QString name, QColor color) {
  // The new symbol is not drawn here: update() schedules a paint event, and paintEvent() then
  // reads both fields.
  symbol_ = std::move(name);
  color_ = std::move(color);
  update();
}

void SymbolView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  ChromeSymbols::paint(painter, symbol_, QRectF(rect()), color_);
}

// MARK: SiteInfoPopover

SiteInfoPopover::SiteInfoPopover(ChromeContext& context, std::string url, std::string title, QWidget* parent)
    : QFrame(parent, Qt::Popup), context_(context), alive_(std::make_shared<SiteInfoPopover*>(this)) {
  setFrameShape(QFrame::StyledPanel);
  setFixedWidth(340);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(16, 16, 16, 16);
  column->setSpacing(12);

  auto* header = new QHBoxLayout;
  header->setSpacing(10);
  icon_ = new SymbolView(22, this);
  header->addWidget(icon_, 0, Qt::AlignTop);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  title_label_ = label(this, 13, false);
  QFont bold = title_label_->font();
  bold.setBold(true);
  title_label_->setFont(bold);
  detail_ = label(this, 11, true);
  detail_->setWordWrap(true);
  texts->addWidget(title_label_);
  texts->addWidget(detail_);
  header->addLayout(texts, 1);
  column->addLayout(header);
  column->addWidget(divider(this));

  auto* site = new QVBoxLayout;
  site->setSpacing(4);
  //: Heading of the site-information popover's site block
  site->addWidget(heading(tr("Site")));
  auto* hostRow = new QHBoxLayout;
  host_ = label(this, 12, false, true);
  hostRow->addWidget(host_, 1);
  auto* copy = new SymbolButton("doc.on.doc", 16, 11, 1.0, this);
  copy->setToolTip(tr("Copy URL"));
  connect(copy, &QAbstractButton::clicked, this, [this] { copyURL(); });
  hostRow->addWidget(copy);
  site->addLayout(hostRow);
  column->addLayout(site);

  certificateBlock_ = new QWidget(this);
  auto* certificate = new QVBoxLayout(certificateBlock_);
  certificate->setContentsMargins(0, 0, 0, 0);
  certificate->setSpacing(4);
  certificate->addWidget(divider(certificateBlock_));
  certificate->addWidget(heading(tr("Certificate")));
  loadingRow_ = label(certificateBlock_, 11, true);
  // The cast holds because loadingRow_ was just created by label(), which returns a QLabel.
  static_cast<QLabel*>(loadingRow_)->setText(tr("Loading…"));
  certificate->addWidget(loadingRow_);
  summaryRows_ = new QWidget(certificateBlock_);
  auto* rows = new QVBoxLayout(summaryRows_);
  rows->setContentsMargins(0, 0, 0, 0);
  rows->setSpacing(4);
  // Builds one line with a fixed-width name and a wrapping value. The value label is handed back
  // through the reference for refresh() to fill, and the line itself is returned so that a caller
  // can hide name and value together, as is done for the validity dates.
  auto row = [&](const QString& name, QLabel*& value) {
    auto* line = new QWidget(summaryRows_);
    auto* layout = new QHBoxLayout(line);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    auto* key = label(line, 11, true);
    key->setText(name);
    key->setFixedWidth(70);
    key->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    value = label(line, 11, false);
    value->setWordWrap(true);
    layout->addWidget(key, 0, Qt::AlignTop);
    layout->addWidget(value, 1);
    rows->addWidget(line);
    return line;
  };
  row(tr("Issued to"), issuedTo_);
  row(tr("Issued by"), issuedBy_);
  validRow_ = row(tr("Valid"), valid_);
  auto* full = new QPushButton(tr("View Full Certificate…"), summaryRows_);
  QFont small = full->font();
  small.setPixelSize(11);
  full->setFont(small);
  connect(full, &QPushButton::clicked, this, [this] { openCertificatePanel(); });
  rows->addSpacing(4);
  rows->addWidget(full, 0, Qt::AlignLeft);
  certificate->addWidget(summaryRows_);
  certErrorLabel_ = label(certificateBlock_, 11, true);
  certErrorLabel_->setWordWrap(true);
  certificate->addWidget(certErrorLabel_);
  column->addWidget(certificateBlock_);

  pageTitleBlock_ = new QWidget(this);
  auto* page = new QVBoxLayout(pageTitleBlock_);
  page->setContentsMargins(0, 0, 0, 0);
  page->setSpacing(4);
  page->addWidget(divider(pageTitleBlock_));
  page->addWidget(heading(tr("Page Title")));
  pageTitle_ = label(pageTitleBlock_, 11, true);
  pageTitle_->setWordWrap(true);
  // Limits a long title to two lines. The height is taken from the label's metrics after label()
  // has set its pixel size.
  pageTitle_->setMaximumHeight(pageTitle_->fontMetrics().lineSpacing() * 2);
  page->addWidget(pageTitle_);
  column->addWidget(pageTitleBlock_);

  column->addWidget(divider(this));
  auto* urlBlock = new QVBoxLayout;
  urlBlock->setSpacing(4);
  urlBlock->addWidget(heading(tr("Full URL")));
  fullURL_ = label(this, 10, true, true);
  fullURL_->setWordWrap(true);
  // Lets the user select part of the URL; the copy button takes the whole of it.
  fullURL_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  fullURL_->setMaximumHeight(fullURL_->fontMetrics().lineSpacing() * 3);
  urlBlock->addWidget(fullURL_);
  column->addLayout(urlBlock);

  // Has to be last, because refresh() writes to the widgets created above.
  setPage(std::move(url), std::move(title));
}

// Drops the shared pointer, so that lock() fails in a fetch or trust callback that runs later and
// the callback returns without touching the popover.
SiteInfoPopover::~SiteInfoPopover() { alive_.reset(); }

QWidget* SiteInfoPopover::heading(const QString& text) {
  auto* heading = label(this, 12, false);
  QFont font = heading->font();
  font.setWeight(QFont::Medium);
  heading->setFont(font);
  heading->setText(text);
  return heading;
}

// A changed title alone only refreshes the labels; the certificate is fetched again when the URL
// differs. load_ is 0 until the first load, which makes the first call load even if the URL is
// empty and so equal to url_.
void SiteInfoPopover::setPage(std::string url, std::string title) {
  bool changed = load_ == 0 || url != url_;
  url_ = std::move(url);
  title_ = std::move(title);
  // Comes before load(), which decides from address_ whether there is a certificate to fetch.
  address_ = SiteAddress::of(url_);
  if (changed || load_ == 0) load();
  refresh();
}

void SiteInfoPopover::popUp(const QRect& anchor) {
  // Settles the size first, since width() is used to centre the popover under the anchor.
  adjustSize();
  QPoint topLeft(anchor.center().x() - width() / 2, anchor.bottom() + 1);
  if (QScreen* screen = QGuiApplication::screenAt(anchor.center())) {
    QRect area = screen->availableGeometry();
    // Keeps the popover within the screen's width. With an available area from 0 to 1439 and a
    // width of 340, the left edge goes no further than 1099. The inner max keeps the upper bound
    // from falling below the lower one, which std::clamp does not allow, when the area is narrower
    // than the popover.
    topLeft.setX(std::clamp(topLeft.x(), area.left(), std::max(area.left(), area.right() - width())));
  }
  move(topLeft);
  show();
}

void SiteInfoPopover::hideEvent(QHideEvent* event) {
  QFrame::hideEvent(event);
  // Runs whenever the popup is hidden, including when Qt closes it after a click outside; onClosed
  // may be unset.
  if (onClosed) onClosed();
}

void SiteInfoPopover::load() {
  // A fresh state for every load: nothing of the previous URL survives.
  std::uint64_t load = ++load_;
  certInfo_.reset();
  certChain_.clear();
  certError_.reset();
  trust_.reset();
  // Lets go of a wait for the system roots that belonged to the previous URL.
  trustWait_.reset();
  loadingCert_ = false;
  // Without https or an origin there is nothing to fetch. loadingCert_ stays false, and for a
  // plain or unavailable address security() answers from the connection alone.
  if (address_.connection != SiteAddress::Connection::https || !address_.origin) {
    refresh();
    return;
  }
  loadingCert_ = true;
  // The model may have no fetch function; the block then shows an error text, and the state
  // becomes unknown rather than checking for ever.
  auto fetch = context_.model.fetchCertificate();
  if (!fetch) {
    certError_ = "Certificate inspection isn’t available.";
    loadingCert_ = false;
    refresh();
    return;
  }
  // The request can outlive both this page and the popover, so the callback gets a weak pointer,
  // the load number and the URL instead of this.
  std::weak_ptr<SiteInfoPopover*> alive = alive_;
  std::string forURL = url_;
  auto request = fetch(*address_.origin);
  spawn(std::move(request), [alive, load, forURL](std::optional<std::vector<std::string>> blobs, std::exception_ptr) {
    auto popover = alive.lock();
    if (!popover) return;
    SiteInfoPopover& self = **popover;
    // If setPage() moved from one URL to another while the first fetch was running, load_ went
    // from 1 to 2, and the answer carrying 1 is dropped here.
    if (self.load_ != load || self.url_ != forURL) return;  // superseded
    // A fetch that failed delivers no value; it is passed on as an empty chain, which applyChain()
    // reports as a failed fetch.
    self.applyChain(blobs.value_or(std::vector<std::string>{}));
  });
  refresh();
}

// Ends the loading state with one of three results: an error for an empty answer, an error for a
// chain that cannot be parsed, or a summary of the first certificate followed by the trust check.
// Both errors leave trust_ empty, so security() gives unknown.
void SiteInfoPopover::applyChain(const std::vector<std::string>& blobs) {
  loadingCert_ = false;
  if (blobs.empty()) {
    certError_ = "Couldn’t fetch the certificate chain.";
    refresh();
    return;
  }
  certChain_ = parseCertificateChain(blobs);
  if (certChain_.empty()) {
    certError_ = "Couldn’t parse the certificate.";
  } else {
    certInfo_ = CertificateSummary::from(*certChain_.front());
    // May set loadingCert_ back to true if the system roots are still being read, so the refresh
    // below has to follow it.
    evaluateTrust();
  }
  refresh();
}

// Judges the chain at once if the anchors are complete, otherwise arranges to be called again when
// the system store is loaded. The anchors are complete when the system store is not wanted or its
// roots are at hand.
void SiteInfoPopover::evaluateTrust() {
  // A copy, so filling in the loaded roots below does not alter the environment.
  TrustAnchors anchors = context_.environment.trustAnchors;
  if (anchors.systemStore && !anchors.systemRoots) anchors.systemRoots = SystemTrustStore::loaded();
  if (!anchors.systemStore || anchors.systemRoots) {
    trust_ = evaluateServerChain(certChain_, address_.host, anchors);
    loadingCert_ = false;
    // A certificate dialog opened during the wait shows the checking text; its label gets the
    // result here.
    if (chainVerdict_) chainVerdict_->setText(verdictText());
    return;
  }
  // The system roots are still being read off the main sequence: the
  // checking row stays until they are.
  loadingCert_ = true;
  std::weak_ptr<SiteInfoPopover*> alive = alive_;
  std::uint64_t load = load_;
  // trustWait_ holds on to this wait until load() resets it. The load number is compared again in
  // the callback, because the page may change between the arrival of the chain and that of the
  // roots.
  trustWait_ = SystemTrustStore::whenLoaded(context_.executor(), [alive, load](auto) {
    auto popover = alive.lock();
    if (!popover) return;
    SiteInfoPopover& self = **popover;
    if (self.load_ != load) return;  // superseded
    // Starts over rather than using the callback's argument: loaded() is asked again, and with the
    // roots there the first branch gives the verdict.
    self.evaluateTrust();
    self.refresh();
  });
}

QString SiteInfoPopover::verdictText() const {
  if (!trust_) return tr("Checking the certificate…");
  // The host and the reason go into one arg() call, which replaces both markers in a single pass;
  // a percent sequence inside the host is therefore not taken for a marker.
  return trust_->trusted ? tr("This certificate is valid for %1.").arg(displayed(address_.host))
                         : tr("This certificate isn’t trusted for %1: %2.")
                               .arg(displayed(address_.host), QString::fromStdString(trust_->reason));
}

// The connection type decides first; certificate fields matter for https alone. A chain that could
// not be fetched or parsed has neither loading nor trust set and ends as unknown, not as
// untrusted.
SiteInfoPopover::Security SiteInfoPopover::security() const {
  switch (address_.connection) {
    case SiteAddress::Connection::unavailable:
      return Security::unavailable;
    case SiteAddress::Connection::plain:
      return Security::notSecure;
    case SiteAddress::Connection::https:
      break;
  }
  // Checked before trust_, so the page is not called secure while a check is pending.
  if (loadingCert_) return Security::checking;
  if (trust_) return trust_->trusted ? Security::secure : Security::untrusted;
  return Security::unknown;
}

QString SiteInfoPopover::securitySymbol() const {
  switch (security()) {
    case Security::secure:
    // Checking shares the lock symbol with secure; refresh() tells them apart by colour, green
    // being kept for secure.
    case Security::checking:
      return "lock.fill";
    case Security::notSecure:
    case Security::untrusted:
      return "exclamationmark.triangle.fill";
    case Security::unavailable:
    case Security::unknown:
      break;
  }
  return "questionmark.circle.fill";
}

QString SiteInfoPopover::securityTitle() const {
  switch (security()) {
    case Security::unavailable:
      return tr("Connection details unavailable");
    case Security::notSecure:
    // Plain http and an untrusted certificate share this title; securityDetail() explains which of
    // the two it is.
    case Security::untrusted:
      return tr("Connection is not secure");
    case Security::checking:
      //: Site-information popover: an https page whose certificate is still being checked
      return tr("Checking the connection…");
    case Security::secure:
      return tr("Connection is secure");
    case Security::unknown:
      //: Site-information popover: an https page whose certificate could not be obtained or read
      return tr("Connection security unknown");
  }
  return {};
}

QString SiteInfoPopover::securityDetail() const {
  switch (security()) {
    case Security::unavailable:
      return tr("This page doesn’t use a standard web URL.");
    case Security::notSecure:
      return tr("Information you send to this site can be intercepted by others.");
    case Security::checking:
      return tr("The site’s certificate is being checked.");
    case Security::secure:
      return tr("Information you send to this site (passwords, credit card numbers) is encrypted.");
    case Security::untrusted:
      //: Site-information popover: %1 is the reason the certificate failed, in English
      return tr("This site’s certificate isn’t trusted (%1). Information you send to it may be intercepted by others.")
          .arg(QString::fromStdString(trust_ ? trust_->reason : std::string()));
    case Security::unknown:
      return tr("The site’s certificate couldn’t be checked.");
  }
  return {};
}

// Rewrites the widgets from the current fields and changes none of those fields, so it can be
// called repeatedly; setPage() does so right after load() has.
void SiteInfoPopover::refresh() {
  QColor color = ChromePalette::secondary(palette());
  Security state = security();
  if (state == Security::secure) color = kGreen;
  if (state == Security::notSecure || state == Security::untrusted) color = kOrange;
  icon_->setSymbol(securitySymbol(), color);
  title_label_->setText(securityTitle());
  detail_->setText(securityDetail());
  host_->setText(displayed(address_.hostLine));

  certificateBlock_->setVisible(address_.connection == SiteAddress::Connection::https);
  loadingRow_->setVisible(loadingCert_);
  // The summary waits for the trust check as well as the fetch, since loadingCert_ covers both.
  summaryRows_->setVisible(!loadingCert_ && certInfo_.has_value());
  if (certInfo_) {
    issuedTo_->setText(QString::fromStdString(certInfo_->subject));
    issuedBy_->setText(QString::fromStdString(certInfo_->issuer));
    // A range needs both ends: with either date missing the whole row is hidden.
    bool dated = certInfo_->notBefore && certInfo_->notAfter;
    validRow_->setVisible(dated);
    if (dated) valid_->setText(QString::fromStdString(formatValidity(*certInfo_->notBefore, *certInfo_->notAfter)));
  }
  certErrorLabel_->setVisible(!loadingCert_ && !certInfo_ && certError_.has_value());
  certErrorLabel_->setText(certError_ ? QString::fromStdString(*certError_) : QString());

  pageTitleBlock_->setVisible(!title_.empty());
  pageTitle_->setText(displayed(title_));
  fullURL_->setText(displayed(url_));
  // Rows may have appeared or gone, so an open popover is fitted again. A hidden one is left to
  // popUp(), which sizes it before showing.
  if (isVisible()) adjustSize();
}

void SiteInfoPopover::copyURL() const { QGuiApplication::clipboard()->setText(QString::fromStdString(url_)); }

// Opens the chain dialog and returns it, or null when no chain has been parsed. The dialog has no
// parent widget and is owned by chainDialog_; opening another one replaces and destroys the
// earlier dialog.
QWidget* SiteInfoPopover::openCertificatePanel() {
  if (certChain_.empty()) return nullptr;
  auto dialog = std::make_unique<QDialog>();
  dialog->setWindowTitle(tr("Certificate"));
  auto* column = new QVBoxLayout(dialog.get());
  // The verdict of the popover's own check, against the roots read once.
  auto* verdict = new QLabel(verdictText(), dialog.get());
  chainVerdict_ = verdict;
  verdict->setWordWrap(true);
  column->addWidget(verdict);
  auto* list = new QListWidget(dialog.get());
  // Listed in the order of the chain, whose first entry is the one summarised in the popover. The
  // validity goes on a second line when both dates are known.
  for (const auto& certificate : certChain_) {
    auto summary = CertificateSummary::from(*certificate);
    QString line = QString::fromStdString(describeCertificate(*certificate));
    if (summary.notBefore && summary.notAfter) {
      line += "\n" + QString::fromStdString(formatValidity(*summary.notBefore, *summary.notAfter));
    }
    list->addItem(line);
  }
  column->addWidget(list);
  auto* close = new QPushButton(tr("Close"), dialog.get());
  connect(close, &QPushButton::clicked, dialog.get(), &QDialog::close);
  column->addWidget(close, 0, Qt::AlignRight);
  dialog->resize(420, 260);
  dialog->show();
  // Ownership moves to the member, which keeps the dialog alive after this method returns; the
  // pointer handed out is not for the caller to delete.
  chainDialog_ = std::move(dialog);
  return chainDialog_.get();
}

}  // namespace halcyte
