/*
 * Lays out and paints the setup window's rail. SetupRail::setSteps compares the new steps with the
 * ones it holds and either rebuilds the rows or passes each row its new state. A StepRow owns one
 * Transition, which drives both its label and its Marker: each frame restyles the label and
 * repaints the marker, and both read the same progress. Colours are white at different opacities,
 * so a change of state is mostly a blend of alpha.
 */
#include "halcyte/setup/setup_rail.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "halcyte/setup/transition.h"
#include "halcyte/window-kit/activity_indicators.h"
#include "halcyte/window-kit/brand.h"
#include "halcyte/window-kit/halcyte_mark.h"
#include "halcyte/window-kit/house_style.h"
#include "halcyte/window-kit/symbols.h"

namespace halcyte {
namespace {

using State = SetupModel::StepState;

QColor white(double opacity) { return QColor::fromRgbF(1, 1, 1, static_cast<float>(opacity)); }

// The mark, filled white.
class MarkView : public QWidget {
 public:
  explicit MarkView(QWidget* parent) : QWidget(parent) {
    setFixedSize(24, static_cast<int>(std::lround(24 / HalcyteMark::aspectRatio)));
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(HalcyteMark::path(QRectF(0, 0, 24, 24 / HalcyteMark::aspectRatio)), Qt::white);
  }
};

// Blends each channel on its own, alpha included. Between two whites only the alpha moves: 0.22 to
// 0.7 at p = 0.5 gives 0.46.
QColor lerp(const QColor& from, const QColor& to, double p) {
  auto mix = [p](float a, float b) { return static_cast<float>(a + (b - a) * p); };
  return QColor::fromRgbF(mix(from.redF(), to.redF()), mix(from.greenF(), to.greenF()), mix(from.blueF(), to.blueF()),
                          mix(from.alphaF(), to.alphaF()));
}

// The indicator of `state` in an 18 × 18 frame at the painter's origin.
void paintIndicator(QPainter& painter, State state) {
  // The 1.5 wide pen is centred on the ellipse and reaches 0.75 to each side, so the outline fills
  // exactly 0 to 18, the same extent as the filled disc of the other states.
  QRectF circle(0.75, 0.75, 16.5, 16.5);  // inside the frame with the outline's width
  switch (state) {
    case State::done:
    case State::failed: {
      painter.setPen(Qt::NoPen);
      painter.setBrush(Qt::white);
      painter.drawEllipse(QRectF(0, 0, 18, 18));
      bool done = state == State::done;
      // The 9 × 9 symbol is centred: (18 - 9) / 2 = 4.5. Its red comes from the light scheme
      // whatever the palette, since the disc beneath is white in both looks.
      Symbols::paint(painter, done ? "checkmark" : "exclamationmark", QRectF(4.5, 4.5, 9, 9),
                     done ? Brand::blue() : SetupStyle::systemRed(Brand::Scheme::light));
      break;
    }
    case State::current:
      painter.setPen(QPen(Qt::white, 1.5));
      painter.setBrush(Qt::NoBrush);
      painter.drawEllipse(circle);
      break;
    case State::upcoming:
      painter.setPen(QPen(white(0.4), 1.5));
      painter.setBrush(Qt::NoBrush);
      painter.drawEllipse(circle);
      break;
  }
}

// Only a finished step gets the bright connector; a failed one keeps the faint 0.22 of the steps
// not yet done.
QColor connectorColour(State state) { return white(state == State::done ? 0.7 : 0.22); }
QColor labelColour(State state) { return white(state == State::upcoming ? 0.55 : 1); }

// The marker column of one row: the indicator in an 18 × 18 frame and, unless
// the row is the last, the connector below it. A change of state cross-fades
// the indicators and blends the connector's colour.
class Marker : public QWidget {
 public:
  // Keeps a reference to the row's transition and reads its progress at each paint, so the
  // transition must exist before the marker. Calling setState with the initial state leaves from_
  // and to_ equal and only creates the dot when it is needed.
  Marker(State state, bool isLast, const Transition& transition, QWidget* parent)
      : QWidget(parent), from_(state), to_(state), isLast_(isLast), transition_(transition) {
    setFixedSize(18, isLast ? 18 : 18 + 22);
    setState(state);
  }

