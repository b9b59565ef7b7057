#include "halcyte/setup/setup_rail.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "halcyte/setup/activity_indicators.h"
#include "halcyte/setup/brand.h"
#include "halcyte/setup/halcyte_mark.h"
#include "halcyte/setup/setup_style.h"
#include "halcyte/setup/symbols.h"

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

// The marker column of one row: the indicator in an 18 × 18 frame and, unless
// the row is the last, the connector below it.
class Marker : public QWidget {
 public:
  Marker(State state, bool isLast, QWidget* parent) : QWidget(parent), state_(state), isLast_(isLast) {
    setFixedSize(18, isLast ? 18 : 18 + 22);
    if (state == State::current) {
      auto* dot = new PulsingDot(this);
      dot->move(5, 5);
    }
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QRectF circle(0.75, 0.75, 16.5, 16.5);  // inside the frame with the outline's width
    switch (state_) {
      case State::done:
      case State::failed: {
        painter.setPen(Qt::NoPen);
        painter.setBrush(Qt::white);
        painter.drawEllipse(QRectF(0, 0, 18, 18));
        bool done = state_ == State::done;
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
    if (!isLast_) painter.fillRect(QRectF(8.25, 18, 1.5, 22), white(state_ == State::done ? 0.7 : 0.22));
  }

 private:
  State state_;
  bool isLast_;
};

QWidget* stepRow(const SetupRail::Step& step, bool isLast, QWidget* parent) {
  auto* row = new QWidget(parent);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(12);
  layout->addWidget(new Marker(step.state, isLast, row), 0, Qt::AlignTop);
  auto* label = new QLabel(step.label, row);
  label->setFont(SetupStyle::font(13, step.state == State::current ? QFont::DemiBold : QFont::Normal));
  SetupStyle::setTextColor(label, white(step.state == State::upcoming ? 0.55 : 1));
  label->setContentsMargins(0, 1, 0, 0);
  layout->addWidget(label, 1, Qt::AlignTop);
  return row;
}

}  // namespace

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

  rows_ = new QVBoxLayout;
  rows_->setSpacing(0);
  column->addLayout(rows_);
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

void SetupRail::setSteps(std::vector<Step> steps) {
  if (steps == steps_) return;
  steps_ = std::move(steps);
  while (auto* item = rows_->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  for (std::size_t i = 0; i < steps_.size(); ++i) {
    auto* row = stepRow(steps_[i], i + 1 == steps_.size(), this);
    rows_->addWidget(row);
    if (isVisible()) row->show();
  }
}

void SetupRail::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QRectF bounds = rect();
  painter.fillRect(bounds, Brand::backdrop(Brand::schemeOf(palette()), bounds));

  double W = bounds.width(), H = bounds.height();
  double E = W * 1.9, F = E * 0.62, x = (W - E) * 0.5;
  QPen outer(white(0.16), 1.2);
  QPen inner(white(0.14), 1.2);
  inner.setDashPattern({3 / 1.2, 4 / 1.2});  // Qt counts dashes in pen widths
  inner.setCapStyle(Qt::FlatCap);
  painter.setBrush(Qt::NoBrush);
  for (double k : {0.84, 1.04, 1.24}) {
    QRectF ring(x, H * k - F * 0.5, E, F);
    painter.setPen(outer);
    painter.drawEllipse(ring);
    painter.setPen(inner);
    painter.drawEllipse(ring.adjusted(E * 0.14, F * 0.2, -E * 0.14, -F * 0.2));
  }
}

}  // namespace halcyte
