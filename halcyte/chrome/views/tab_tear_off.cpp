/*
 * Runs a whole tab drag inside one blocking call. track() puts a Tracker on the stack, whose run()
 * filters application events in a nested loop; left-button moves go to drag() and the left release
 * to release(). Every ending passes through finish(), which stores the outcome, clears the model's
 * tearing tab, drops the preview and quits the loop. The preview belongs to TabTearOff, and the
 * tracker only asks for it to be shown or dropped.
 */
#include "halcyte/chrome/views/tab_tear_off.h"

#include <QApplication>
#include <QEventLoop>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QScreen>
#include <QWindow>
#include <algorithm>
#include <cmath>

#include "halcyte/chrome/tab_display_text.h"
#include "halcyte/chrome/views/chrome_palette.h"

namespace halcyte {
namespace {

QImage imageOf(const BGRAImage& image) {
  // QImage reads the buffer without checking its length, so the size must hold first: a 100 pixel
  // wide image needs at least 400 bytes per row.
  if (image.width <= 0 || image.height <= 0 || image.bytesPerRow < static_cast<std::size_t>(image.width) * 4 ||
      image.pixels.size() < image.bytesPerRow * static_cast<std::size_t>(image.height)) {
    return {};
  }
  // BGRA bytes are Qt's ARGB32 in little-endian memory order; the snapshot is opaque.
  QImage view(image.pixels.data(), image.width, image.height, static_cast<qsizetype>(image.bytesPerRow),
              QImage::Format_RGB32);
  // The view only borrows the pixels; the deep copy lets the result outlive the source image.
  return view.copy();
}

// A copy made from the event's values, independent of the device's state.
std::shared_ptr<QMouseEvent> copyOf(const QMouseEvent& event) {
  return std::make_shared<QMouseEvent>(event.type(), event.position(), event.scenePosition(), event.globalPosition(),
                                       event.button(), event.buttons(), event.modifiers());
}

}  // namespace

ScreenCoordinates ScreenCoordinates::current() {
  QScreen* primary = QGuiApplication::primaryScreen();
  if (primary == nullptr) return {};
  QRect geometry = primary->geometry();
  // Not QRect::bottom(), which is one less. For a 1080 high screen at 0 this gives 1080, so Qt's y
  // of 100 becomes 980.
  return {static_cast<double>(geometry.y() + geometry.height())};
}

// MARK: Preview

TearOffPreview::TearOffPreview(std::optional<QImage> snapshot, QString label)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                           Qt::WindowTransparentForInput | Qt::WindowDoesNotAcceptFocus),
      snapshot_(std::move(snapshot)),
      label_(std::move(label)) {
  setAttribute(Qt::WA_ShowWithoutActivating);
  setAttribute(Qt::WA_TranslucentBackground);
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setFocusPolicy(Qt::NoFocus);
  setWindowOpacity(0.92);
  auto size = snapshot_ ? snapshotSize(snapshot_->size()) : std::nullopt;
  setFixedSize(size.value_or(QSize(200, 32)));
}

std::optional<QSize> TearOffPreview::snapshotSize(QSize image) {
  if (image.width() <= 0 || image.height() <= 0) return std::nullopt;
  // The smaller ratio wins, so both limits hold: 1200 × 800 gives min(0.2, 0.225) and a 240 × 160
  // preview. Small images are enlarged: 120 × 60 becomes 240 × 120.
  double scale = std::min(240.0 / image.width(), 180.0 / image.height());
  return QSize(static_cast<int>(std::lround(image.width() * scale)), static_cast<int>(std::lround(image.height() * scale)));
}

void TearOffPreview::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  QPainterPath corners;
  corners.addRoundedRect(QRectF(rect()), 8, 8);
  painter.setClipPath(corners);
  if (snapshot_) {
    painter.drawImage(QRectF(rect()), *snapshot_);
    return;
  }
  painter.fillRect(rect(), palette().color(QPalette::Window));
  QFont font = painter.font();
  font.setPixelSize(12);
  painter.setFont(font);
  painter.setPen(ChromePalette::primary(palette()));
  QRect line(10, 8, 180, 16);
  painter.drawText(line, Qt::AlignVCenter | Qt::AlignLeft, painter.fontMetrics().elidedText(label_, Qt::ElideRight, 180));
}