  // Moves the old target into from_, so a change that arrives in the middle of a fade starts from
  // the last target and not from the blend on screen. The caller starts the transition afterwards.
  void setState(State state) {
    from_ = to_;
    to_ = state;
    bool pulsing = state == State::current;
    if (pulsing && !dot_) {
      dot_ = new PulsingDot(this);
      dot_->move(5, 5);
      // Qt does not show a child added to a parent that is already visible. During construction
      // the marker is still hidden, and the dot appears together with it.
      if (isVisible()) dot_->show();
    } else if (!pulsing && dot_) {
      delete dot_;
      dot_ = nullptr;
    }
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    double p = std::clamp(transition_.progress(), 0.0, 1.0);
    // While a fade runs, the old indicator is drawn at 1 - p and the new one over it at p. With
    // equal states the indicator is drawn once at full opacity, so it does not dim.
    if (p < 1 && from_ != to_) {
      painter.setOpacity(1 - p);
      paintIndicator(painter, from_);
      painter.setOpacity(p);
    }
    paintIndicator(painter, to_);
    // The connector's colour already carries the blend, so the painter's opacity must be back at 1
    // or the fade would count twice.
    painter.setOpacity(1);
    // The line is centred under the indicator, 8.25 + 1.5 / 2 = 9, and runs from 18 down to the
    // widget's end at 40.
    if (!isLast_) painter.fillRect(QRectF(8.25, 18, 1.5, 22), lerp(connectorColour(from_), connectorColour(to_), p));
  }

 private:
  State from_, to_;
  bool isLast_;
  const Transition& transition_;
  PulsingDot* dot_ = nullptr;
};

}  // namespace

// One step: the marker column and the label, animating a change of state
// with ease-in-out over 0.3 s.
class SetupRail::StepRow : public QWidget {
 public:
  StepRow(const Step& step, bool isLast, QWidget* parent)
      : QWidget(parent), state_(step.state), transition_(new Transition(this, Transition::Curve::easeInOut, 0.3)) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    marker_ = new Marker(step.state, isLast, *transition_, this);
    layout->addWidget(marker_, 0, Qt::AlignTop);
    label_ = new QLabel(step.label, this);
    label_->setContentsMargins(0, 1, 0, 0);
    layout->addWidget(label_, 1, Qt::AlignTop);
    styleLabel(1);
    // The label follows the transition; its weight turns half-way.
    transition_->onFrame = [this] {
      styleLabel(std::clamp(transition_->progress(), 0.0, 1.0));
      marker_->update();
    };
  }

  void setState(State state) {
    // An unchanged state must not restart the animation: setSteps calls this for every row, even
    // when only one of them changed.
    if (state == state_) return;
    from_ = state_;
    state_ = state;
    // The marker and the label both hold the old and new state before the transition starts, so a
    // frame finds the two in step.
    marker_->setState(state);
    transition_->start();
  }

  // The label's opacity now, for tests.
  double labelOpacity() const { return label_->palette().color(QPalette::WindowText).alphaF(); }

 private:
  void styleLabel(double p) {
    // A font weight is not blended: below 0.5 the old state's weight holds, from 0.5 on the new
    // one's. At p = 1, as in the constructor, only state_ counts.
    State weightOf = p < 0.5 ? from_ : state_;
    label_->setFont(SetupStyle::font(13, weightOf == State::current ? QFont::DemiBold : QFont::Normal));
    SetupStyle::setTextColor(label_, lerp(labelColour(from_), labelColour(state_), p));
  }

  State state_;
  // Members initialise in declaration order, so this has to stay below state_. Equal values mean
  // that a new row has nothing to fade from.
  State from_ = state_;
  Transition* transition_;
  Marker* marker_;
  QLabel* label_;
};


