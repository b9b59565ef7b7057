/*
 * Lays out the setup progress screen and redraws it from one set of values. The constructor builds
 * the fixed widgets and ends in refresh(), which setValues() also calls, so both paths fill the
 * header, percentage, bar, spinner, status line and toggle in the same way. A click on the toggle
 * runs apart from that: toggleDetails() starts a spring whose frames call placeDetails() to fade
 * and move the details slot. The small widgets at the top paint or shorten their own content, and
 * the percentage and chevron have springs of their own.
 */
#include "halcyte/setup/progress_pane.h"

#include <QAbstractButton>
#include <QGraphicsEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "halcyte/setup/details_box.h"
#include "halcyte/setup/pane_header.h"
#include "halcyte/setup/setup_model.h"
#include "halcyte/setup/transition.h"
#include "halcyte/window-kit/activity_indicators.h"
#include "halcyte/window-kit/brand.h"
#include "halcyte/window-kit/brand_progress_bar.h"
#include "halcyte/window-kit/house_style.h"
#include "halcyte/window-kit/symbols.h"

namespace halcyte {
namespace {

// The whole percentage in large digits and a smaller "%" on one baseline. A
// new number rolls its changed digits on a spring: the old one leaves
// upwards, fading, as the new one comes in from below.
class PercentageView : public QWidget {
 public:
  explicit PercentageView(QWidget* parent)
      : QWidget(parent), roll_(new Transition(this, Transition::Curve::spring)) {
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    roll_->onFrame = [this] { update(); };
  }

  void setNumber(int number) {
    // refresh() sends the number with each new set of values; an unchanged one must not restart
    // the roll.
    if (number == number_) return;
    previous_ = number_;
    number_ = number;
    // The width hint depends on the digits, so the layout has to ask again, for example from 9 to
    // 10.
    updateGeometry();
    if (isVisible()) roll_->start();
    update();
  }
  int number() const { return number_; }

  QSize sizeHint() const override {
    QFontMetricsF big(numberFont()), small(percentFont());
    // The 2 is the gap before the percent sign, as in paintEvent; the final 1 makes up for cutting
    // the width to a whole number.
    return QSize(static_cast<int>(big.horizontalAdvance(QString::number(number_)) + 2 +
                                  small.horizontalAdvance(QStringLiteral("%")) + 1),
                 static_cast<int>(std::ceil(big.height())));
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::TextAntialiasing);
    // A rolling digit travels a full line height, so without the clip it would be drawn over the
    // neighbouring rows.
    painter.setClipRect(rect());
    QFontMetricsF big(numberFont());
    double baseline = big.ascent();
    QString digits = QString::number(number_);
    double digitsWidth = big.horizontalAdvance(digits);
    painter.setFont(numberFont());
    painter.setPen(palette().color(QPalette::WindowText));
    if (roll_->running()) {
      // Digits are of equal width: compare them from the right.
      QString old = QString::number(previous_);
      double p = roll_->progress(), advance = big.horizontalAdvance(QStringLiteral("0")), rise = big.height();
      // Position 0 is the last digit. From 9 to 10, position 0 rolls 9 out and 0 in, while
      // position 1 has no old digit and only brings in the 1.
      for (qsizetype i = 0; i < std::max(digits.size(), old.size()); ++i) {
        double x = digitsWidth - (i + 1) * advance;
        QChar now = i < digits.size() ? digits[digits.size() - 1 - i] : QChar();
        QChar was = i < old.size() ? old[old.size() - 1 - i] : QChar();
        if (now == was) {
          painter.drawText(QPointF(x, baseline), QString(now));
          continue;
        }
        if (!was.isNull()) {
          // A spring can run past 1. The position follows it, but the opacity is held between 0
          // and 1.
          painter.setOpacity(std::clamp(1 - p, 0.0, 1.0));
          painter.drawText(QPointF(x, baseline - p * rise), QString(was));
        }
        if (!now.isNull()) {
          painter.setOpacity(std::clamp(p, 0.0, 1.0));
          painter.drawText(QPointF(x, baseline + (1 - p) * rise), QString(now));
        }
        painter.setOpacity(1);
      }
    } else {
      painter.drawText(QPointF(0, baseline), digits);
    }
    painter.setFont(percentFont());
    painter.setPen(SetupStyle::secondary(palette()));
    painter.drawText(QPointF(digitsWidth + 2, baseline), QStringLiteral("%"));
  }

 private:
  static QFont numberFont() { return SetupStyle::font(46, QFont::DemiBold); }
  static QFont percentFont() { return SetupStyle::font(20, QFont::DemiBold); }
  int number_ = 0;
  int previous_ = 0;
  Transition* roll_;
};

// A status line shortened in the middle when it does not fit.
class StatusLabel : public QLabel {
 public:
  explicit StatusLabel(QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    // The text's own width is ignored, so a long status line cannot widen the pane; the label
    // takes what the row leaves and shortens to fit.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  }
  void setFullText(QString text) {
    full_ = std::move(text);
    elide();
  }
  const QString& fullText() const { return full_; }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QLabel::resizeEvent(event);
    elide();
  }

