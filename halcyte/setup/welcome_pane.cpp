/*
 * Builds the welcome pane once, in the constructor, as a column of header, feature rows and a
 * bottom row with a note and the start button. The rows come from SetupModel::welcomeFeatures(),
 * each made by feature() with a painted FeatureTile beside its texts. Widgets are owned through
 * their Qt parents, so nothing here is deleted by hand; a click on the button is the one way
 * control leaves the pane, through onStart.
 */
#include "halcyte/setup/welcome_pane.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

#include "halcyte/setup/pane_header.h"
#include "halcyte/setup/return_key.h"
#include "halcyte/setup/setup_model.h"
#include "halcyte/window-kit/brand.h"
#include "halcyte/window-kit/house_style.h"
#include "halcyte/window-kit/symbols.h"

namespace halcyte {
namespace {

// The symbol in the accent colour on a 32 × 32 tile of the accent at 12 %.
class FeatureTile : public QWidget {
 public:
  FeatureTile(QString symbol, QWidget* parent) : QWidget(parent), symbol_(std::move(symbol)) { setFixedSize(32, 32); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The accent is looked up on every paint, so a repaint after a palette change uses the new
    // scheme.
    QColor accent = Brand::accent(Brand::schemeOf(palette()));
    QColor tile = accent;
    // The alpha goes on a copy, which leaves the symbol in the unchanged accent.
    tile.setAlphaF(0.12f);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 8, 8);
    painter.fillPath(path, tile);
    // A 16-point symbol in the 32-point tile leaves (32 - 16) / 2 = 8 on every side.
    Symbols::paint(painter, symbol_, QRectF(8, 8, 16, 16), accent);
  }

 private:
  QString symbol_;
};

QWidget* feature(const SetupModel::Feature& entry, QWidget* parent) {
  auto* row = new QWidget(parent);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(14);
  // Top alignment keeps the tile beside the title when the detail wraps to several lines.
  layout->addWidget(new FeatureTile(entry.symbol, row), 0, Qt::AlignTop);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  auto* title = new QLabel(SetupStyle::text(entry.title), row);
  title->setFont(SetupStyle::font(13, QFont::DemiBold));
  auto* detail = new QLabel(SetupStyle::text(entry.detail), row);
  detail->setFont(SetupStyle::font(12));
  detail->setWordWrap(true);
  SetupStyle::setTextColor(detail, SetupStyle::secondary(row->palette()));
  texts->addWidget(title);
  texts->addWidget(detail);
  // Takes ownership of texts, which was made without a parent; the stretch of 1 gives the labels
  // all the width the tile leaves.
  layout->addLayout(texts, 1);
  return row;
}

}  // namespace

WelcomePane::WelcomePane(std::function<void()> onStart, QWidget* parent) : QWidget(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(36, 48, 36, 28);
  layout->setSpacing(0);

  layout->addWidget(new PaneHeader(
      //: Setup window eyebrow
      tr("Welcome"), Brand::accent(Brand::schemeOf(palette())),
      //: Setup window welcome title
      tr("Browse without leaving a trace"),
      //: Setup window welcome subtitle
      tr("Halcyte opens every window in its own throwaway Linux VM. Close it, and everything it touched is gone."),
      this));
  layout->addSpacing(26);

  auto* features = new QVBoxLayout;
  features->setSpacing(16);
  for (const auto& entry : SetupModel::welcomeFeatures()) features->addWidget(feature(entry, this));
  layout->addLayout(features);
  // Takes up the spare height, which holds the bottom row at the lower edge.
  layout->addStretch(1);

  auto* bottom = new QHBoxLayout;
  auto* note = new QLabel(tr("One-time download, personalized for this computer."), this);
  note->setFont(SetupStyle::font(SetupStyle::captionPoints));
  SetupStyle::setTextColor(note, SetupStyle::secondary(palette()));
  bottom->addWidget(note, 0, Qt::AlignVCenter);
  bottom->addStretch(1);
  start_ = new QPushButton(tr("Get Started"), this);
  SetupStyle::styleButton(start_, true, 10);
  start_->setDefault(true);
  pressOnReturn(*this, *start_);
  bottom->addWidget(start_, 0, Qt::AlignVCenter);
  layout->addLayout(bottom);

  // The callback moves into the connection, which ends with the pane; an empty one makes the click
  // do nothing.
  connect(start_, &QPushButton::clicked, this, [onStart = std::move(onStart)] {
    if (onStart) onStart();
  });
}

}  // namespace halcyte
