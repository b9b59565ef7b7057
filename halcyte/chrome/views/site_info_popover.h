#pragma once

// The site-information popover under the active pill's favicon: whether the
// connection is secure, the site, for https pages the certificate (issued
// to, issued by, validity) with our own chain dialog, the page title and the
// full URL with a copy button.
//
// An https page is called secure only once the chain the guest saw verifies
// against the system store plus the profile's custom roots and matches the
// host; until then a neutral checking row shows, and a chain that fails says
// why. Each load starts from a clear state, and a reply for a URL no longer
// shown is dropped. The origin asked for keeps a non-default port.

#include <QCoreApplication>
#include <QFrame>
#include <QPointer>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "halcyte/chrome/site_address.h"
#include "halcyte/chrome/site_certificate.h"
#include "halcyte/chrome/system_trust_store.h"
#include "halcyte/chrome/views/chrome_context.h"

class QLabel;
class QPushButton;
class QWidget;

namespace halcyte {

class SymbolView;

class SiteInfoPopover final : public QFrame {
  Q_DECLARE_TR_FUNCTIONS(SiteInfoPopover)

 public:
  enum class Security { unavailable, notSecure, checking, secure, untrusted, unknown };

  SiteInfoPopover(ChromeContext& context, std::string url, std::string title, QWidget* parent = nullptr);
  ~SiteInfoPopover() override;

  // The tab navigated while the popover is open: show and load the new page.
  void setPage(std::string url, std::string title);
  // Opens under `anchor` (global rectangle), its top at the anchor's bottom.
  void popUp(const QRect& anchor);

  Security security() const;
  QString securitySymbol() const;
  QString securityTitle() const;
  QString securityDetail() const;
  const std::optional<CertificateSummary>& certificateSummary() const { return certInfo_; }
  const std::vector<CertificateRef>& certificateChain() const { return certChain_; }
  const std::optional<std::string>& certificateError() const { return certError_; }
  const std::optional<ChainTrust>& chainTrust() const { return trust_; }
  bool loadingCertificate() const { return loadingCert_; }
  const std::string& url() const { return url_; }
  // Copies the whole URL to the clipboard.
  void copyURL() const;
  // Our chain dialog; none when the chain is empty.
  QWidget* openCertificatePanel();

  std::function<void()> onClosed;

 protected:
  void hideEvent(QHideEvent* event) override;

 private:
  void load();
  void applyChain(const std::vector<std::string>& blobs);
  // Checks certChain_ against the anchors once the system roots are read.
  void evaluateTrust();
  QString verdictText() const;
  void refresh();
  QWidget* heading(const QString& text);

  ChromeContext& context_;
  std::string url_;
  std::string title_;
  SiteAddress address_;
  std::optional<CertificateSummary> certInfo_;
  std::vector<CertificateRef> certChain_;
  std::optional<std::string> certError_;
  std::optional<ChainTrust> trust_;
  bool loadingCert_ = false;
  std::uint64_t load_ = 0;  // the current load; replies of earlier ones are dropped
  std::shared_ptr<SiteInfoPopover*> alive_;
  SystemTrustStore::Wait trustWait_;

  SymbolView* icon_;
  QLabel* title_label_;
  QLabel* detail_;
  QLabel* host_;
  QWidget* certificateBlock_;
  QWidget* loadingRow_;
  QWidget* summaryRows_;
  QLabel* issuedTo_;
  QLabel* issuedBy_;
  QWidget* validRow_;
  QLabel* valid_;
  QLabel* certErrorLabel_;
  QWidget* pageTitleBlock_;
  QLabel* pageTitle_;
  QLabel* fullURL_;
  std::unique_ptr<QWidget> chainDialog_;
  QPointer<QLabel> chainVerdict_;
};

// A chrome symbol drawn at its widget's size in one colour.
class SymbolView final : public QWidget {
 public:
  SymbolView(int side, QWidget* parent = nullptr);
  void setSymbol(QString name, QColor color);
  const QString& symbol() const { return symbol_; }
  const QColor& color() const { return color_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString symbol_;
  QColor color_;
};

}  // namespace halcyte
