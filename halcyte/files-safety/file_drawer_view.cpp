/*
 * Draws the list of files exchanged with the guest and lets the user save, reveal or drag them
 * out. The constructor builds a lasting frame of header, connection dot and two-page stack, then
 * registers an observer on the model. A model change reaches scheduleRefresh(), which queues one
 * refresh(); that throws the rows away and builds new ones with makeRow(). A row thus shows a new
 * state by being rebuilt, not by being updated in place. Clicks on a row's button go to the model
 * or to the reveal callback.
 */
#include "halcyte/files-safety/file_drawer_view.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDesktopServices>
#include <QDrag>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressBar>
#include <QScrollArea>
#include <QStackedWidget>
#include <QSvgRenderer>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>
#include <cmath>

#include "SandboxEngine/catalog/image_fetch.h"
#include "halcyte/window-kit/activity_indicators.h"
#include "halcyte/window-kit/house_style.h"

namespace halcyte {
namespace {

using SetupStyle::sized;

using Status = TransferredFile::ScanStatus;

// Green stands for clean, saved, incoming and connected; red for threat, blocked and disconnected;
// orange for a scan error on a file that is not blocked; blue for outgoing.
const QColor kGreen(0x34, 0xC7, 0x59);
const QColor kRed(0xFF, 0x3B, 0x30);
const QColor kOrange(0xFF, 0x95, 0x00);
const QColor kBlue(0x00, 0x7A, 0xFF);

// The palette's text colour at 55% opacity, so it follows a light or dark theme instead of being
// fixed.
QColor secondary(const QWidget* widget) {
  QColor color = widget->palette().color(QPalette::WindowText);
  color.setAlphaF(0.55f);
  return color;
}

QColor tertiary(const QWidget* widget) {
  QColor color = widget->palette().color(QPalette::WindowText);
  color.setAlphaF(0.3f);
  return color;
}

// A bundled symbol drawn in one colour, `size` points square.
QPixmap symbol(const QString& name, const QColor& color, double size) {
  const bool shared = name == "doc.on.doc" || name == "checkmark.circle.fill";  // the application's own set
  QSvgRenderer svg(QString(shared ? ":/icons/%1.svg" : ":/files-safety/%1.svg").arg(name));
  const qreal ratio = 2;
  // Two pixels per point, rounded up: size 6 gives 12 pixels, size 13.6 gives 28.
  int pixels = static_cast<int>(std::ceil(size * ratio));
  QPixmap image(pixels, pixels);
  image.fill(Qt::transparent);
  // A symbol that cannot be loaded leaves the image transparent, so the layout keeps its shape.
  if (svg.isValid()) {
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    svg.render(&painter, QRectF(0, 0, pixels, pixels));
    // SourceIn keeps the alpha already drawn and takes the colour from the fill, so the SVG acts
    // as a stencil. A translucent colour such as secondary() thins it further.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(image.rect(), color);
  }
  // Set after painting, because the rectangles above are in raw pixels; with the ratio already set
  // they would come out twice too large.
  image.setDevicePixelRatio(ratio);
  return image;
}

QLabel* symbolLabel(const QString& name, const QColor& color, double size, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setPixmap(symbol(name, color, size));
  label->setFixedSize(static_cast<int>(std::ceil(size)), static_cast<int>(std::ceil(size)));
  return label;
}

QLabel* textLabel(const QString& text, const QFont& font, const QColor& color, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setFont(font);
  QPalette palette = label->palette();
  // QLabel draws its text in the WindowText role, so changing that one role in a copy of the
  // palette is enough.
  palette.setColor(QPalette::WindowText, color);
  label->setPalette(palette);
  return label;
}

// A symbol and a text side by side, in one colour.
QWidget* symbolAndText(const QString& name, const QString& text, const QColor& color, const QFont& font,
                       QWidget* parent) {
  auto* box = new QWidget(parent);
  auto* row = new QHBoxLayout(box);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(3);
  // The symbol scales with the font: a line height of 16 gives a 13.6 point symbol in a label 14
  // points square.
  row->addWidget(symbolLabel(name, color, QFontMetricsF(font).height() * 0.85, box));
  row->addWidget(textLabel(text, font, color, box));
  return box;
}

// One line of text cut in the middle when it does not fit, so that a long
// file name keeps its extension.
class MiddleElidedLabel : public QWidget {
 public:
  MiddleElidedLabel(QString text, QWidget* parent) : QWidget(parent), text_(std::move(text)) {
    // Ignored lets the layout choose any width, so a long name is cut instead of pushing the row
    // wider than the panel. The tooltip still gives the full name.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    setToolTip(text_);
  }
  QSize sizeHint() const override { return {fontMetrics().horizontalAdvance(text_), fontMetrics().height()}; }
  QSize minimumSizeHint() const override { return {0, fontMetrics().height()}; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setPen(palette().color(QPalette::WindowText));
    // Elided at each paint with the current width and font, so makeRow() may set the font after
    // construction.
    painter.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter,
                     fontMetrics().elidedText(text_, Qt::ElideMiddle, width()));
  }

