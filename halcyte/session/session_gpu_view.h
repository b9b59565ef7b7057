#pragma once

// What the session window uses of the GPU frame view its VM view carries,
// for the sources that do not see Qt's OpenGL headers: attaching the view to
// a graphics session, the presented-frame count, the shared-desktop frame
// hold, the view's geometry and the wiring a window of a shared VM gets.
// Every function but the attaching ones takes the VM view as it may be
// (none, or without a GPU view). Main sequence only.

#include <QPointF>
#include <QPointer>
#include <QSizeF>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "Platform/core/result.h"
#include "Platform/core/uuid.h"
#include "SandboxEngine/gpu/gpu_error.h"
#include "SandboxEngine/gpu/gpu_frame.h"
#include "halcyte/chrome/bgra_image.h"

class QWidget;

namespace halcyte {

class HostGPUFrameView;
class HostGraphicsSession;
class MainExecutor;
class PrecisionScrollVMView;
class UserDefaults;

namespace session_gpu_view {

struct FrameViewOptions {
  double guestDisplayScale = 1;
  bool limitsStartupScale = false;
  int hiddenTopRows = 0;
  // Sees each frame (none: the output went away) on the main sequence
  // before the view is given it.
  std::function<void(const std::shared_ptr<const GPUFrame>&)> frameSeen;
};

// Creates the frame view inside `host` with its bounds and keeps it the
// host's size; each display size the view asks for goes to `graphics`'s
// resizeDisplay, and the session's cursor and frames reach the view on the
// main sequence. The session is held weakly and the view through a guarded
// pointer, so either may go first; when the view goes, the session's
// observers are replaced by ones that do nothing. Fails as
// HostGPUFrameView::create does, with nothing created or observed.
Result<HostGPUFrameView*, GPUError> attach(QWidget& host, const std::shared_ptr<HostGraphicsSession>& graphics,
                                           MainExecutor& executor, const UserDefaults& defaults,
                                           FrameViewOptions options);

// The session window's frame view: attached over `vmView` with the guest
// display's scale, the startup-scale limit and the rows the native chrome
// hides, and stored as its `gpuFrameView`. Without OpenGL (or when the
// shaders do not build) the VM view stays as it is and a line is logged.
void attachToSession(PrecisionScrollVMView& vmView, const std::shared_ptr<HostGraphicsSession>& graphics,
                     MainExecutor& executor, const UserDefaults& defaults, double scale, int hiddenTopRows);

std::int64_t presentedFrameCount(const PrecisionScrollVMView* vmView);
std::optional<UUID> beginSharedDesktopResize(PrecisionScrollVMView* vmView);
void endSharedDesktopResize(PrecisionScrollVMView* vmView, const UUID& token);
// The view's bounds in points and its guest pixels per point.
std::optional<std::pair<QSizeF, double>> geometry(const PrecisionScrollVMView* vmView);
// Heights rounded to `alignment`; each wanted display size goes to `resize`.
void wireSharedOutput(PrecisionScrollVMView* vmView, int alignment, std::function<void(std::int64_t, std::int64_t)> resize);
// A position in the VM view (origin top left) as 0...1 guest coordinates from
// the guest display's top left, through the frame view; none without one.
std::optional<std::pair<double, double>> normalizedGuestPoint(const PrecisionScrollVMView* vmView, QPointF position);
// What the pointer diagnostic reports of the frame view: the active
// scanout's size ("1920x1080", "none" without one or without a frame view),
// whether it holds a frame through a resize, and the rows it hides (0).
std::string activeScanoutText(const PrecisionScrollVMView* vmView);
bool isHoldingResizeFrame(const PrecisionScrollVMView* vmView);
int hiddenTopRows(const PrecisionScrollVMView* vmView);
// The current guest frame for a tab's drag preview.
std::optional<BGRAImage> tabDragPreview(const PrecisionScrollVMView* vmView);

}  // namespace session_gpu_view
}  // namespace halcyte