// MARK: Tracking

// The nested loop's event filter: sees the window's mouse and key events
// while the gesture lasts and ends the loop with the outcome.
class TabTearOff::Tracker final : public QObject {
 public:
  Tracker(TabTearOff& owner, const QMouseEvent& press, const std::string& tabID, NativeTabBarModel& model,
          QWidget& view, bool editingText)
      : owner_(owner), tabID_(tabID), model_(model), view_(&view), window_(view.window()), editingText_(editingText) {
    pressPoint_ = press.globalPosition();
    QRect frame = window_->frameGeometry();
    QRect viewRect(view.mapToGlobal(QPoint(0, 0)), view.size());
    // The zone is fixed at the press and spans the window's full width. A view at y 40 with height
    // 28 gives a zone from 16 to 92.
    zone_ = QRectF(frame.x(), viewRect.y() - kZoneMargin, frame.width(), viewRect.height() + 2 * kZoneMargin);
  }

  Outcome run() {
    qApp->installEventFilter(this);
    // The grab keeps moves and the release coming to the view after the pointer has left the
    // window.
    view_->grabMouse();
    loop_.exec();
    qApp->removeEventFilter(this);
    // The view may be destroyed while the loop runs; the QPointer is null then.
    if (view_) view_->releaseMouse();
    return std::move(outcome_);
  }

 protected:
  bool eventFilter(QObject* receiver, QEvent* event) override {
    auto* widget = qobject_cast<QWidget*>(receiver);
    switch (event->type()) {
      case QEvent::MouseMove:
      case QEvent::MouseButtonRelease:
      case QEvent::KeyPress:
        break;
      case QEvent::Hide:
      case QEvent::Close:
        // The window went away: there is no further event to wait for.
        if (receiver == window_ || !view_) finish({});
        return false;
      default:
        return false;
    }
    // Qt hands a mouse event to the QWindow first, which is not a widget. It must pass here, or
    // the widget event handled below would never be made.
    if (widget == nullptr || widget->window() != window_) return false;
    if (event->type() == QEvent::KeyPress) {
      // Escape does not end the loop. Later moves are ignored, and the release that follows
      // neither clicks nor detaches.
      if (static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) cancelling_ = true;
      return true;  // every key is the loop's while it runs
    }
    auto* mouse = static_cast<QMouseEvent*>(event);
    if (event->type() == QEvent::MouseButtonRelease) {
      if (mouse->button() == Qt::LeftButton) release(*mouse);
      return true;
    }
    if (mouse->buttons() & Qt::LeftButton) drag(*mouse);
    return true;
  }

 private:
  void drag(const QMouseEvent& event) {
    if (cancelling_) return;
    QPointF pointer = event.globalPosition();
    // Recorded before the threshold test, so a pass-through outcome includes the small first
    // moves.
    moves_.push_back(copyOf(event));
    if (!dragging_) {
      QPointF delta = pointer - pressPoint_;
      if (std::hypot(delta.x(), delta.y()) < kDragThreshold) return;
      // Decided once, when the threshold is crossed: a delta of (5, 2) goes to text selection, (2,
      // 5) becomes a drag, and a tie such as (4, 4) counts as horizontal.
      if (editingText_ && std::abs(delta.y()) <= std::abs(delta.x())) {
        Outcome outcome;
        outcome.kind = Outcome::Kind::passThrough;
        outcome.moves = std::move(moves_);
        finish(std::move(outcome));
        return;
      }
      dragging_ = true;
    }
    // Judged again at each move, so coming back into the zone withdraws the tear and leaving again
    // starts a new one.
    if (mayTear(pointer)) {
      if (!tearing_) {
        owner_.showPreview(model_, tabID_);
        model_.setTearingTabID(tabID_);
        tearing_ = true;
      }
      if (auto* preview = owner_.preview()) {
        // Centred on the pointer, its top edge 8 points above it.
        auto coordinates = ScreenCoordinates::current();
        auto point = coordinates.toBottomLeft(pointer);
        QSizeF size = preview->size();
        // The origin is the bottom-left corner with y upwards: for a pointer at (300, 500) and a
        // 200 × 32 preview it is (200, 476), which puts the top edge at 508.
        NativeTabBarModel::ScreenPoint origin{point.x - size.width() / 2, point.y - size.height() + 8};
        preview->move(coordinates.toQt(origin, size).topLeft().toPoint());
        preview->show();
        preview->raise();
      }
    } else if (tearing_) {
      model_.setTearingTabID(std::nullopt);
      owner_.dropPreview();
      tearing_ = false;
    }
  }