 private:
  QString text_;
};

// A row that starts a drag of its file's URL; a file that may not leave yet
// gives nothing to drag.
class FileRow : public QWidget {
 public:
  FileRow(std::shared_ptr<TransferredFile> file, QWidget* parent) : QWidget(parent), file_(std::move(file)) {}

 protected:
  void mousePressEvent(QMouseEvent* event) override {
    if (event->button() == Qt::LeftButton) pressedAt_ = event->position().toPoint();
    QWidget::mousePressEvent(event);
  }
  void mouseMoveEvent(QMouseEvent* event) override {
    // Nothing clears pressedAt_ on release, so the button check is what stops a later move without
    // a held button from starting a drag.
    if (!(event->buttons() & Qt::LeftButton) || !pressedAt_) return;
    // Manhattan length adds both axes: with a drag distance of 10, a move of 6 across and 3 down
    // counts as 9 and is still a click.
    if ((event->position().toPoint() - *pressedAt_).manhattanLength() < QApplication::startDragDistance()) return;
    // Cleared before the next check, so one press makes at most one attempt; further moves return
    // early until the button is pressed again.
    pressedAt_.reset();
    // Asked when the drag starts, not when the row was built, so the file's present state decides.
    // Dereferencing localURL() below relies on canDragOut() being false for a file without a local
    // path.
    if (!file_->canDragOut()) return;
    auto* data = new QMimeData;
    data->setUrls({QUrl::fromLocalFile(QString::fromStdString(file_->localURL()->string()))});
    auto* drag = new QDrag(this);
    drag->setMimeData(data);
    drag->exec(Qt::CopyAction);
  }

 private:
  std::shared_ptr<TransferredFile> file_;
  std::optional<QPoint> pressedAt_;
};

// Badge for a file that is not blocked. A skipped scan yields null, which makeRow() takes as no
// badge at all, so callers must check the result.
QWidget* scanBadge(const Status& status, QWidget* parent) {
  QFont font = sized(parent, 10);
  switch (status.kind) {
    case Status::Kind::threat:
      return symbolAndText("exclamationmark.shield.fill", QString::fromStdString(status.text), kRed, font, parent);
    case Status::Kind::error:
      return symbolAndText("exclamationmark.triangle.fill", QString::fromStdString(status.text), kOrange, font, parent);
    case Status::Kind::pending: return symbolAndText("clock", "Pending", secondary(parent), font, parent);
    case Status::Kind::scanning: {
      auto* box = new QWidget(parent);
      auto* row = new QHBoxLayout(box);
      row->setContentsMargins(0, 0, 0, 0);
      row->setSpacing(3);
      row->addWidget(new MiniSpinner(box));
      row->addWidget(textLabel("Scanning", font, secondary(parent), box));
      return box;
    }
    case Status::Kind::clean: return symbolAndText("checkmark.shield.fill", "Clean", kGreen, font, parent);
    case Status::Kind::skipped: return nullptr;
  }
  return nullptr;
}

// Used instead of scanBadge() when the file is blocked. The status text gets a prefix: a threat
// with the text "3/70 engines" reads "Threat: 3/70 engines". Other kinds read just "Blocked".
QWidget* blockedLabel(const Status& status, QWidget* parent) {
  QString text = "Blocked";
  if (status.kind == Status::Kind::threat) text = "Threat: " + QString::fromStdString(status.text);
  if (status.kind == Status::Kind::error) text = "Blocked: " + QString::fromStdString(status.text);
  return symbolAndText("xmark.shield.fill", text, kRed, sized(parent, 10), parent);
}

}  // namespace

