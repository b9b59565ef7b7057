#pragma once

// The decisions of the GPU frame view, without Qt: the resize hand-off that
// holds a mostly black frame until content arrives (at most 1.2 s), the
// request scheduler that asks the guest for the view's size (one request at
// a time, coalesced over 1/30 s, given up after 1.0 s), the geometry that
// fits and crops the frame, pointer mapping, the cursor image, the tab-drag
// preview, diagnostic traces and snapshots.
//
// Coordinates are view points with the origin at the bottom left and y
// upwards; the widget converts at its boundary (toTopLeftDevice and
// session_view::fromTopLeft). Frame rows are top first. Timers run on the
// given MainExecutor and time is its clock, so tests drive everything on the
// fake clock. Main sequence only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "Platform/core/main_executor.h"
#include "Platform/core/result.h"
#include "Platform/core/uuid.h"
#include "SandboxEngine/gpu/gpu_error.h"
#include "SandboxEngine/gpu/gpu_frame.h"
#include "SandboxEngine/gpu/host_graphics_session.h"
#include "halcyte/session/session_view_logic.h"

namespace halcyte {

struct ViewRect {
  double x = 0, y = 0, width = 0, height = 0;  // lower-left corner, y upwards
  double minX() const { return x; }
  double minY() const { return y; }
  double maxX() const { return x + width; }
  double maxY() const { return y + height; }
  double midX() const { return x + width / 2; }
  double midY() const { return y + height / 2; }
  bool isEmpty() const { return !(width > 0) || !(height > 0); }
  ViewRect intersected(const ViewRect& other) const;
  bool operator==(const ViewRect&) const = default;
};

// A frame's pixels as the view sees them: its shape and its rows (top first,
// B, G, R, A). `owner` keeps the memory alive; `bytes` is empty when the
// pixels cannot be read.
struct DisplaySurface {
  std::uint32_t width = 0, height = 0, bytesPerRow = 0, pixelFormat = 0, planeCount = 0;
  std::uint64_t allocationSize = 0;
  std::span<const std::uint8_t> bytes;
  std::shared_ptr<const void> owner;

  static DisplaySurface of(std::shared_ptr<const GPUFrame> frame);
  std::pair<int, int> size() const { return {static_cast<int>(width), static_cast<int>(height)}; }
};

// An RGBA image, rows top first.
struct RGBAImage {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
};

// The pointer image over the view: hidden, or an image with its size and hot
// spot in points (guest pixels / max(guestDisplayScale, 1)).
struct GuestCursorImage {
  bool hidden = false;
  RGBAImage image;
  double pointWidth = 0, pointHeight = 0, hotX = 0, hotY = 0;
  double devicePixelRatio = 1;
};

// One draw, in device pixels from the top left of the drawable (what the
// widget hands to OpenGL after toBottomLeft()).
struct DeviceRect {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const DeviceRect&) const = default;
};
struct DrawPlan {
  bool drawsFrame = false;  // false: clear only (no frame)
  bool skip = false;        // nothing of the frame is visible: keep the previous picture
  DeviceRect viewport;
  DeviceRect scissor;
  float sampleLimits[4] = {0, 0, 1, 1};  // min u, min v, max u, max v (v from the top row)
};

// A rectangle from top-left device pixels to OpenGL's bottom-left window coordinates.
DeviceRect toBottomLeft(const DeviceRect& rect, double drawableHeight);

