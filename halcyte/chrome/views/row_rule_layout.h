#pragma once

// A horizontal layout that shares its width by the compact bar's row rule
// (halcyte/chrome/row_rule.h), which QHBoxLayout's stretch factors do not
// reproduce. Each item is one of: natural (its size hint's width, never
// compressed or stretched), bounded (between its widget's minimumWidth()
// and maximumWidth()), or flexible (0 to unbounded, a spacer). Items are
// centred vertically at their size hint's height, clamped to the row.

#include <QLayout>
#include <vector>

#include "halcyte/chrome/row_rule.h"

namespace halcyte {

class RowRuleLayout final : public QLayout {
 public:
  enum class Sizing { natural, bounded, flexible };

  explicit RowRuleLayout(QWidget* parent = nullptr);
  ~RowRuleLayout() override;

  void addWidget(QWidget* widget, Sizing sizing, int priority = 0);
  void addFlexibleSpace();
  // Moves the item of `widget` to `index`.
  void moveWidget(QWidget* widget, int index);

  // QLayout
  void addItem(QLayoutItem* item) override;
  QLayoutItem* itemAt(int index) const override;
  QLayoutItem* takeAt(int index) override;
  int count() const override { return static_cast<int>(entries_.size()); }
  QSize sizeHint() const override;
  QSize minimumSize() const override;
  QSize maximumSize() const override;
  void setGeometry(const QRect& rect) override;
  void invalidate() override;

  // The row rule's input for the current items.
  std::vector<RowChild> rowChildren() const;

 private:
  struct Entry {
    QLayoutItem* item;
    Sizing sizing;
    int priority;
  };
  int margins() const;
  std::vector<Entry> entries_;
};

}  // namespace halcyte
