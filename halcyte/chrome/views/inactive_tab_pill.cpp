/*
 * Lays out and paints one tab's pill, and turns a left click on it into a call of the model's
 * activation callback. The favicon and the optional drag handle are child widgets, placed again on
 * each resize. The pill paints the title itself, in the same rectangle that positions the favicon,
 * so the two stay aligned.
 */
#include "halcyte/chrome/views/inactive_tab_pill.h"

#include <QMouseEvent>
#include <algorithm>
#include <cmath>
#include <QPainter>

#include "halcyte/chrome/tab_display_text.h"
#include "halcyte/chrome/views/chrome_palette.h"
#include "halcyte/chrome/views/pill_indicators.h"
#include "halcyte/chrome/views/tab_drag_handle_view.h"

namespace halcyte {

InactiveTabPill::InactiveTabPill(ChromeContext& context, TabInfo tab, QWidget* parent)
    : QWidget(parent), context_(context), tab_(std::move(tab)) {
  setMinimumWidth(kMinimumWidth);
  setMaximumWidth(kMaximumWidth);
  setFixedHeight(24);
  favicon_ = new FaviconGroup(this);
  setTab(tab_);
  setLiquidTabs(context.model.liquidTabsEnabled());
}

void InactiveTabPill::setTab(const TabInfo& tab) {
  // Compared before tab_ is overwritten. A new favicon or media state goes to the child widget and
  // needs no repaint here.
  bool redraw = tab.title != tab_.title || tab.url != tab_.url;
  tab_ = tab;
  favicon_->setTab(tab_.faviconPNG, tab_.usingCamera, tab_.usingMicrophone);
  if (handle_ != nullptr) handle_->setTabID(tab_.id);
  if (redraw) update();
}

void InactiveTabPill::setLiquidTabs(bool enabled) {
  // The handle's existence is the on/off state, so repeating a value neither adds a second handle
  // nor deletes a null one.
  if (enabled == (handle_ != nullptr)) return;
  if (enabled) {
    handle_ = new TabDragHandleView(context_, tab_.id, this);
    handle_->setGeometry(rect());
    handle_->show();
    handle_->raise();
  } else {
    delete handle_;
    handle_ = nullptr;
  }
}

QString InactiveTabPill::displayTitle() const {
  auto title = pillTitle(tab_);
  return title ? QString::fromStdString(*title) : tr("New Tab");
}

// At width 180, inner is 164 and flexible 132, so title and spacers get 44 each and x is 78. At
// 128, the narrowest width with a title, a third of 80 is too little: the title takes 40 and the
// spacers 20 each.
QRectF InactiveTabPill::titleRect() const {
  // Favicon, title and the two spacers share the inner width by the row
  // rule: the three flexible parts take equal thirds, the title at least 40.
  double inner = width() - 16;
  double flexible = inner - 14 - 3 * 6;
  double title = std::max(40.0, flexible / 3);
  double spacer = std::max(0.0, (flexible - title) / 2);
  double x = 8 + spacer + 6 + 14 + 6;
  return {x, 5, title, 14};
}

void InactiveTabPill::place() {
  if (showsTitle()) {
    QRectF title = titleRect();
    favicon_->move(static_cast<int>(std::lround(title.left() - 6 - 14)), 5);
  } else {
    favicon_->move((width() - 14) / 2, 5);
  }
  if (handle_ != nullptr) {
    handle_->setGeometry(rect());
    handle_->raise();
  }
}

void InactiveTabPill::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  place();
}

void InactiveTabPill::paintEvent(QPaintEvent*) {
  if (!showsTitle()) return;
  QPainter painter(this);
  QFont font = painter.font();
  font.setPixelSize(12);
  painter.setFont(font);
  painter.setPen(ChromePalette::secondary(palette()));
  QRectF title = titleRect();
  QString text = painter.fontMetrics().elidedText(displayTitle(), Qt::ElideRight, static_cast<int>(title.width()));
  painter.drawText(title, Qt::AlignLeft | Qt::AlignVCenter, text);
}

// Pressing another button while the left one is down clears the mark, so that left release no
// longer activates.
void InactiveTabPill::mousePressEvent(QMouseEvent* event) { pressed_ = event->button() == Qt::LeftButton; }

void InactiveTabPill::mouseReleaseEvent(QMouseEvent* event) {
  bool click = pressed_ && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint());
  pressed_ = false;
  if (click) {
    if (auto activate = context_.model.onActivate()) activate(tab_.id);
  }
}

}  // namespace halcyte
