/*
 * Offers the model's networks in a menu and paints the chosen one as the button's face. The
 * constructor fills the menu once from the model's interfaces; a pick travels from the action's
 * data to the model's setNetwork(), and paintEvent() reads title, detail and symbol back from the
 * model. Nothing here listens to the model, so refresh() has to follow a network change made
 * elsewhere. The model is held by reference and must outlive the field.
 */
#include "halcyte/profile-windows/network_field.h"

#include <QActionGroup>
#include <QCoreApplication>
#include <QMenu>
#include <QPainter>

#include "halcyte/window-kit/house_style.h"
#include "halcyte/window-kit/profile_text.h"
#include "halcyte/window-kit/symbols.h"

namespace halcyte {
namespace {

QString pickerText(const char* source) { return QCoreApplication::translate("LaunchPickerView", source); }

QColor networkFieldWithAlpha(QColor color, double alpha) {
  color.setAlphaF(float(alpha));
  return color;
}

}  // namespace

NetworkField::NetworkField(LaunchPickerModel& model, QWidget* parent) : QToolButton(parent), model_(model) {
  setPopupMode(QToolButton::InstantPopup);
  setToolButtonStyle(Qt::ToolButtonTextOnly);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  // Neither Tab nor a click moves keyboard focus here, so it stays with the widget that had it.
  setFocusPolicy(Qt::NoFocus);
  setAccessibleName(pickerText("Network"));
  menu_ = new QMenu(this);
  group_ = new QActionGroup(menu_);
  group_->setExclusive(true);
  QColor tint = palette().color(QPalette::WindowText);
  auto add = [&](const QString& title, const QString& symbol, const std::string& value) {
    QAction* action = menu_->addAction(QIcon(Symbols::pixmap(symbol, tint, 14, 2)), title);
    action->setCheckable(true);
    // The value handed to the model is "nat" or an interface id, not the translated title.
    action->setData(QString::fromStdString(value));
    group_->addAction(action);
  };
  add(pickerText("Shared (NAT)"), "network", "nat");
  // The separator stays out of the group, so the loop in refresh() does not meet it. Two
  // interfaces give four menu actions: NAT, the divider and two bridged entries.
  if (!model_.interfaces().empty()) menu_->addSeparator();
  for (const auto& interface : model_.interfaces()) {
    QString name = ProfileText::singleLine(QString::fromStdString(interface.displayName()));
    add(pickerText("Bridged \u2014 %1").arg(name), LaunchPickerModel::symbol(interface), interface.id);
  }
  setMenu(menu_);
  // The group's triggered signal follows an activation, not setChecked(), so the ticks set by
  // refresh() are not written back to the model.
  connect(group_, &QActionGroup::triggered, this,
          [this](QAction* action) { model_.setNetwork(action->data().toString().toStdString()); });
  refresh();
}

void NetworkField::refresh() {
  QString current = QString::fromStdString(model_.network());
  for (QAction* action : group_->actions()) action->setChecked(action->data().toString() == current);
  setToolTip(model_.networkTitle());
  update();
}

QSize NetworkField::sizeHint() const { return QSize(200, kHeight); }

void NetworkField::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QPalette colours = palette();
  QColor primary = colours.color(QPalette::WindowText);
  QColor secondary = SetupStyle::secondary(colours);
  QColor accent = Brand::accent(Brand::schemeOf(colours));
  // Half a pixel in on each side, the 1-pixel border stays inside the widget.
  QRectF frame = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  painter.setPen(QPen(networkFieldWithAlpha(primary, 0.08), 1));
  painter.setBrush(networkFieldWithAlpha(primary, isDown() ? 0.08 : 0.04));
  painter.drawRoundedRect(frame, 10, 10);

  QRectF badge(10, (height() - 30) / 2.0, 30, 30);
  painter.setPen(Qt::NoPen);
  painter.setBrush(networkFieldWithAlpha(accent, 0.14));
  painter.drawRoundedRect(badge, 7, 7);
  Symbols::paint(painter, model_.networkSymbol(), QRectF(badge.center() - QPointF(7.5, 7.5), QSizeF(15, 15)), accent);

  QRectF chevron(width() - 10 - 10, (height() - 12) / 2.0, 10, 12);
  Symbols::paint(painter, "chevron.up.chevron.down", chevron, secondary);

  double left = badge.right() + 11;
  // At the hinted width of 200 the chevron starts at 180 and the text at 51, which leaves 121.
  // Below a width of 79 the difference turns negative and is held at zero.
  double textWidth = std::max(0.0, chevron.left() - 8 - left);
  QFont title = SetupStyle::font(13, QFont::Medium);
  QFont detail = SetupStyle::font(11);
  QFontMetrics titleMetrics(title), detailMetrics(detail);
  double block = titleMetrics.height() + 1 + detailMetrics.height();
  double top = (height() - block) / 2.0;
  painter.setFont(title);
  painter.setPen(primary);
  painter.drawText(QRectF(left, top, textWidth, titleMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                   ProfileText::elided(model_.networkTitle(), titleMetrics, textWidth));
  painter.setFont(detail);
  painter.setPen(secondary);
  painter.drawText(QRectF(left, top + titleMetrics.height() + 1, textWidth, detailMetrics.height()),
                   Qt::AlignLeft | Qt::AlignVCenter, detailMetrics.elidedText(model_.networkDetail(), Qt::ElideRight,
                                                                               int(textWidth)));
}

}  // namespace halcyte
