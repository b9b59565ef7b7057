/*
 * Puts a GPU frame view inside a host widget, feeds it frames and cursors from a graphics session,
 * and answers questions about it through the VM view that carries it. Frames and cursors hop
 * through the executor before they touch the view, while wanted display sizes go straight back to
 * the session. attachToSession stores the view in the VM view; the functions after it look it up
 * there on each call and return a neutral value, such as 0 or nullopt, when there is none.
 */
#include "halcyte/session/session_gpu_view.h"

#include <QEvent>
#include <QImage>

#include "Platform/core/log.h"
#include "halcyte/session/host_gpu_frame_view.h"
#include "halcyte/session/precision_scroll_vm_view.h"

namespace halcyte::session_gpu_view {

namespace {

HostGPUFrameView* frameView(const PrecisionScrollVMView* vmView) { return vmView ? vmView->gpuFrameView.data() : nullptr; }

// Keeps the frame view (its parent) covering the widget it watches.
class FollowsHostSize final : public QObject {
 public:
  // As a child of the view this object is deleted along with it, and Qt drops a destroyed filter
  // from the host, so neither needs to be undone by hand.
  FollowsHostSize(QWidget& host, HostGPUFrameView& view) : QObject(&view), view_(view) { host.installEventFilter(this); }
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Resize) view_.setGeometry(static_cast<QWidget*>(watched)->rect());
    return false;
  }

 private:
  HostGPUFrameView& view_;
};

}  // namespace

Result<HostGPUFrameView*, GPUError> attach(QWidget& host, const std::shared_ptr<HostGraphicsSession>& graphics,
                                           MainExecutor& executor, const UserDefaults& defaults,
                                           FrameViewOptions options) {
  auto created = HostGPUFrameView::create(executor, &host, defaults);
  if (!created) return fail(created.error());
  HostGPUFrameView* view = created->release();  // owned by the host from here
  // The filter below reacts only to later resizes, so the present size has to be set once here.
  view->setGeometry(host.rect());
  new FollowsHostSize(host, *view);
  view->setGuestDisplayScale(options.guestDisplayScale);
  view->setLimitsStartupScale(options.limitsStartupScale);
  view->setHiddenTopRows(options.hiddenTopRows);
  std::weak_ptr<HostGraphicsSession> weakSession = graphics;
  view->setDisplaySizeChanged([weakSession](int width, int height) {
    if (auto session = weakSession.lock()) session->resizeDisplay(width, height);
  });

  // The observers run on the device's queue; the view is reached on the main sequence only.
  QPointer<HostGPUFrameView> weakView = view;
  // The observers keep just this address, so the executor must outlive them.
  MainExecutor* main = &executor;
  graphics->observeCursor([main, weakView](std::optional<HostGPUCursor> cursor) {
    // The view is tested inside the posted task, not in the observer, because it can be destroyed
    // between the posting and the running.
    main->post([weakView, cursor = std::move(cursor)] {
      if (weakView) weakView->presentCursor(cursor);
    });
  });
  // Shared so that each posted task copies a pointer and not the callable. Tasks still queued when
  // the view goes call it all the same, since it runs before the view is checked.
  auto seen = std::make_shared<const std::function<void(const std::shared_ptr<const GPUFrame>&)>>(
      std::move(options.frameSeen));
  graphics->observeFrames([main, weakView, seen](std::shared_ptr<const GPUFrame> frame) {
    main->post([weakView, seen, frame = std::move(frame)] {
      if (*seen) (*seen)(frame);
      if (!weakView) return;
      if (frame) {
        (void)weakView->present(frame);  // a frame that cannot be shown keeps the one before
      } else {
        weakView->discardFrame();
      }
    });
  });
  // The lambda captures the session alone: by the time `destroyed` is emitted, the frame view's
  // own part of the object has already been torn down.
  QObject::connect(view, &QObject::destroyed, [weakSession] {
    if (auto session = weakSession.lock()) {
      session->observeFrames([](std::shared_ptr<const GPUFrame>) {});
      session->observeCursor([](std::optional<HostGPUCursor>) {});
    }
  });
  return view;
}

