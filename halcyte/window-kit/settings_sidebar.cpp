/*
 * Builds the list widget and paints an icon for each entry from its colour and symbol name. The
 * category number travels in the item's data, so a selection can be mapped back without relying on
 * row or title. No signals are connected here.
 */
#include "halcyte/window-kit/settings_sidebar.h"

#include <QLinearGradient>
#include <QListWidget>
#include <QPainter>
#include <QPainterPath>

#include "halcyte/window-kit/symbols.h"

namespace halcyte::SettingsSidebar {
namespace {

constexpr int kTile = 22;
constexpr int kRowHeight = 30;

// The symbol in white, 12 points, on a gradient tile of `base` with corners of radius 5.
QIcon tileIcon(const QColor& base, const char* symbol) {
  // At scale 2 the 22-point tile is 44 pixels square. The ratio is set before the painter starts,
  // so the drawing below stays in points.
  constexpr qreal scale = 2;
  QPixmap pixmap(QSize(kTile, kTile) * scale);
  pixmap.setDevicePixelRatio(scale);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  QLinearGradient gradient(0, 0, 0, kTile);
  gradient.setColorAt(0, base.lighter(118));
  gradient.setColorAt(1, base.darker(108));
  QPainterPath path;
  path.addRoundedRect(QRectF(0, 0, kTile, kTile), 5, 5);
  painter.fillPath(path, gradient);
  // 5 + 12 + 5 = 22, which centres the symbol in the tile.
  Symbols::paint(painter, symbol, QRectF(5, 5, 12, 12), Qt::white);
  painter.end();
  return QIcon(pixmap);
}

}  // namespace

QListWidget* make(const std::vector<Entry>& entries, int width, QWidget* parent) {
  auto* sidebar = new QListWidget(parent);
  sidebar->setObjectName("sidebar");
  sidebar->setFixedWidth(width);
  sidebar->setIconSize(QSize(kTile, kTile));
  sidebar->setFrameShape(QFrame::NoFrame);
  sidebar->setSpacing(1);
  sidebar->setSelectionMode(QAbstractItemView::SingleSelection);
  sidebar->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  for (const auto& entry : entries) {
    // Passing the list as parent appends the item and gives the list ownership.
    auto* item = new QListWidgetItem(tileIcon(entry.tile, entry.symbol), entry.title, sidebar);
    item->setData(Qt::UserRole, entry.category);
    item->setSizeHint(QSize(width - 8, kRowHeight));
  }
  QPalette palette = sidebar->palette();
  palette.setColor(QPalette::Base, palette.color(QPalette::Window).darker(104));
  sidebar->setPalette(palette);
  return sidebar;
}

}  // namespace halcyte::SettingsSidebar
