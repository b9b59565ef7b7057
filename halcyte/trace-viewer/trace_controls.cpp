/*
 * Builds the small widgets and labels from which the viewer's panes are put together. Helpers
 * create labels whose palette colour is worked out once, at construction, while the controls that
 * paint themselves look their colours up again at every paint. Input leaves through Qt signals or
 * a callback: the search field reports each edit, and the copy button writes to the clipboard and
 * then uses the executor's timer to return to its icon. Child widgets and helper objects belong to
 * their Qt parent, so nothing here deletes them by hand.
 */
#include "halcyte/trace-viewer/trace_controls.h"

#include <QClipboard>
#include <QEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QToolButton>
#include <QVBoxLayout>
#include <chrono>

#include "halcyte/trace-viewer/trace_palette.h"
#include "halcyte/window-kit/symbols.h"

namespace halcyte {
namespace {

void traceControlsFillRounded(QPainter& painter, const QRectF& rect, double radius, const QColor& color) {
  QPainterPath path;
  path.addRoundedRect(rect, radius, radius);
  painter.fillPath(path, color);
}

// Renders for the widget's pixel ratio so that the symbol stays sharp on high-density screens;
// without a widget the ratio is 1.
QPixmap symbolPixmap(const QString& name, double points, const QColor& color, const QWidget* widget) {
  qreal ratio = widget ? widget->devicePixelRatioF() : 1.0;
  return Symbols::pixmap(name, color, points, ratio);
}

}  // namespace

// The context "TraceViewer" is part of the lookup key, so translations must be filed under that
// name. Qt returns the source text when it finds no translation.
QString viewerText(const char* source) { return QCoreApplication::translate("TraceViewer", source); }

QString qs(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

QLabel* styledLabel(const QString& text, const QFont& font, NamedColor color, QWidget* parent, bool selectable) {
  auto* label = new QLabel(text, parent);
  // QLabel guesses the format by default and would render text that looks like HTML as markup;
  // plain text shows it literally.
  label->setTextFormat(Qt::PlainText);
  label->setFont(font);
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, traceColor(color, palette));
  label->setPalette(palette);
  if (selectable) label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  return label;
}

namespace {

// Paints a rounded fill behind its parent's children.
class RoundedBackground final : public QObject {
 public:
  // The widget becomes the filter's parent, so the filter lives as long as the widget and goes
  // with it.
  RoundedBackground(QWidget* widget, NamedColor color, double opacity, int radius)
      : QObject(widget), color_(color), opacity_(opacity), radius_(radius) {
    widget->installEventFilter(this);
  }

  // An event filter runs before the widget's own paintEvent, so the fill ends up beneath what the
  // widget and its children draw.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint) {
      auto* widget = static_cast<QWidget*>(watched);
      // The painter has to end before the widget opens its own, since a widget takes one active
      // painter at a time; leaving this block ends it.
      QPainter painter(widget);
      painter.setRenderHint(QPainter::Antialiasing);
      traceControlsFillRounded(painter, widget->rect(), radius_, withOpacity(traceColor(color_, widget->palette()), opacity_));
    }
    // Lets the event go on to the widget; returning true would swallow the paint and leave only
    // the fill.
    return false;
  }

 private:
  NamedColor color_;
  double opacity_;
  int radius_;
};

}  // namespace

void setRoundedBackground(QWidget* widget, NamedColor color, double opacity, int radius) {
  // Not a leak, as the widget owns the object. Each call adds another filter, so two calls on one
  // widget paint two fills on top of each other.
  new RoundedBackground(widget, color, opacity, radius);
}

QLabel* symbolLabel(const QString& name, double points, NamedColor color, QWidget* parent) {
  auto* label = new QLabel(parent);
  // The pixel ratio comes from the parent, while the tint comes from the new label's own palette.
  label->setPixmap(symbolPixmap(name, points, traceColor(color, label->palette()), parent));
  label->setFixedSize(qRound(points), qRound(points));
  return label;
}

// ---- FilterChip ----

FilterChip::FilterChip(QString title, NamedColor color, QWidget* parent) : QAbstractButton(parent), color_(color) {
  setText(title);
  setFont(traceFont(10, QFont::Medium, true));
  setCursor(Qt::PointingHandCursor);
}

// A click does not change this state by itself; whoever handles the click calls this. An unchanged
// state returns early and saves a repaint.
void FilterChip::setActive(bool active) {
  if (active_ == active) return;
  active_ = active;
  update();
}

