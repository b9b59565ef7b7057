#pragma once

// The pill of a tab the guest does not show: its favicon with the media dot
// and its title, or the favicon alone, centred, when the title does not fit
// (below 112 points inside the padding). A click anywhere in the padded
// pill activates the tab; with tear-off on, a drag handle covers the pill.

#include <QCoreApplication>
#include <QWidget>

#include "BrowserBridges/tabs-input/tab_info.h"
#include "halcyte/chrome/views/chrome_context.h"

namespace halcyte {

class FaviconGroup;
class TabDragHandleView;

class InactiveTabPill final : public QWidget {
  Q_DECLARE_TR_FUNCTIONS(InactiveTabPill)

 public:
  static constexpr int kMinimumWidth = 36;
  static constexpr int kIdealWidth = 180;
  static constexpr int kMaximumWidth = 240;
  // Favicon, the title's ideal 80 points and three gaps of 6.
  static constexpr int kTitleVariantWidth = 14 + 80 + 3 * 6;

  InactiveTabPill(ChromeContext& context, TabInfo tab, QWidget* parent = nullptr);

  const TabInfo& tab() const { return tab_; }
  void setTab(const TabInfo& tab);
  void setLiquidTabs(bool enabled);
  // The text drawn as the title.
  QString displayTitle() const;
  bool showsTitle() const { return width() - 16 >= kTitleVariantWidth; }
  TabDragHandleView* dragHandle() const { return handle_; }
  FaviconGroup& faviconGroup() const { return *favicon_; }

  QSize sizeHint() const override { return {kIdealWidth, 24}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;

 private:
  void place();
  QRectF titleRect() const;

  ChromeContext& context_;
  TabInfo tab_;
  FaviconGroup* favicon_;
  TabDragHandleView* handle_ = nullptr;
  bool pressed_ = false;
};

}  // namespace halcyte
