#pragma once

// The pill of the tab the guest shows: close dot, favicon with media dot
// (a click toggles the site-information popover), the address field taking
// all remaining width, and reload; a text-background capsule with the
// loading bar behind its content and an accent outline while the address is
// edited. With tear-off on, the first click on the address arms the pill
// and the second edits; a drag tears the tab off.

#include <QCoreApplication>
#include <QPointer>
#include <QWidget>
#include <memory>

#include "BrowserBridges/tabs-input/tab_info.h"
#include "halcyte/chrome/views/chrome_context.h"

namespace halcyte {

class CloseDot;
class FaviconGroup;
class HalcyteAddressField;
class SiteInfoPopover;
class SymbolButton;
class TabLoadingBar;

class ActiveTabPill final : public QWidget {
  Q_DECLARE_TR_FUNCTIONS(ActiveTabPill)

 public:
  static constexpr int kMinimumWidth = 100;
  static constexpr int kIdealWidth = 280;
  static constexpr int kMaximumWidth = 320;

  ActiveTabPill(ChromeContext& context, TabInfo tab, QWidget* parent = nullptr);
  ~ActiveTabPill() override;

  const TabInfo& tab() const { return tab_; }
  void setTab(const TabInfo& tab);
  // A model property the pill reads changed.
  void modelChanged(NativeTabBarModel::Property property);

  QSize sizeHint() const override { return {kIdealWidth, 24}; }
  HalcyteAddressField& addressField() const { return *field_; }
  FaviconGroup& faviconGroup() const { return *favicon_; }
  TabLoadingBar& loadingBar() const { return *loading_; }
  CloseDot& closeDot() const { return *close_; }
  SymbolButton& reloadButton() const { return *reload_; }
  SiteInfoPopover* siteInfo() const { return popover_.get(); }
  void toggleSiteInfo();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  class FieldHandle;
  void refreshField();
  std::optional<QString> editValue() const;

  ChromeContext& context_;
  TabInfo tab_;
  TabLoadingBar* loading_;
  CloseDot* close_;
  FaviconGroup* favicon_;
  HalcyteAddressField* field_;
  SymbolButton* reload_;
  std::shared_ptr<FieldHandle> handle_;
  std::unique_ptr<SiteInfoPopover> popover_;
};

}  // namespace halcyte