 private:
  // Cuts from the full text each time, not from what is shown, so a label made wider gets its
  // hidden words back.
  void elide() { setText(fontMetrics().elidedText(full_, Qt::ElideMiddle, std::max(width(), 1))); }
  QString full_;
};

// "Show Details" / "Hide Details" after a chevron that turns down, on a
// spring, when open.
class DetailsToggle : public QAbstractButton {
 public:
  explicit DetailsToggle(QWidget* parent)
      : QAbstractButton(parent), turn_(new Transition(this, Transition::Curve::spring)) {
    setFont(SetupStyle::font(SetupStyle::captionPoints));
    setCursor(Qt::PointingHandCursor);
    turn_->onFrame = [this] { update(); };
  }
  void setOpen(bool open) {
    // Read before open_ changes, because angle() depends on it. A click halfway through a turn
    // then starts from the present angle instead of jumping.
    fromAngle_ = angle();
    open_ = open;
    // Looked up in ProgressPane's translation context; this class declares none and would
    // otherwise use that of QAbstractButton.
    setText(open ? ProgressPane::tr("Hide Details") : ProgressPane::tr("Show Details"));
    turn_->start();
    updateGeometry();
    update();
  }
  // The chevron's rotation now, in degrees.
  double angle() const {
    double target = open_ ? 90 : 0;
    return fromAngle_ + (target - fromAngle_) * turn_->progress();
  }
  QSize sizeHint() const override {
    // 9 for the chevron and 4 for the gap put the text at 13, where paintEvent draws it.
    return QSize(static_cast<int>(9 + 4 + fontMetrics().horizontalAdvance(text()) + 2), fontMetrics().height() + 4);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (!isEnabled()) painter.setOpacity(0.45);
    QColor colour = SetupStyle::secondary(palette());
    double middle = height() / 2.0;
    painter.save();
    // Moves the origin to the chevron's centre, so that it turns about its own middle.
    painter.translate(4.5, middle);
    painter.rotate(angle());
    Symbols::paint(painter, "chevron.right", QRectF(-3.5, -3.5, 7, 7), colour);
    painter.restore();
    painter.setPen(colour);
    painter.setFont(font());
    painter.drawText(QRectF(13, 0, width() - 13, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
  }

 private:
  bool open_ = false;
  double fromAngle_ = 0;
  Transition* turn_;
};

// Draws a widget faded and moved down by a distance: the details' entrance
// and exit.
class SlideFade : public QGraphicsEffect {
 public:
  explicit SlideFade(QObject* parent) : QGraphicsEffect(parent) {}
  void set(double opacity, double drop) {
    opacity_ = std::clamp(opacity, 0.0, 1.0);
    drop_ = drop;
    update();
  }

 protected:
  // Takes in both the resting place and the moved one: a source 100 high with a drop of 40 gives
  // an area 140 high.
  QRectF boundingRectFor(const QRectF& rect) const override { return rect.translated(0, drop_).united(rect); }
  void draw(QPainter* painter) override {
    painter->save();
    painter->setOpacity(opacity_);
    painter->translate(0, drop_);
    drawSource(painter);
    painter->restore();
  }

 private:
  double opacity_ = 1;
  double drop_ = 0;
};

}  // namespace

// The clipboard is kept by reference for a details box that may be made much later, so it must
// outlive the pane.
ProgressPane::ProgressPane(Values values, Clipboard& clipboard, QWidget* parent)
    : QWidget(parent), values_(std::move(values)), clipboard_(clipboard) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(36, 48, 36, 24);
  layout->setSpacing(0);

  header_ = new PaneHeader({}, Brand::accent(Brand::schemeOf(palette())), {}, {}, this);
  layout->addWidget(header_);
  layout->addSpacing(28);

  percentage_ = new QWidget(this);
  auto* percentageLayout = new QVBoxLayout(percentage_);
  percentageLayout->setContentsMargins(0, 0, 0, 10);
  // Must stay the first item of this layout: refresh() and percentageText() fetch it as item 0 and
  // cast it without a check.
  percentageLayout->addWidget(new PercentageView(percentage_), 0, Qt::AlignLeft);
  layout->addWidget(percentage_);

  bar_ = new BrandProgressBar(std::nullopt, 8, this);
  layout->addWidget(bar_);
  layout->addSpacing(10);

  auto* statusRow = new QHBoxLayout;
  statusRow->setSpacing(6);
  spinner_ = new MiniSpinner(this);
  statusRow->addWidget(spinner_, 0, Qt::AlignVCenter);
  status_ = new StatusLabel(this);
  status_->setFont(SetupStyle::font(12));
  SetupStyle::setTextColor(status_, SetupStyle::secondary(palette()));
  statusRow->addWidget(status_, 1, Qt::AlignVCenter);
  layout->addLayout(statusRow);

  layout->addSpacing(16);
  layout->addStretch(1);

  detailsSlot_ = new QWidget(this);
  auto* slotLayout = new QVBoxLayout(detailsSlot_);
  slotLayout->setContentsMargins(0, 0, 0, 12);
  detailsSlot_->hide();
  layout->addWidget(detailsSlot_);