QSize FilterChip::sizeHint() const {
  QFontMetrics metrics(font());
  // Leaves 7 pixels at each side and 3 above and below: a title 20 wide gives a chip 34 wide.
  return {metrics.horizontalAdvance(text()) + 14, metrics.height() + 6};
}

void FilterChip::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QColor color = traceColor(color_, palette());
  traceControlsFillRounded(painter, rect(), 4, withOpacity(color, active_ ? 0.85 : 0.1));
  painter.setPen(active_ ? QColor(Qt::white) : color);
  painter.setFont(font());
  painter.drawText(rect(), Qt::AlignCenter, text());
}

// ---- SearchField ----

SearchField::SearchField(const QString& placeholder, const QString& icon,
                         std::function<void(std::string)> onTextChanged, QWidget* parent)
    : QWidget(parent), onTextChanged_(std::move(onTextChanged)) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(8, 5, 8, 5);
  row->setSpacing(5);
  row->addWidget(symbolLabel(icon, 10, NamedColor::secondary, this));
  edit_ = new QLineEdit(this);
  edit_->setPlaceholderText(placeholder);
  edit_->setFrame(false);
  edit_->setFont(traceFont(12));
  // The field itself must be see-through, or it would cover the rounded background drawn in
  // paintEvent.
  edit_->setStyleSheet(QStringLiteral("QLineEdit { background: transparent; }"));
  row->addWidget(edit_, 1);
  clear_ = new QToolButton(this);
  clear_->setAutoRaise(true);
  clear_->setIcon(QIcon(symbolPixmap(QStringLiteral("xmark.circle.fill"), 10,
                                     traceColor(NamedColor::quaternary, palette()), this)));
  clear_->setIconSize(QSize(10, 10));
  clear_->setStyleSheet(QStringLiteral("QToolButton { border: none; padding: 0; }"));
  clear_->setCursor(Qt::ArrowCursor);
  clear_->hide();
  row->addWidget(clear_);
  // textChanged fires for typing and for changes made by code, so the clear button follows the
  // text in both cases.
  connect(edit_, &QLineEdit::textChanged, this, [this](const QString& text) {
    clear_->setVisible(!text.isEmpty());
    if (onTextChanged_) onTextChanged_(text.toStdString());
  });
  // Clearing goes through textChanged too, so the callback receives an empty string and the button
  // hides itself.
  connect(clear_, &QToolButton::clicked, edit_, &QLineEdit::clear);
}

void SearchField::setText(const std::string& text) {
  // Equal text stops here because QLineEdit::setText would move the cursor to the end and drop the
  // selection and undo history, which would disturb someone typing.
  if (this->text() == text) return;
  // The callback is kept in a local while the text changes and put back afterwards; the clear
  // button is still updated in between.
  auto callback = std::move(onTextChanged_);
  edit_->setText(qs(text));
  onTextChanged_ = std::move(callback);
}

std::string SearchField::text() const { return edit_->text().toStdString(); }

void SearchField::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  traceControlsFillRounded(painter, rect(), 6, withOpacity(traceColor(NamedColor::quaternary, palette()), 0.5));
}

// ---- CopyButton ----

CopyButton::CopyButton(std::string text, MainExecutor& executor, QWidget* parent)
    : QAbstractButton(parent), text_(std::move(text)), executor_(executor), alive_(std::make_shared<CopyButton*>(this)) {
  // The executor is kept as a reference, so it must outlive the button.
  setToolTip(viewerText("Copy to clipboard"));
  setCursor(Qt::PointingHandCursor);
  connect(this, &QAbstractButton::clicked, this, [this] { copy(); });
}

CopyButton::~CopyButton() { *alive_ = nullptr; }

void CopyButton::copy() {
  if (QClipboard* clipboard = QGuiApplication::clipboard()) clipboard->setText(qs(text_));
  showCopied_ = true;
  update();
  // The timer holds only a weak pointer, so a pending reset does not keep the shared cell alive
  // once the button is gone.
  std::weak_ptr<CopyButton*> alive = alive_;
  executor_.startTimer(std::chrono::milliseconds(1500), [alive] {
    auto button = alive.lock();
    if (!button || !*button) return;
    (*button)->showCopied_ = false;
    (*button)->update();
  });
}

