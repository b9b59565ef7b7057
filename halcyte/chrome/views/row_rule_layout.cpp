/*
 * Lays out a row of widgets and spacers whose widths come from apportionRow() instead of Qt's
 * stretch factors. The entries keep each item with its sizing and priority; rowChildren() turns
 * them into width limits, and setGeometry() passes the limits of the shown items to the rule and
 * places the items from left to right. The size hint and minimum size treat hidden widgets and
 * gaps the same way, so the sizes reported to the parent match what is placed.
 */
#include "halcyte/chrome/views/row_rule_layout.h"

#include <QWidget>
#include <algorithm>
#include <cmath>

namespace halcyte {

RowRuleLayout::RowRuleLayout(QWidget* parent) : QLayout(parent) {}

// Deletes the layout items, which this layout owns. Deleting a QWidgetItem leaves its widget
// alone; that belongs to its parent widget.
RowRuleLayout::~RowRuleLayout() {
  while (QLayoutItem* item = takeAt(0)) delete item;
}

void RowRuleLayout::addWidget(QWidget* widget, Sizing sizing, int priority) {
  // Gives the widget the layout's parent widget as its parent, which Qt expects of a layout's
  // addWidget().
  addChildWidget(widget);
  entries_.push_back({new QWidgetItem(widget), sizing, priority});
  invalidate();
}

void RowRuleLayout::addFlexibleSpace() {
  entries_.push_back({new QSpacerItem(0, 0, QSizePolicy::Expanding, QSizePolicy::Minimum), Sizing::flexible, 0});
  invalidate();
}

// The index is the position after the item has been taken out: in A, B, C, moving A to 2 gives B,
// C, A. An index out of range is clamped to the ends, and a widget that is not in the row is
// ignored.
void RowRuleLayout::moveWidget(QWidget* widget, int index) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.item->widget() == widget; });
  if (it == entries_.end()) return;
  int from = static_cast<int>(it - entries_.begin());
  if (from == index) return;
  Entry entry = *it;
  entries_.erase(it);
  entries_.insert(entries_.begin() + std::clamp(index, 0, count()), entry);
  invalidate();
}

void RowRuleLayout::addItem(QLayoutItem* item) { entries_.push_back({item, Sizing::natural, 0}); }

// Null past the end is how Qt's own walk over a layout knows when to stop.
QLayoutItem* RowRuleLayout::itemAt(int index) const {
  return index >= 0 && index < count() ? entries_[static_cast<std::size_t>(index)].item : nullptr;
}

// The item leaves the row and the caller now owns it, as the destructor's loop relies on.
QLayoutItem* RowRuleLayout::takeAt(int index) {
  if (index < 0 || index >= count()) return nullptr;
  QLayoutItem* item = entries_[static_cast<std::size_t>(index)].item;
  entries_.erase(entries_.begin() + index);
  invalidate();
  return item;
}

void RowRuleLayout::invalidate() { QLayout::invalidate(); }

int RowRuleLayout::margins() const {
  auto m = contentsMargins();
  return m.left() + m.right();
}

// Returns one child for each entry, hidden ones included, so that index i here is index i in
// entries_; minimumSize() and setGeometry() depend on that. Flexible entries keep the limits
// RowChild starts with.
std::vector<RowChild> RowRuleLayout::rowChildren() const {
  std::vector<RowChild> children;
  children.reserve(entries_.size());
  for (const auto& entry : entries_) {
    RowChild child;
    child.priority = entry.priority;
    QWidget* widget = entry.item->widget();
    if (widget != nullptr && widget->isHidden()) {
      child.minimum = child.maximum = 0;
    } else if (entry.sizing == Sizing::natural) {
      child.minimum = child.maximum = entry.item->sizeHint().width();
    } else if (entry.sizing == Sizing::bounded && widget != nullptr) {
      child.minimum = widget->minimumWidth();
      // QWIDGETSIZE_MAX is Qt's value for a widget without a maximum, so RowChild's own default
      // limit stays in place.
      child.maximum = widget->maximumWidth() >= QWIDGETSIZE_MAX ? child.maximum : widget->maximumWidth();
    }
    children.push_back(child);
  }
  return children;
}

// Flexible entries add no width but still count for the gaps: widths of 40 and 100 around a
// flexible space with spacing 6 give 140 + 2 × 6 = 152, plus margins.
QSize RowRuleLayout::sizeHint() const {
  int width = 0;
  int height = 0;
  int visible = 0;
  for (const auto& entry : entries_) {
    QWidget* widget = entry.item->widget();
    if (widget != nullptr && widget->isHidden()) continue;
    ++visible;
    QSize hint = entry.item->sizeHint();
    if (entry.sizing == Sizing::bounded && widget != nullptr) {
      hint.setWidth(std::clamp(hint.width(), widget->minimumWidth(), widget->maximumWidth()));
    } else if (entry.sizing == Sizing::flexible) {
      hint.setWidth(0);
    }
    width += hint.width();
    height = std::max(height, hint.height());
  }
  auto m = contentsMargins();
  return {width + std::max(0, visible - 1) * spacing() + margins(), height + m.top() + m.bottom()};
}

QSize RowRuleLayout::minimumSize() const {
  double width = 0;
  int visible = 0;
  auto children = rowChildren();
  for (std::size_t i = 0; i < children.size(); ++i) {
    QWidget* widget = entries_[i].item->widget();
    if (widget != nullptr && widget->isHidden()) continue;
    ++visible;
    width += children[i].minimum;
  }
  // Rounded up, so that a fractional sum of minimums is not reported a pixel too small.
  return {static_cast<int>(std::ceil(width)) + std::max(0, visible - 1) * spacing() + margins(), sizeHint().height()};
}

QSize RowRuleLayout::maximumSize() const { return {QWIDGETSIZE_MAX, QWIDGETSIZE_MAX}; }

void RowRuleLayout::setGeometry(const QRect& rect) {
  // Must come first: contentsRect() below is computed from the rectangle stored here.
  QLayout::setGeometry(rect);
  QRect inner = contentsRect();
  // Hidden items take neither width nor a gap.
  std::vector<std::size_t> shown;
  std::vector<RowChild> all = rowChildren();
  std::vector<RowChild> children;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    QWidget* widget = entries_[i].item->widget();
    if (widget != nullptr && widget->isHidden()) continue;
    shown.push_back(i);
    children.push_back(all[i]);
  }
  auto widths = apportionRow(children, spacing(), inner.width());
  double x = inner.left();
  for (std::size_t k = 0; k < shown.size(); ++k) {
    QLayoutItem* item = entries_[shown[k]].item;
    int height = std::min(inner.height(), std::max(item->sizeHint().height(), item->minimumSize().height()));
    // Both edges are rounded from the running position, not the width, so rounding errors do not
    // add up. Two widths of 33.5 without spacing end at 34 and 67, giving items of 34 and 33
    // pixels that fill the 67 exactly.
    int left = static_cast<int>(std::lround(x));
    int right = static_cast<int>(std::lround(x + widths[k]));
    int top = inner.top() + (inner.height() - height) / 2;
    item->setGeometry(QRect(left, top, right - left, height));
    x += widths[k] + spacing();
  }
}

}  // namespace halcyte
