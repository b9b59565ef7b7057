#pragma once

// The category list on the left of the settings windows: one row per
// category, its title beside a 22-point tile of the category's colour with
// the category's symbol in white, on a slightly darker base than the window.

#include <QColor>
#include <QString>
#include <vector>

class QListWidget;
class QWidget;

namespace halcyte::SettingsSidebar {

struct Entry {
  QString title;
  const char* symbol;  // the tile's symbol name
  QColor tile;
  int category;  // kept as the item's Qt::UserRole data
};

// A single-selection list `width` points wide, without frame or horizontal
// scroll bar, holding `entries` in order, named "sidebar".
QListWidget* make(const std::vector<Entry>& entries, int width, QWidget* parent);

}  // namespace halcyte::SettingsSidebar