void attachToSession(PrecisionScrollVMView& vmView, const std::shared_ptr<HostGraphicsSession>& graphics,
                     MainExecutor& executor, const UserDefaults& defaults, double scale, int hiddenTopRows) {
  FrameViewOptions options;
  options.guestDisplayScale = scale;
  options.limitsStartupScale = true;
  options.hiddenTopRows = hiddenTopRows;
  auto attached = attach(vmView, graphics, executor, defaults, std::move(options));
  if (!attached) {
    logLine("Session", "no GPU frame view (" + attached.error().description() + "); the window shows the VM display");
    return;
  }
  vmView.gpuFrameView = *attached;
}

std::int64_t presentedFrameCount(const PrecisionScrollVMView* vmView) {
  auto* view = frameView(vmView);
  return view ? view->presentedFrameCount() : 0;
}

std::optional<UUID> beginSharedDesktopResize(PrecisionScrollVMView* vmView) {
  auto* view = frameView(vmView);
  if (!view) return std::nullopt;
  return view->beginSharedDesktopResize();
}

void endSharedDesktopResize(PrecisionScrollVMView* vmView, const UUID& token) {
  auto* view = frameView(vmView);
  if (view) view->endSharedDesktopResize(token);
}

std::optional<std::pair<QSizeF, double>> geometry(const PrecisionScrollVMView* vmView) {
  auto* view = frameView(vmView);
  if (!view) return std::nullopt;
  return std::pair{QSizeF(view->size()), view->logic().guestDisplayScale()};
}

void wireSharedOutput(PrecisionScrollVMView* vmView, int alignment, std::function<void(std::int64_t, std::int64_t)> resize) {
  auto* view = frameView(vmView);
  if (!view) return;
  view->setDisplayHeightAlignment(alignment);
  view->setDisplaySizeChanged([resize = std::move(resize)](int width, int height) {
    if (resize) resize(width, height);
  });
}

std::optional<std::pair<double, double>> normalizedGuestPoint(const PrecisionScrollVMView* vmView, QPointF position) {
  auto* view = frameView(vmView);
  if (!view) return std::nullopt;
  // mapFrom needs `vmView` to be an ancestor of the frame view, which holds because
  // attachToSession passes it as the host.
  return view->normalizedGuestPoint(view->mapFrom(vmView, position));
}

std::string activeScanoutText(const PrecisionScrollVMView* vmView) {
  auto* view = frameView(vmView);
  auto size = view ? view->activeScanoutSize() : std::nullopt;
  return size ? std::to_string(size->first) + "x" + std::to_string(size->second) : "none";
}

bool isHoldingResizeFrame(const PrecisionScrollVMView* vmView) {
  auto* view = frameView(vmView);
  return view && view->isHoldingResizeFrame();
}

int hiddenTopRows(const PrecisionScrollVMView* vmView) {
  auto* view = frameView(vmView);
  return view ? view->hiddenTopRows() : 0;
}

std::optional<BGRAImage> tabDragPreview(const PrecisionScrollVMView* vmView) {
  auto* view = frameView(vmView);
  if (!view) return std::nullopt;
  auto image = view->tabDragPreview();
  if (!image || image->isNull()) return std::nullopt;
  // Qt's RGB32 is blue, green, red, alpha in memory on this little-endian host.
  QImage converted = image->convertToFormat(QImage::Format_RGB32);
  BGRAImage out;
  out.width = converted.width();
  out.height = converted.height();
  // The row length is taken from the image, so that readers step through the copied bytes
  // correctly. At 4 bytes a pixel, a 100 x 50 image has rows of 400 bytes and 20000 bytes in all.
  // The copy is needed because `converted` ends with this function.
  out.bytesPerRow = std::size_t(converted.bytesPerLine());
  const auto* bits = converted.constBits();
  out.pixels.assign(bits, bits + converted.sizeInBytes());
  return out;
}

}  // namespace halcyte::session_gpu_view