SetupRail::SetupRail(QWidget* parent) : QWidget(parent) {
  setFixedWidth(railWidth);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 52, 24, 22);
  column->setSpacing(0);

  auto* brand = new QHBoxLayout;
  brand->setSpacing(9);
  brand->addWidget(new MarkView(this), 0, Qt::AlignVCenter);
  auto* name = new QLabel(QStringLiteral("Halcyte"), this);
  name->setFont(SetupStyle::font(17, QFont::DemiBold));
  SetupStyle::setTextColor(name, Qt::white);
  brand->addWidget(name, 1, Qt::AlignVCenter);
  column->addLayout(brand);
  column->addSpacing(34);

  rowLayout_ = new QVBoxLayout;
  rowLayout_->setSpacing(0);
  column->addLayout(rowLayout_);
  // Takes up the spare height, which keeps the rows at the top and the footer at the bottom. The
  // row layout stays empty until setSteps fills it.
  column->addStretch(1);

  auto* footer = new QHBoxLayout;
  footer->setSpacing(5);
  auto* shield = new QLabel(this);
  // Sharp on screen and in the 2x shots.
  shield->setPixmap(Symbols::pixmap("shield.lefthalf.filled", white(0.72), 11, std::max(2.0, devicePixelRatioF())));
  footer->addWidget(shield, 0, Qt::AlignTop);
  auto* note = new QLabel(tr("Every window runs in its own disposable VM."), this);
  note->setFont(SetupStyle::font(SetupStyle::captionPoints));
  note->setWordWrap(true);
  SetupStyle::setTextColor(note, white(0.72));
  footer->addWidget(note, 1);
  column->addLayout(footer);
}

// Equal steps do nothing, the same labels in the same order only change states, and anything else
// deletes all rows and builds new ones without animation.
void SetupRail::setSteps(std::vector<Step> steps) {
  if (steps == steps_) return;
  // The sizes are compared first because std::equal with three iterators would otherwise read past
  // the end of a shorter steps_. The whole test must come before the move below.
  bool sameRows = steps.size() == steps_.size() &&
                  std::equal(steps.begin(), steps.end(), steps_.begin(),
                             [](const Step& a, const Step& b) { return a.label == b.label; });
  steps_ = std::move(steps);
  if (sameRows) {
    // The same rows in new states: each changed row animates.
    for (std::size_t i = 0; i < steps_.size(); ++i) rows_[i]->setState(steps_[i].state);
    return;
  }
  // Deleting a widget also takes it out of its layout, so rowLayout_ is empty again before the new
  // rows are added.
  for (auto* row : rows_) delete row;
  rows_.clear();
  for (std::size_t i = 0; i < steps_.size(); ++i) {
    auto* row = new StepRow(steps_[i], i + 1 == steps_.size(), this);
    rowLayout_->addWidget(row);
    rows_.push_back(row);
    if (isVisible()) row->show();
  }
}

// An index beyond the rows throws std::out_of_range.
double SetupRail::labelOpacity(std::size_t row) const { return rows_.at(row)->labelOpacity(); }

void SetupRail::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QRectF bounds = rect();
  painter.fillRect(bounds, Brand::backdrop(Brand::schemeOf(palette()), bounds));

  double W = bounds.width(), H = bounds.height();
  // The rings are wider than the rail and centred on it. At W = 216, E is 410.4, F about 254.4 and
  // x is -97.2, so both sides are cut off by the widget's edge.
  double E = W * 1.9, F = E * 0.62, x = (W - E) * 0.5;
  QPen outer(white(0.16), 1.2);
  QPen inner(white(0.14), 1.2);
  inner.setDashPattern({3 / 1.2, 4 / 1.2});  // Qt counts dashes in pen widths
  inner.setCapStyle(Qt::FlatCap);
  painter.setBrush(Qt::NoBrush);
  // Each factor puts a ring's centre at that share of the height; the last two lie below the
  // bottom edge. At H = 500 the third centre is at 620 and its top near 493, so just a sliver of
  // it shows.
  for (double k : {0.84, 1.04, 1.24}) {
    QRectF ring(x, H * k - F * 0.5, E, F);
    painter.setPen(outer);
    painter.drawEllipse(ring);
    painter.setPen(inner);
    painter.drawEllipse(ring.adjusted(E * 0.14, F * 0.2, -E * 0.14, -F * 0.2));
  }
}

}  // namespace halcyte