class GPUFrameViewLogic {
 public:
  static constexpr MainExecutor::Duration holdTime = std::chrono::milliseconds(1200);
  static constexpr MainExecutor::Duration requestDelay = std::chrono::nanoseconds(1'000'000'000 / 30);
  static constexpr MainExecutor::Duration progressTime = std::chrono::milliseconds(1000);
  static constexpr double handoffSeconds = 0.75;
  static constexpr int maximumSnapshots = 8;

  struct SnapshotJob {
    std::vector<std::uint8_t> bytes;  // bytesPerRow x height, B, G, R, X
    int width = 0, height = 0, bytesPerRow = 0;
    std::string path;
  };

  struct Hooks {
    // Takes the surface as the texture to draw; false when it cannot.
    std::function<bool(const DisplaySurface&)> importTexture;
    std::function<void()> requestRedraw;
    std::function<void()> cursorChanged;
    std::function<bool()> traceEnabled;                       // the user default vm.traceGPUFrames
    std::function<void(const std::string&)> printLine;        // standard output
    std::function<int()> windowNumber;                        // -1 without a window
    std::function<void(SnapshotJob)> writeSnapshot;           // on a worker, errors ignored
    std::function<std::optional<std::string>()> snapshotDirectory;  // HALCYTE_GPU_SNAPSHOT_DIR when a directory
  };

  GPUFrameViewLogic(MainExecutor& executor, Hooks hooks);
  ~GPUFrameViewLogic();
  GPUFrameViewLogic(const GPUFrameViewLogic&) = delete;
  GPUFrameViewLogic& operator=(const GPUFrameViewLogic&) = delete;

  // Hand-off and import. Fails with "Invalid GPU display surface" (nothing
  // changes) or "Cannot import GPU display surface" (the previous frame stays).
  Result<void, GPUError> present(const DisplaySurface& surface);
  void presentCursor(const std::optional<HostGPUCursor>& cursor);
  void discardFrame();

  // x and y in 0...1, y from the guest's top.
  std::pair<double, double> normalizedGuestPoint(ViewPoint point) const;
  std::optional<RGBAImage> tabDragPreview() const;

  UUID beginSharedDesktopResize();
  void endSharedDesktopResize(const UUID& operation);
  void prepareForSharedDesktopResize();

  // The view's own events.
  void setFrameSize(ViewSize bounds);
  void setVisibleRect(ViewRect visible) { visible_ = visible; }
  void drawableSizeWillChange(double width, double height);
  DrawPlan draw(double drawableWidth, double drawableHeight);
  void framePresented() { ++presentedFrameCount_; }

  // Set by the owner.
  void setGuestDisplayScale(double scale) { guestDisplayScale_ = scale; }
  void setLimitsStartupScale(bool limits) { limitsStartupScale_ = limits; }
  void setDisplayHeightAlignment(int alignment) { displayHeightAlignment_ = alignment; }
  void setHiddenTopRows(int rows) { hiddenTopRows_ = rows; }
  int hiddenTopRows() const { return hiddenTopRows_; }
  void setDisplaySizeChanged(std::function<void(int width, int height)> callback);

  bool isHoldingResizeFrame() const { return clearedResizeSurface_.has_value(); }
  std::optional<std::pair<int, int>> currentFrameSize() const;
  std::optional<std::pair<int, int>> activeScanoutSize() const { return activeScanoutSize_; }
  const DisplaySurface* texture() const { return texture_ ? &*texture_ : nullptr; }
  std::int64_t presentedFrameCount() const { return presentedFrameCount_; }
  std::int64_t nativeCursorImageCount() const { return nativeCursorImageCount_; }
  const GuestCursorImage& guestCursor() const { return guestCursor_; }
  double guestDisplayScale() const { return guestDisplayScale_; }
  bool limitsStartupScale() const { return limitsStartupScale_; }
  ViewSize bounds() const { return bounds_; }

  // Mostly black: at most 10 % of the region non-dark (in 16-pixel groups),
  // or, with `allowBlackCore`, a nearly dark core under at most 30 %. False
  // when the pixels cannot be read.
  static bool isMostlyBlackResize(const DisplaySurface& surface, int excludingTopRows,
                                  std::optional<int> regionWidth, std::optional<int> regionHeight,
                                  bool allowBlackCore);

  // The geometry of a frame of `width` x `height` guest pixels in the view.
  struct Geometry {
    int crop = 0;
    ViewRect viewport;
    ViewRect content;
  };
  Geometry geometry(int width, int height) const;

 private:
  double uptime() const;
  bool tracing() const;
  void print(const std::string& line) const;
  int window() const;
  void computeDisplaySize(ViewSize bounds);
  void scheduleRequest();
  void sendRequest();
  void progressExpired(std::uint64_t sequence);
  void finishDisplayResize();
  void holdTimerFired();
  void traceFrame(const DisplaySurface& surface, bool eligible);
  void traceDraw(double drawableWidth, double drawableHeight);

  MainExecutor& executor_;
  Hooks hooks_;
  std::shared_ptr<GPUFrameViewLogic*> alive_;  // timers check it

  std::optional<DisplaySurface> texture_;
  std::optional<std::pair<int, int>> activeScanoutSize_;
  GuestCursorImage guestCursor_;
  std::int64_t nativeCursorImageCount_ = 0;
  std::string lastDrawTrace_;
  std::uint64_t importedFrameGeneration_ = 0;
  int diagnosticSnapshotCount_ = 0;
  double guestDisplayScale_ = 1.0;
  bool limitsStartupScale_ = false;
  int displayHeightAlignment_ = 1;
  int hiddenTopRows_ = 0;
  std::function<void(int, int)> displaySizeChanged_;
  ScopedTimer resizeTask_;
  ScopedTimer clearedResizeTask_;
  bool acceptingClearedResize_ = false;
  std::optional<DisplaySurface> clearedResizeSurface_;
  std::optional<std::pair<int, int>> pendingDisplaySize_;
  std::optional<std::pair<int, int>> lastDisplaySize_;
  std::optional<std::pair<int, int>> awaitingDisplaySize_;
  std::optional<std::pair<int, int>> lastRequestedDisplaySize_;
  ScopedTimer resizeProgressTask_;
  bool resizeProgressExpired_ = false;
  std::uint64_t resizeRequestSequence_ = 0;
  double resizeHandoffUntil_ = 0;
  std::set<UUID> sharedDesktopResizeOperations_;
  std::int64_t presentedFrameCount_ = 0;

  ViewSize bounds_;
  ViewRect visible_;
};

}  // namespace halcyte