QSize CopyButton::sizeHint() const {
  QFontMetrics metrics(traceFont(9, QFont::Medium));
  // Always leaves room for the "Copied" state, so the layout does not shift on a click: 9 for the
  // check mark, 2 for the gap and 2 spare. The minimum height of 14 leaves space around the
  // 10-pixel icon.
  return {metrics.horizontalAdvance(viewerText("Copied")) + 13, std::max(14, metrics.height())};
}

void CopyButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  if (!showCopied_) {
    QRectF icon(rect().center().x() - 5, rect().center().y() - 5, 10, 10);
    Symbols::paint(painter, QStringLiteral("doc.on.doc"), icon, traceColor(NamedColor::secondary, palette()));
    return;
  }
  QColor green = traceColor(NamedColor::green, palette());
  QFont font = traceFont(9, QFont::Medium);
  QFontMetricsF metrics(font);
  // Check mark, gap and text are centred as one group. With a text 30 wide the group is 41 wide,
  // starts 20.5 left of the centre, and its text begins 11 after that.
  double width = 9 + 2 + metrics.horizontalAdvance(viewerText("Copied"));
  double x = rect().center().x() - width / 2;
  Symbols::paint(painter, QStringLiteral("checkmark"), QRectF(x, rect().center().y() - 4.5, 9, 9), green);
  painter.setFont(font);
  painter.setPen(green);
  painter.drawText(QRectF(x + 11, 0, width, height()), Qt::AlignLeft | Qt::AlignVCenter, viewerText("Copied"));
}

// ---- SectionHeader ----

SectionHeader::SectionHeader(const std::string& title, std::optional<std::string> copyText, QWidget* content,
                             MainExecutor& executor, QWidget* parent)
    : QWidget(parent) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(6);
  auto* header = new QHBoxLayout;
  auto* label = new QLabel(qs(title).toUpper(), this);
  QFont font = traceFont(10, QFont::DemiBold);
  font.setLetterSpacing(QFont::AbsoluteSpacing, 0.5);
  label->setFont(font);
  QPalette labelPalette = label->palette();
  labelPalette.setColor(QPalette::WindowText, traceColor(NamedColor::secondary, palette()));
  label->setPalette(labelPalette);
  header->addWidget(label);
  header->addStretch();
  // Without a copy text no button is made and copyButton() returns null, so callers must check it.
  if (copyText) {
    copy_ = new CopyButton(std::move(*copyText), executor, this);
    header->addWidget(copy_);
  }
  column->addLayout(header);
  // Adding the content to the layout makes this header its parent and owner. Null content leaves
  // just the title row.
  if (content) column->addWidget(content);
}

// ---- LabeledField ----

LabeledField::LabeledField(const QString& label, const std::string& value, QWidget* parent)
    : LabeledField(label, value, Look{}, parent) {}

// Both constructors end up here; the shorter one passes the default Look.
LabeledField::LabeledField(const QString& label, const std::string& value, Look look, QWidget* parent)
    : QWidget(parent) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(look.spacing);
  auto* name = new QLabel(label, this);
  name->setFont(traceFont(look.points, QFont::Medium));
  // A fixed width makes the values of stacked rows start at the same x, whatever the length of
  // their labels.
  name->setFixedWidth(look.labelWidth);
  name->setAlignment(Qt::AlignRight | Qt::AlignTop);
  QPalette namePalette = name->palette();
  namePalette.setColor(QPalette::WindowText, traceColor(NamedColor::secondary, palette()));
  name->setPalette(namePalette);
  auto* text = new QLabel(qs(value), this);
  text->setFont(traceFont(look.points, QFont::Normal, true));
  text->setTextFormat(Qt::PlainText);
  text->setTextInteractionFlags(Qt::TextSelectableByMouse);
  text->setWordWrap(true);
  text->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  // Keeps the label beside the first line when a long value wraps over several.
  row->addWidget(name, 0, Qt::AlignTop);
  row->addWidget(text, 1);
}

QWidget* emptyPlaceholder(const std::string& message, QWidget* parent) {
  auto* label = new QLabel(qs(message), parent);
  label->setTextFormat(Qt::PlainText);
  label->setFont(traceFont(11));
  label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  label->setContentsMargins(0, 40, 0, 0);
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, traceColor(NamedColor::quaternary, palette));
  label->setPalette(palette);
  return label;
}

}  // namespace halcyte
