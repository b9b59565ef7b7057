#pragma once

// What the session window uses of the GPU frame view its VM view carries,
// for the sources that do not see Qt's OpenGL headers: the presented-frame
// count, the shared-desktop frame hold, the view's geometry and the wiring a
// window of a shared VM gets. Every function takes the VM view as it may be
// (none, or without a GPU view). Main sequence only.

#include <QPointer>
#include <QSizeF>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include "Platform/core/uuid.h"
#include "halcyte/chrome/bgra_image.h"

namespace halcyte {

class PrecisionScrollVMView;

namespace session_gpu_view {

std::int64_t presentedFrameCount(const PrecisionScrollVMView* vmView);
std::optional<UUID> beginSharedDesktopResize(PrecisionScrollVMView* vmView);
void endSharedDesktopResize(PrecisionScrollVMView* vmView, const UUID& token);
// The view's bounds in points and its guest pixels per point.
std::optional<std::pair<QSizeF, double>> geometry(const PrecisionScrollVMView* vmView);
// Heights rounded to `alignment`; each wanted display size goes to `resize`.
void wireSharedOutput(PrecisionScrollVMView* vmView, int alignment, std::function<void(std::int64_t, std::int64_t)> resize);
// The current guest frame for a tab's drag preview.
std::optional<BGRAImage> tabDragPreview(const PrecisionScrollVMView* vmView);

}  // namespace session_gpu_view
}  // namespace halcyte
