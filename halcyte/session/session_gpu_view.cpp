#include "halcyte/session/session_gpu_view.h"

#include <QImage>

#include "halcyte/session/host_gpu_frame_view.h"
#include "halcyte/session/precision_scroll_vm_view.h"

namespace halcyte::session_gpu_view {

namespace {
HostGPUFrameView* frameView(const PrecisionScrollVMView* vmView) { return vmView ? vmView->gpuFrameView.data() : nullptr; }
}  // namespace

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
  out.bytesPerRow = std::size_t(converted.bytesPerLine());
  const auto* bits = converted.constBits();
  out.pixels.assign(bits, bits + converted.sizeInBytes());
  return out;
}

}  // namespace halcyte::session_gpu_view
