#pragma once

// The timeline: a fixed column header over one uniform row per filtered
// event, each painted by one delegate (time, method, host, path, status,
// waterfall bar, duration, content kind, page). Clicking a row selects its
// event; the selection follows the model's selected id across filter changes.

#include <QAbstractListModel>
#include <array>
#include <QStyledItemDelegate>
#include <QWidget>

#include "halcyte/trace-viewer/trace_view_model.h"

class QListView;

namespace halcyte {

// The column plan shared by the header and the rows, in points.
struct TimelineColumns {
  static constexpr double padding = 10;
  static constexpr double time = 76, method = 58, host = 100, minURL = 120, status = 48, waterfall = 140,
                          duration = 60, type = 42, page = 90;
  // The narrowest row that shows every column whole: the fixed columns, the
  // URL column at its minimum and the padding on both sides.
  static constexpr double fullWidth() {
    return 2 * padding + time + method + host + minURL + status + waterfall + duration + type + page;
  }
  // Left edges and widths of the nine columns for a row `width` wide.
  struct Cell {
    double x, width;
  };
  static std::array<Cell, 9> layout(double width);
};

class TimelineModel final : public QAbstractListModel {
 public:
  static constexpr int eventIDRole = Qt::UserRole + 1;
  explicit TimelineModel(TraceViewModel& model, QObject* parent = nullptr);
  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  // The snapshot changed: rows are read again.
  void refresh();
  const TraceEvent* eventAt(int row) const;
  const TraceViewModel& viewModel() const { return model_; }

 private:
  TraceViewModel& model_;
};

class TimelineDelegate final : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  static constexpr int rowHeight = 24;
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

class TimelineTable final : public QWidget {
 public:
  explicit TimelineTable(TraceViewModel& model, QWidget* parent = nullptr);
  ~TimelineTable() override;
  QListView* listView() const { return list_; }
  TimelineModel* listModel() const { return listModel_; }

 private:
  void refresh();
  void followSelection();
  TraceViewModel& model_;
  TimelineModel* listModel_ = nullptr;
  QListView* list_ = nullptr;
  bool syncing_ = false;
};

}  // namespace halcyte
