/*
 * Draws a profile row as a card and turns left clicks on its check box, settings button and Open
 * button into a tick or a callback. Painting, clicks and tooltips each recompute the geometry
 * through the same static layout function from the row's rectangle, so what is drawn and what can
 * be hit stay aligned. No per-row state is kept here: the open and ticked states are read from the
 * picker model on every call. An index without a row draws nothing and handles no click.
 */
#include "halcyte/profile-windows/profile_row_delegate.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCoreApplication>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStyle>
#include <QStyleOptionButton>
#include <QToolTip>

#include "halcyte/profile-settings/profile_colors.h"
#include "halcyte/window-kit/house_style.h"
#include "halcyte/window-kit/profile_text.h"
#include "halcyte/window-kit/symbols.h"

namespace halcyte {
namespace {

// The lookup uses the "ProfilePickerView" context, so translations must be filed there; a string
// without one comes back as its source text.
QString profileRowDelegateText(const char* source) { return QCoreApplication::translate("ProfilePickerView", source); }

// The tile plus an inset above and below makes 44 + 14 + 14 = 72, so changing kInset or kTile
// means changing kRowHeight too.
constexpr double kInset = 14;
constexpr double kSpacing = 14;
constexpr double kCheckBox = 16;
constexpr double kTile = 44;
constexpr double kSettings = 22;
constexpr double kButtonHeight = 24;
constexpr double kButtonWidth = 64;

// Replaces the colour's alpha rather than scaling it.
QColor profileRowDelegateWithAlpha(QColor color, double alpha) {
  color.setAlphaF(float(alpha));
  return color;
}

// `x` is the left edge and only the vertical position is centred: (38, 36, 16) gives a square from
// x 38 to 54 and y 28 to 44.
QRectF centredSquare(double x, double centreY, double side) { return QRectF(x, centreY - side / 2, side, side); }

}  // namespace

// Places the check box and tile from the left and the buttons from the right, and gives the name
// and kind what remains. For a closed row 700 wide at the origin, the inner area runs from 38 to
// 662, the tile ends at 112, the Open button starts at 598 and the settings button at 562, so the
// text spans 126 to 548. `open` and the metrics affect only the label and the text, so the three
// controls never move when a profile opens.
ProfileRowDelegate::Layout ProfileRowDelegate::layout(const QRectF& rowRect, bool open,
                                                      const QFontMetrics& captionMetrics) {
  Layout l;
  l.card = rowRect.adjusted(kSideInset, 0, -kSideInset, 0);
  QRectF inner = l.card.adjusted(kInset, kInset, -kInset, -kInset);
  double y = inner.center().y();
  l.checkBox = centredSquare(inner.left(), y, kCheckBox);
  l.tile = centredSquare(l.checkBox.right() + kSpacing, y, kTile);
  l.openButton = QRectF(inner.right() - kButtonWidth, y - kButtonHeight / 2, kButtonWidth, kButtonHeight);
  l.settingsButton = centredSquare(l.openButton.left() - kSpacing - kSettings, y, kSettings);
  double right = l.settingsButton.left() - kSpacing;
  if (open) {
    double width = captionMetrics.horizontalAdvance(profileRowDelegateText("Open")) + 2;
    l.openLabel = QRectF(right - width, y - 8, width, 16);
    right = l.openLabel.left() - kSpacing;
  }
  double left = l.tile.right() + kSpacing;
  // In a narrow row the right edge can pass the left one; at a width of 260 they are 108 and 126,
  // and the clamp gives zero instead of -18.
  double width = std::max(0.0, right - left);
  // The two lines run from y - 18 to y + 18 with a gap of 4 between them, which centres the pair
  // on the tile.
  l.name = QRectF(left, y - 18, width, 18);
  l.kind = QRectF(left, y + 4, width, 14);
  return l;
}

// The model is held by reference and must outlive the delegate. Either callback may be empty.
ProfileRowDelegate::ProfileRowDelegate(ProfileListModel& model, std::function<void(const UUID&)> onOpen,
                                       std::function<void(const UUID&)> onEdit, QObject* parent)
    : QStyledItemDelegate(parent), model_(model), onOpen_(std::move(onOpen)), onEdit_(std::move(onEdit)) {}

QSize ProfileRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
  return QSize(option.rect.width(), kRowHeight);
}

void ProfileRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  const auto* row = model_.row(index);
  if (!row) return;
  const ProfilePickerModel& picker = model_.picker();
  bool open = picker.isOpen(*row);
  bool ticked = picker.isTicked(row->id);
  // Affects only how the check box looks; a row that is ticked and then opened shows a disabled
  // box that is still ticked.
  bool deletable = !row->managed && !open;
  QPalette palette = option.palette;
  Brand::Scheme scheme = Brand::schemeOf(palette);
  QColor accent = Brand::accent(scheme);
  QColor primary = palette.color(QPalette::WindowText);
  QColor secondary = SetupStyle::secondary(palette);
  // A profile without a colour of its own gets the accent; the card's ticked look uses the accent
  // in either case.
  QColor rowColour = row->color ? ProfileColors::color(*row->color, scheme) : accent;
  QFont caption = SetupStyle::font(SetupStyle::captionPoints);
  Layout l = layout(option.rect, open, QFontMetrics(caption));

  painter->save();
  painter->setRenderHint(QPainter::Antialiasing);
  // The card, with its border on the inside edge.
  QRectF border = l.card.adjusted(0.5, 0.5, -0.5, -0.5);
  painter->setPen(QPen(ticked ? profileRowDelegateWithAlpha(accent, 0.40) : profileRowDelegateWithAlpha(primary, 0.06), 1));
  painter->setBrush(ticked ? profileRowDelegateWithAlpha(accent, 0.07) : palette.color(QPalette::Base));
  painter->drawRoundedRect(border, 14, 14);

  QStyleOptionButton check;
  check.rect = l.checkBox.toRect();
  check.state = (ticked ? QStyle::State_On : QStyle::State_Off) | (deletable ? QStyle::State_Enabled : QStyle::State_None);
  check.palette = palette;
  // The option may carry no widget, in which case the application's style draws the controls.
  QStyle* style = option.widget ? option.widget->style() : QApplication::style();
  style->drawPrimitive(QStyle::PE_IndicatorCheckBox, &check, painter, option.widget);

  painter->setPen(Qt::NoPen);
  painter->setBrush(profileRowDelegateWithAlpha(rowColour, 0.12));
  painter->drawRoundedRect(l.tile, 12, 12);
  QRectF symbol(l.tile.center() - QPointF(10, 10), QSizeF(20, 20));
  Symbols::paint(*painter, row->managed ? "lock.shield.fill" : "person.fill", symbol, rowColour);

  QFont headline = SetupStyle::font(13, QFont::DemiBold);
  painter->setFont(headline);
  painter->setPen(primary);
  painter->drawText(l.name, Qt::AlignLeft | Qt::AlignBottom | Qt::TextSingleLine,
                    ProfileText::elided(row->name, QFontMetrics(headline), l.name.width()));
  painter->setFont(caption);
  painter->setPen(secondary);
  painter->drawText(l.kind, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine,
                    QFontMetrics(caption).elidedText(ProfilePickerModel::kindText(*row), Qt::ElideRight,
                                                     int(l.kind.width())));
  if (open) {
    QFont medium = SetupStyle::font(SetupStyle::captionPoints, QFont::Medium);
    painter->setFont(medium);
    painter->drawText(l.openLabel, Qt::AlignCenter | Qt::TextSingleLine, profileRowDelegateText("Open"));
  }
  Symbols::paint(*painter, "slider.horizontal.3", l.settingsButton.adjusted(3, 3, -3, -3), secondary);

  QStyleOptionButton button;
  button.rect = l.openButton.toRect();
  button.text = open ? profileRowDelegateText("Show") : profileRowDelegateText("Open");
  button.state = QStyle::State_Enabled | QStyle::State_Raised;
  button.palette = palette;
  // The metrics and the painter get the same font, so the style measures the text in the font it
  // is drawn with.
  button.fontMetrics = QFontMetrics(SetupStyle::font(12));
  painter->setFont(SetupStyle::font(12));
  style->drawControl(QStyle::CE_PushButton, &button, painter, option.widget);
  painter->restore();
}

// Acts on the release only. The result tells the view whether the event was used, so clicks
// elsewhere on the row return false.
bool ProfileRowDelegate::editorEvent(QEvent* event, QAbstractItemModel*, const QStyleOptionViewItem& option,
                                     const QModelIndex& index) {
  if (event->type() != QEvent::MouseButtonRelease && event->type() != QEvent::MouseButtonPress &&
      event->type() != QEvent::MouseButtonDblClick)
    return false;
  auto* mouse = static_cast<QMouseEvent*>(event);
  if (mouse->button() != Qt::LeftButton) return false;
  const auto* row = model_.row(index);
  if (!row) return false;
  UUID id = row->id;
  ProfilePickerModel& picker = model_.picker();
  Layout l = layout(option.rect, picker.isOpen(*row), QFontMetrics(SetupStyle::font(SetupStyle::captionPoints)));
  QPointF at = mouse->position();
  bool onControl = l.checkBox.contains(at) || l.settingsButton.contains(at) || l.openButton.contains(at);
  if (event->type() != QEvent::MouseButtonRelease) return onControl;  // a control takes its own presses
  // The callbacks may rebuild the list, so `row` is not used past this point.
  if (l.checkBox.contains(at)) {
    // The box takes clicks even when drawn disabled; it is setTicked that refuses a managed or
    // open profile.
    picker.setTicked(id, !picker.isTicked(id));
  } else if (l.settingsButton.contains(at)) {
    // Calling an empty std::function would throw, hence the check.
    if (onEdit_) onEdit_(id);
  } else if (l.openButton.contains(at)) {
    if (onOpen_) onOpen_(id);
  }
  return onControl;
}

// Only the settings button has a tooltip. Elsewhere a tooltip still showing is hidden, and
// returning true marks the event as handled.
bool ProfileRowDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                                   const QModelIndex& index) {
  const auto* row = model_.row(index);
  if (row && event->type() == QEvent::ToolTip) {
    Layout l = layout(option.rect, model_.picker().isOpen(*row),
                      QFontMetrics(SetupStyle::font(SetupStyle::captionPoints)));
    if (l.settingsButton.contains(event->pos())) {
      QToolTip::showText(event->globalPos(), profileRowDelegateText("Profile settings"), view);
      return true;
    }
  }
  QToolTip::hideText();
  return true;
}

}  // namespace halcyte
