#pragma once

// Paints one row of the Profiles window and handles its three controls: the
// check box (ticks a deletable profile), the settings button and the Open
// (or Show) button. The row itself reacts to no click, double-click or hover.

#include <QStyledItemDelegate>
#include <functional>

#include "halcyte/profile-windows/profile_list_model.h"

namespace halcyte {

class ProfileRowDelegate final : public QStyledItemDelegate {
 public:
  // Sizes in points.
  static constexpr int kSideInset = 24;  // the list's inset left and right
  static constexpr int kRowHeight = 72;  // 14 + the 44 tile + 14

  // Where a row's parts sit inside the rectangle the list gives the row.
  struct Layout {
    QRectF card;
    QRectF checkBox;
    QRectF tile;
    QRectF name;
    QRectF kind;
    QRectF openLabel;  // empty unless the profile is open
    QRectF settingsButton;
    QRectF openButton;
  };
  static Layout layout(const QRectF& rowRect, bool open, const QFontMetrics& captionMetrics);

  ProfileRowDelegate(ProfileListModel& model, std::function<void(const UUID&)> onOpen,
                     std::function<void(const UUID&)> onEdit, QObject* parent = nullptr);

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;
  bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                 const QModelIndex& index) override;

 private:
  ProfileListModel& model_;
  std::function<void(const UUID&)> onOpen_;
  std::function<void(const UUID&)> onEdit_;
};

}  // namespace halcyte