FileDrawerView::FileDrawerView(FileDrawerModel& model, QWidget* parent) : QWidget(parent), model_(model) {
  setFixedWidth(kWidth);
  setAutoFillBackground(true);
  setBackgroundRole(QPalette::Window);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  auto* header = new QWidget(this);
  auto* headerRow = new QHBoxLayout(header);
  headerRow->setContentsMargins(12, 10, 12, 10);
  headerRow->addWidget(symbolAndText("doc.on.doc", "File Transfer", palette().color(QPalette::WindowText),
                                     sized(this, 13, true), header));
  headerRow->addStretch(1);
  connectionDot_ = new QLabel(header);
  connectionDot_->setFixedSize(6, 6);
  headerRow->addWidget(connectionDot_);
  column->addWidget(header);

  auto* divider = new QFrame(this);
  divider->setFrameShape(QFrame::HLine);
  divider->setFrameShadow(QFrame::Plain);
  divider->setFixedHeight(1);
  divider->setStyleSheet("color: palette(mid);");
  column->addWidget(divider);

  content_ = new QStackedWidget(this);
  column->addWidget(content_, 1);

  // Page 0 of the stack, shown while there are no files; the scroll area added later is page 1.
  // refresh() selects them by number, so the order of the two addWidget() calls matters.
  auto* empty = new QWidget(content_);
  auto* emptyColumn = new QVBoxLayout(empty);
  emptyColumn->setSpacing(12);
  emptyColumn->addStretch(1);
  auto* arrow = symbolLabel("arrow.down.doc", secondary(this), 32, empty);
  emptyColumn->addWidget(arrow, 0, Qt::AlignHCenter);
  auto* title = textLabel("Downloads will appear here", sized(this, 11), secondary(this), empty);
  title->setAlignment(Qt::AlignCenter);
  emptyColumn->addWidget(title);
  auto* hint = textLabel("Drag files out to save them to your computer", sized(this, 10), tertiary(this), empty);
  hint->setAlignment(Qt::AlignCenter);
  hint->setWordWrap(true);
  hint->setContentsMargins(20, 0, 20, 0);
  emptyColumn->addWidget(hint);
  emptyColumn->addStretch(1);
  content_->addWidget(empty);

  auto* scroll = new QScrollArea(content_);
  scroll->setFrameShape(QFrame::NoFrame);
  // The list takes the viewport's width and there is no horizontal scroll bar, so rows have to
  // fit; the file name gives way first, having a minimum width of zero.
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* list = new QWidget(scroll);
  rows_ = new QVBoxLayout(list);
  rows_->setContentsMargins(8, 4, 8, 4);
  rows_->setSpacing(0);
  scroll->setWidget(list);
  content_->addWidget(scroll);

  // Registered after the widgets exist, because refresh() uses connectionDot_, rows_ and content_
  // unchecked. The direct call then shows what the model already holds.
  observer_ = model_.addObserver([this] { scheduleRefresh(); });
  refresh();
}

// The observer captures this, so it must be gone before the view is.
FileDrawerView::~FileDrawerView() { model_.removeObserver(observer_); }

void FileDrawerView::scheduleRefresh() {
  if (refreshScheduled_) return;
  refreshScheduled_ = true;
  // A zero timer fires once control is back in the event loop: of ten changes made in one go, the
  // first queues the refresh and nine return above. It also keeps a button's click from deleting
  // that button. With this as context, the timer is dropped if the view is destroyed first.
  QTimer::singleShot(0, this, [this] { refresh(); });
}

void FileDrawerView::refresh() {
  // Cleared first, so a change notified from here on can queue another refresh.
  refreshScheduled_ = false;
  connectionDot_->setPixmap(symbol("circle.fill", model_.isConnected() ? kGreen : kRed, 6));
  // Refreshes run from the event loop, never inside a row's own handler.
  while (QLayoutItem* item = rows_->takeAt(0)) {
    // The trailing stretch has no widget, and deleting null does nothing. takeAt() hands the item
    // over, so it is deleted here too.
    delete item->widget();
    delete item;
  }
  for (const auto& file : model_.files()) rows_->addWidget(makeRow(file));
  // Takes up the spare height, so that a few rows stay at the top.
  rows_->addStretch(1);
  content_->setCurrentIndex(model_.files().empty() ? 0 : 1);
}