  bool mayTear(QPointF pointer) const {
    // The model can change while the nested loop runs, so nothing is cached: if the tab closes or
    // only one is left, the next move ends the tear.
    if (!model_.liquidTabsEnabled() || !model_.onDetach() || model_.tabs().size() < 2) return false;
    bool listed = std::any_of(model_.tabs().begin(), model_.tabs().end(), [&](const TabInfo& t) { return t.id == tabID_; });
    return listed && !zone_.contains(pointer);
  }

  void release(const QMouseEvent& event) {
    Outcome outcome;
    if (cancelling_) {
      finish(std::move(outcome));
    } else if (tearing_) {
      // Called before finish(), so the tearing tab and the preview are still set while the
      // callback runs.
      if (auto detach = model_.onDetach()) detach(tabID_, ScreenCoordinates::current().toBottomLeft(event.globalPosition()));
      finish(std::move(outcome));
    } else {
      // A drag that is inside the zone when released ends here too, and counts as a click.
      outcome.kind = Outcome::Kind::click;
      outcome.release = copyOf(event);
      finish(std::move(outcome));
    }
  }

  void finish(Outcome outcome) {
    // The first outcome wins. Hiding the preview or closing the window from the detach callback
    // sends events through the filter again, and those may call finish() once more before the loop
    // has returned.
    if (done_) return;
    done_ = true;
    outcome_ = std::move(outcome);
    model_.setTearingTabID(std::nullopt);
    owner_.dropPreview();
    loop_.quit();
  }

  TabTearOff& owner_;
  std::string tabID_;
  NativeTabBarModel& model_;
  QPointer<QWidget> view_;
  QWidget* window_;
  bool editingText_;
  QPointF pressPoint_;
  QRectF zone_;
  QEventLoop loop_;
  std::vector<std::shared_ptr<QMouseEvent>> moves_;
  bool dragging_ = false;
  bool tearing_ = false;
  bool cancelling_ = false;
  bool done_ = false;
  Outcome outcome_;
};

TabTearOff::~TabTearOff() = default;

TabTearOff::Outcome TabTearOff::track(const QMouseEvent& press, const std::string& tabID, NativeTabBarModel& model,
                                      QWidget& view, bool editingText) {
  // Without a shown window there is nothing to track; a second press while
  // a gesture runs is part of it.
  if (view.window()->windowHandle() == nullptr || !view.isVisible() || tracking_) return {};
  tracking_ = true;
  Tracker tracker(*this, press, tabID, model, view, editingText);
  Outcome outcome = tracker.run();
  tracking_ = false;
  return outcome;
}

void TabTearOff::showPreview(NativeTabBarModel& model, const std::string& tabID) {
  std::optional<QImage> snapshot;
  auto active = model.activeTab();
  // dragPreview takes no tab id, so its image is used only when the torn tab is the active one.
  // Other tabs, and images that cannot be converted, get the label panel.
  if (active && active->id == tabID && model.dragPreview()) {
    if (auto image = model.dragPreview()(); image) {
      QImage converted = imageOf(*image);
      if (!converted.isNull() && TearOffPreview::snapshotSize(converted.size())) snapshot = converted;
    }
  }
  const TabInfo* tab = nullptr;
  for (const auto& t : model.tabs()) {
    if (t.id == tabID) {
      tab = &t;
      break;
    }
  }
  auto label = tearOffLabel(tab);
  preview_ = std::make_unique<TearOffPreview>(snapshot, label ? QString::fromStdString(*label)
                                                              : QCoreApplication::translate("TabTearOff", "New Tab"));
}

void TabTearOff::dropPreview() {
  // Does nothing without a preview, which lets finish() call it after a plain click.
  if (preview_) preview_->hide();
  preview_.reset();
}

}  // namespace halcyte