  auto* bottom = new QHBoxLayout;
  auto* toggle = new DetailsToggle(this);
  // Also gives the button its first label, which is otherwise empty.
  toggle->setOpen(false);
  toggle_ = toggle;
  bottom->addWidget(toggle_, 0, Qt::AlignVCenter);
  bottom->addStretch(1);
  auto* note = new QLabel(tr("A browser window opens as soon as it's ready."), this);
  note->setFont(SetupStyle::font(SetupStyle::captionPoints));
  SetupStyle::setTextColor(note, SetupStyle::tertiary(palette()));
  bottom->addWidget(note, 0, Qt::AlignVCenter);
  layout->addLayout(bottom);

  reveal_ = new Transition(this, Transition::Curve::spring);
  reveal_->onFrame = [this] { placeDetails(); };
  reveal_->onFinished = [this] {
    // Checks the state at the end of the movement: after closing, the slot gives up its space;
    // after opening, it stays. Removing the effect, which also deletes it, returns the slot to
    // plain drawing.
    if (!showsDetails_) detailsSlot_->hide();
    detailsSlot_->setGraphicsEffect(nullptr);
  };
  connect(toggle_, &QAbstractButton::clicked, this, [this] { toggleDetails(); });
  // Comes last because it writes to the widgets created above.
  refresh();
}

void ProgressPane::setValues(Values values) {
  values_ = std::move(values);
  refresh();
}

void ProgressPane::refresh() {
  auto texts = SetupModel::progressTexts(values_.reason, values_.launching);
  header_->setTexts(SetupStyle::text(texts.eyebrow), SetupStyle::text(texts.title), SetupStyle::text(texts.subtitle));

  auto percent = SetupModel::percentage(values_.progress, values_.launching);
  // Hides the container rather than the number alone, so that its bottom margin goes too.
  percentage_->setVisible(percent.has_value());
  if (percent) static_cast<PercentageView*>(percentage_->layout()->itemAt(0)->widget())->setNumber(*percent);

  // While launching, the bar gets no value even if the last progress is still set.
  bar_->setValue(values_.launching ? std::nullopt : values_.progress);
  spinner_->setVisible(SetupModel::showsSpinner(values_.progress, values_.launching));
  static_cast<StatusLabel*>(status_)->setFullText(SetupStyle::runtimeText(values_.status));

  toggle_->setEnabled(SetupModel::detailsAvailable(values_.steps.size(), values_.consoleLog));
  // Null until the details are first opened; the box is then built from the current values, so
  // nothing is lost by skipping it here.
  if (details_) details_->setValues(values_.steps, values_.consoleLog);
}

void ProgressPane::toggleDetails() {
  // Must come before the flip, since revealed() reads showsDetails_. Closing at 0.6 starts from
  // 0.6, and at half the spring's progress the details are 0.3 in.
  revealFrom_ = revealed();
  showsDetails_ = !showsDetails_;
  static_cast<DetailsToggle*>(toggle_)->setOpen(showsDetails_);
  // Built on the first opening and kept afterwards, so closing only hides it.
  if (showsDetails_ && !details_) {
    details_ = new DetailsBox(values_.steps, values_.consoleLog, clipboard_, detailsSlot_);
    detailsSlot_->layout()->addWidget(details_);
  }
  // Opening takes the space at once; closing gives it back when the box has left.
  if (showsDetails_) detailsSlot_->show();
  // A click during a movement finds the effect still in place and goes on with it.
  if (!detailsSlot_->graphicsEffect()) detailsSlot_->setGraphicsEffect(new SlideFade(detailsSlot_));
  reveal_->start();
}

double ProgressPane::revealed() const {
  double target = showsDetails_ ? 1 : 0;
  return revealFrom_ + (target - revealFrom_) * reveal_->progress();
}

void ProgressPane::placeDetails() {
  auto* effect = static_cast<SlideFade*>(detailsSlot_->graphicsEffect());
  if (!effect) return;
  // From and to the pane's bottom edge.
  double shown = revealed();
  // With a pane 500 high, the slot at 400 and a quarter revealed, the drop is 0.75 * 100 = 75.
  // Past 1 the drop turns negative, so the spring's overshoot lifts the box slightly.
  effect->set(shown, (1 - shown) * std::max(0, height() - detailsSlot_->y()));
}

double ProgressPane::chevronAngle() const { return static_cast<DetailsToggle*>(toggle_)->angle(); }

QWidget* ProgressPane::percentage() const { return percentage_; }

QString ProgressPane::percentageText() const {
  // isHidden() reports an explicit hide only, so the text can be read before the pane itself is on
  // screen.
  if (percentage_->isHidden()) return {};
  auto* view = static_cast<PercentageView*>(percentage_->layout()->itemAt(0)->widget());
  return QString::number(view->number()) + "%";
}

QString ProgressPane::statusText() const { return static_cast<StatusLabel*>(status_)->fullText(); }

}  // namespace halcyte
