/*
 * Shows a failed install's message in a tinted box sized to its text, above a copy button and a
 * retry button. The constructor builds the widgets and passes the first values to setValues, which
 * is also the way in for later updates. A changed message and a resize both lead to fitMessage,
 * which measures the stored text at the box's current width. The copy button reads the stored
 * message and console text when clicked, so it copies the latest values.
 */
#include "halcyte/setup/error_pane.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <cmath>

#include "halcyte/setup/pane_header.h"
#include "halcyte/setup/return_key.h"
#include "halcyte/setup/setup_model.h"
#include "halcyte/window-kit/brand.h"
#include "halcyte/window-kit/clipboard.h"
#include "halcyte/window-kit/house_style.h"

namespace halcyte {
namespace {

// The message's scroll view on the system red at 6 %, outlined at 18 %.
class MessageView : public QPlainTextEdit {
 public:
  explicit MessageView(QWidget* parent) : QPlainTextEdit(parent) {
    setReadOnly(true);
    setTextInteractionFlags(Qt::TextSelectableByMouse);
    setFrameShape(QFrame::NoFrame);
    setFont(SetupStyle::monospacedFont(12));
    document()->setDocumentMargin(12);
    QPalette colours = palette();
    // The base colour and the viewport's own fill must both stay out of the way, or they would
    // cover the tint that paintEvent draws beneath the text.
    colours.setColor(QPalette::Base, Qt::transparent);
    setPalette(colours);
    viewport()->setAutoFillBackground(false);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  }

 protected:
  void paintEvent(QPaintEvent* event) override {
    {
      // The inner scope ends this painter before the base class opens its own on the same
      // viewport; Qt allows only one active painter per device.
      QPainter painter(viewport());
      painter.setRenderHint(QPainter::Antialiasing);
      QColor red = SetupStyle::systemRed(Brand::schemeOf(palette()));
      QColor fill = red, line = red;
      fill.setAlphaF(0.06f);
      line.setAlphaF(0.18f);
      QPainterPath path;
      // The half-point inset keeps the 1-point outline inside the viewport: at a width of 100 it
      // runs from 0.5 to 99.5 and covers 0 to 100.
      path.addRoundedRect(QRectF(viewport()->rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
      painter.fillPath(path, fill);
      painter.setPen(QPen(line, 1));
      painter.drawPath(path);
    }
    QPlainTextEdit::paintEvent(event);
  }
};

}  // namespace

ErrorPane::ErrorPane(std::string message, std::string consoleLog, std::function<void()> onRetry,
                     Clipboard& clipboard, QWidget* parent)
    : QWidget(parent), clipboard_(clipboard) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(36, 48, 36, 28);
  layout->setSpacing(0);

  header_ = new PaneHeader(
      //: Setup window eyebrow on error
      tr("Setup stopped"), SetupStyle::systemRed(Brand::schemeOf(palette())),
      //: Setup window error title
      tr("Something went wrong"),
      //: Setup window error subtitle
      tr("The browser image couldn't be installed. Check your connection and try again."), this);
  layout->addWidget(header_);
  layout->addSpacing(22);

  message_ = new MessageView(this);
  layout->addWidget(message_);
  layout->addStretch(1);

  auto* buttons = new QHBoxLayout;
  copy_ = new QPushButton(tr("Copy Details"), this);
  SetupStyle::styleButton(copy_, false);
  buttons->addWidget(copy_);
  buttons->addStretch(1);
  retry_ = new QPushButton(tr("Try Again"), this);
  SetupStyle::styleButton(retry_, true, 10);
  retry_->setDefault(true);
  pressOnReturn(*this, *retry_);
  buttons->addWidget(retry_);
  layout->addLayout(buttons);

  connect(copy_, &QPushButton::clicked, this,
          [this] { clipboard_.setText(SetupModel::copiedDetails(messageText_, consoleLog_)); });
  connect(retry_, &QPushButton::clicked, this, [onRetry = std::move(onRetry)] {
    if (onRetry) onRetry();
  });
  setValues(std::move(message), std::move(consoleLog));
}

void ErrorPane::setValues(std::string message, std::string consoleLog) {
  // Stored before the early return, so new console output reaches the copy button even when the
  // message is unchanged.
  consoleLog_ = std::move(consoleLog);
  // Setting the same text again would lose the user's selection and scroll position. The document
  // check lets an empty first message through, since it equals the initial messageText_ but the
  // box still has to be fitted.
  if (message == messageText_ && !message_->document()->isEmpty()) return;
  messageText_ = std::move(message);
  message_->setPlainText(QString::fromStdString(messageText_));
  fitMessage();
}

void ErrorPane::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  fitMessage();
}

// As high as the wrapped message needs, at most maxMessageHeight.
void ErrorPane::fitMessage() {
  constexpr double margin = 12;
  double width = (message_->width() > 0 ? message_->width() : 432) - 2 * margin - 4;
  QFontMetricsF metrics(message_->font());
  QRectF text = metrics.boundingRect(QRectF(0, 0, std::max(width, 1.0), 1e6),
                                     Qt::TextWordWrap | Qt::TextWrapAnywhere, QString::fromStdString(messageText_));
  // At least one line is reserved, so an empty message still gets a box. A text height of 45 gives
  // 45 + 24 + 2 = 71; one of 140 gives 166, which is cut to 150 and scrolls.
  double height = std::max(text.height(), metrics.lineSpacing()) + 2 * margin + 2;
  message_->setFixedHeight(std::min(maxMessageHeight, static_cast<int>(std::ceil(height))));
}

}  // namespace halcyte