QWidget* FileDrawerView::makeRow(const std::shared_ptr<TransferredFile>& file) {
  // The view is only the first parent; adding the row to rows_ moves it into the scrolled list.
  auto* row = new FileRow(file, this);
  row->setObjectName(QString::fromStdString(file->id().string()));
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(4, 2, 4, 2);
  line->setSpacing(8);
  bool incoming = file->direction() == TransferDirection::guestToHost;
  line->addWidget(symbolLabel(incoming ? "arrow.down.circle.fill" : "arrow.up.circle.fill", incoming ? kGreen : kBlue,
                              16, row),
                  0, Qt::AlignVCenter);

  auto* details = new QVBoxLayout;
  details->setSpacing(2);
  auto* name = new MiddleElidedLabel(QString::fromStdString(file->filename()), row);
  name->setFont(sized(this, 12));
  details->addWidget(name);
  if (auto progress = file->progress()) {
    auto* bar = new QProgressBar(row);
    bar->setRange(0, 1000);
    // The bar counts in whole steps, so the fraction is scaled to thousandths: 0.3 gives 300, and
    // 1.2 is clamped to 1000.
    bar->setValue(static_cast<int>(std::lround(std::clamp(*progress, 0.0, 1.0) * 1000)));
    bar->setTextVisible(false);
    bar->setFixedHeight(4);
    details->addWidget(bar);
  }
  auto* facts = new QHBoxLayout;
  facts->setSpacing(6);
  facts->addWidget(textLabel(QString::fromStdString(ImageFetch::formatByteCount(file->size())), sized(this, 10),
                             secondary(this), row));
  // Being blocked takes precedence: a scan error on a blocked file shows the red label, not the
  // orange badge.
  QWidget* state = file->isBlocked() ? blockedLabel(file->scanStatus(), row) : scanBadge(file->scanStatus(), row);
  if (state) facts->addWidget(state);
  facts->addStretch(1);
  details->addLayout(facts);
  line->addLayout(details, 1);

  // A saved file must still answer canSave() with true to get its reveal button, as isSaved() is
  // asked only inside this branch.
  if (file->canSave()) {
    auto* button = new QToolButton(row);
    button->setAutoRaise(true);
    button->setIconSize(QSize(14, 14));
    // The row already shares ownership of the file; the click handlers hold it weakly and do
    // nothing if it is gone.
    std::weak_ptr<TransferredFile> weak = file;
    if (file->isSaved()) {
      button->setIcon(QIcon(symbol("checkmark.circle.fill", kGreen, 14)));
      button->setToolTip("Saved \u2014 Show in File Manager");
      connect(button, &QToolButton::clicked, this, [this, weak] {
        auto target = weak.lock();
        // reveal is read at click time, so a replacement set after the row was built takes effect.
        if (target && target->localURL() && reveal) reveal(*target->localURL());
      });
    } else {
      button->setIcon(QIcon(symbol("square.and.arrow.down", palette().color(QPalette::ButtonText), 14)));
      button->setToolTip("Save to Downloads");
      connect(button, &QToolButton::clicked, this, [this, weak] {
        if (auto target = weak.lock()) model_.saveFile(target);
      });
    }
    line->addWidget(button, 0, Qt::AlignVCenter);
  }
  return row;
}

void FileDrawerView::revealInFileManager(const std::filesystem::path& file) {
  QString uri = QUrl::fromLocalFile(QString::fromStdString(file.string())).toString();
  QUrl folder = QUrl::fromLocalFile(QString::fromStdString(file.parent_path().string()));
  QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                     "org.freedesktop.FileManager1", "ShowItems");
  call << QStringList{uri} << QString();
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    QDesktopServices::openUrl(folder);
    return;
  }
  // The call does not wait for its reply. The watcher belongs to qApp because this function is
  // static and the reply may come after a drawer has closed.
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), qApp);
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, qApp, [folder](QDBusPendingCallWatcher* finished) {
    // A missing or failing file manager shows up as an error reply; folder is captured by value
    // because the function has returned by then.
    if (finished->isError()) QDesktopServices::openUrl(folder);
    // Deferred, since the watcher is still emitting the signal that led here.
    finished->deleteLater();
  });
}

}  // namespace halcyte
