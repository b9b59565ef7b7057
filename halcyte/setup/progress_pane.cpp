#include "halcyte/setup/progress_pane.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>
#include <cmath>

#include "halcyte/setup/activity_indicators.h"
#include "halcyte/setup/brand.h"
#include "halcyte/setup/brand_progress_bar.h"
#include "halcyte/setup/details_box.h"
#include "halcyte/setup/pane_header.h"
#include "halcyte/setup/setup_model.h"
#include "halcyte/setup/setup_style.h"
#include "halcyte/setup/symbols.h"

namespace halcyte {
namespace {

// The whole percentage in large digits and a smaller "%" on one baseline.
class PercentageView : public QWidget {
 public:
  explicit PercentageView(QWidget* parent) : QWidget(parent) {
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  }

  void setNumber(int number) {
    number_ = number;
    updateGeometry();
    update();
  }
  int number() const { return number_; }

  QSize sizeHint() const override {
    QFontMetricsF big(numberFont()), small(percentFont());
    return QSize(static_cast<int>(big.horizontalAdvance(QString::number(number_)) + 2 +
                                  small.horizontalAdvance(QStringLiteral("%")) + 1),
                 static_cast<int>(std::ceil(big.height())));
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::TextAntialiasing);
    QFontMetricsF big(numberFont());
    double baseline = big.ascent();
    QString digits = QString::number(number_);
    painter.setFont(numberFont());
    painter.setPen(palette().color(QPalette::WindowText));
    painter.drawText(QPointF(0, baseline), digits);
    painter.setFont(percentFont());
    painter.setPen(SetupStyle::secondary(palette()));
    painter.drawText(QPointF(big.horizontalAdvance(digits) + 2, baseline), QStringLiteral("%"));
  }

 private:
  static QFont numberFont() { return SetupStyle::font(46, QFont::DemiBold); }
  static QFont percentFont() { return SetupStyle::font(20, QFont::DemiBold); }
  int number_ = 0;
};

// A status line shortened in the middle when it does not fit.
class StatusLabel : public QLabel {
 public:
  explicit StatusLabel(QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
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
  void elide() { setText(fontMetrics().elidedText(full_, Qt::ElideMiddle, std::max(width(), 1))); }
  QString full_;
};

// "Show Details" / "Hide Details" after a chevron that turns down when open.
class DetailsToggle : public QAbstractButton {
 public:
  explicit DetailsToggle(QWidget* parent) : QAbstractButton(parent) {
    setFont(SetupStyle::font(SetupStyle::captionPoints));
    setCursor(Qt::PointingHandCursor);
  }
  void setOpen(bool open) {
    open_ = open;
    setText(open ? ProgressPane::tr("Hide Details") : ProgressPane::tr("Show Details"));
    updateGeometry();
    update();
  }
  QSize sizeHint() const override {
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
    painter.translate(4.5, middle);
    painter.rotate(open_ ? 90 : 0);
    Symbols::paint(painter, "chevron.right", QRectF(-3.5, -3.5, 7, 7), colour);
    painter.restore();
    painter.setPen(colour);
    painter.setFont(font());
    painter.drawText(QRectF(13, 0, width() - 13, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
  }

 private:
  bool open_ = false;
};

}  // namespace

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
  toggle->setOpen(false);
  toggle_ = toggle;
  bottom->addWidget(toggle_, 0, Qt::AlignVCenter);
  bottom->addStretch(1);
  auto* note = new QLabel(tr("A browser window opens as soon as it's ready."), this);
  note->setFont(SetupStyle::font(SetupStyle::captionPoints));
  SetupStyle::setTextColor(note, SetupStyle::tertiary(palette()));
  bottom->addWidget(note, 0, Qt::AlignVCenter);
  layout->addLayout(bottom);

  connect(toggle_, &QAbstractButton::clicked, this, [this] { toggleDetails(); });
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
  percentage_->setVisible(percent.has_value());
  if (percent) static_cast<PercentageView*>(percentage_->layout()->itemAt(0)->widget())->setNumber(*percent);

  bar_->setValue(values_.launching ? std::nullopt : values_.progress);
  spinner_->setVisible(SetupModel::showsSpinner(values_.progress, values_.launching));
  static_cast<StatusLabel*>(status_)->setFullText(SetupStyle::runtimeText(values_.status));

  toggle_->setEnabled(SetupModel::detailsAvailable(values_.steps.size(), values_.consoleLog));
  if (details_) details_->setValues(values_.steps, values_.consoleLog);
}

void ProgressPane::toggleDetails() {
  showsDetails_ = !showsDetails_;
  static_cast<DetailsToggle*>(toggle_)->setOpen(showsDetails_);
  if (showsDetails_ && !details_) {
    details_ = new DetailsBox(values_.steps, values_.consoleLog, clipboard_, detailsSlot_);
    detailsSlot_->layout()->addWidget(details_);
  }
  detailsSlot_->setVisible(showsDetails_);
}

QWidget* ProgressPane::percentage() const { return percentage_; }

QString ProgressPane::percentageText() const {
  if (percentage_->isHidden()) return {};
  auto* view = static_cast<PercentageView*>(percentage_->layout()->itemAt(0)->widget());
  return QString::number(view->number()) + "%";
}

QString ProgressPane::statusText() const { return static_cast<StatusLabel*>(status_)->fullText(); }

}  // namespace halcyte
