/*
 * Decides which GPU display surface a view shows, which display size it asks the guest for, and
 * where the frame and pointer land in the view. A surface enters through present, which checks it,
 * may hold it back when it looks mostly black around a resize, and otherwise makes it the texture
 * that draw and tabDragPreview use. Bounds changes leave one pending size, which passes through a
 * short delay and is then awaited until a matching frame arrives or a progress timer runs out. The
 * two paths meet in shared state: a held surface blocks new requests, and both importing a frame
 * and ending a wait try to schedule the next one. Geometry is in points with y growing upward,
 * while surfaces and draw plans count from the top.
 */
#include "halcyte/session/gpu_frame_view_logic.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace halcyte {

namespace {

constexpr const char* invalidSurfaceText = "Invalid GPU display surface";
constexpr const char* cannotImportText = "Cannot import GPU display surface";

std::string sizeText(int width, int height) { return std::to_string(width) + "x" + std::to_string(height); }
std::string sizeText(const std::pair<int, int>& size) { return sizeText(size.first, size.second); }
std::string optionalText(const std::optional<std::pair<int, int>>& size) {
  return size ? "(" + std::to_string(size->first) + ", " + std::to_string(size->second) + ")" : "nil";
}
std::string rectText(const ViewRect& r) {
  std::ostringstream text;
  text << "(" << r.x << ", " << r.y << ", " << r.width << ", " << r.height << ")";
  return text.str();
}
std::string boolText(bool value) { return value ? "true" : "false"; }

// The product is widened to 64 bits before it is compared. Both sides may reach 8192 but not
// together: 8192 x 4096 is exactly 33554432 and passes, 8192 x 8192 does not. The bytes are not
// checked here, so a surface whose pixels cannot be read may still be presented; code that looks
// at pixels asks readable first.
bool isValid(const DisplaySurface& s) {
  return s.width >= 1 && s.width <= 8192 && s.height >= 1 && s.height <= 8192 &&
         std::uint64_t{s.width} * s.height <= 33554432 && s.pixelFormat == GPUFrame::pixelFormatBGRA &&
         s.bytesPerRow >= std::uint64_t{s.width} * 4 && s.allocationSize <= GPUFrame::maximumAllocation &&
         s.planeCount == 0;
}

// The pixel at row y, column x (three colour bytes), when the rows are readable.
const std::uint8_t* pixel(const DisplaySurface& s, std::uint32_t x, std::uint32_t y) {
  return s.bytes.data() + std::size_t{y} * s.bytesPerRow + std::size_t{x} * 4;
}
bool readable(const DisplaySurface& s) {
  return !s.bytes.empty() && s.bytes.size() >= std::uint64_t{s.bytesPerRow} * s.height;
}
bool isDark(const std::uint8_t* p) { return p[0] == 0 && p[1] == 0 && p[2] == 0; }

// True when any of the 16 pixels from `p` is not dark, read two pixels at a
// time with the alpha bytes masked off; the first lit pair ends the look.
static_assert(std::endian::native == std::endian::little, "pixels are read as little-endian words");
// The caller must have 64 readable bytes at `p`.
bool isGroupLit(const std::uint8_t* p) {
  for (int i = 0; i < 8; ++i) {
    std::uint64_t pair;
    // Copying into a word puts no alignment demand on the row's address.
    std::memcpy(&pair, p + 8 * i, sizeof pair);
    if ((pair & 0x00FFFFFF00FFFFFFull) != 0) return true;
  }
  return false;
}

}  // namespace

// Rectangles that only touch count as disjoint: spans 0..10 and 10..20 give x1 == x0 and so a
// default rectangle, never one with negative sides.
ViewRect ViewRect::intersected(const ViewRect& other) const {
  const double x0 = std::max(minX(), other.minX()), y0 = std::max(minY(), other.minY());
  const double x1 = std::min(maxX(), other.maxX()), y1 = std::min(maxY(), other.maxY());
  if (x1 <= x0 || y1 <= y0) return ViewRect{};
  return ViewRect{x0, y0, x1 - x0, y1 - y0};
}

DisplaySurface DisplaySurface::of(std::shared_ptr<const GPUFrame> frame) {
  DisplaySurface s;
  if (!frame) return s;
  s.width = frame->width();
  s.height = frame->height();
  s.bytesPerRow = frame->bytesPerRow();
  s.pixelFormat = frame->pixelFormat();
  s.planeCount = frame->planeCount();
  s.allocationSize = frame->allocationSize();
  s.bytes = frame->bytes();
  // Moved last because the lines above still read through `frame`. The surface holds the frame
  // from here on, so its pixels stay with it for as long as the surface is kept as texture or held
  // frame.
  s.owner = std::move(frame);
  return s;
}

// Flips between top-left and bottom-left origins; applying it twice gives the rectangle back. In a
// drawable 600 high, y 100 with height 200 becomes 600 - 100 - 200 = 300.
DeviceRect toBottomLeft(const DeviceRect& rect, double drawableHeight) {
  return DeviceRect{rect.x, drawableHeight - rect.y - rect.height, rect.width, rect.height};
}

// `alive_` is the token that timer callbacks hold weakly. When this object is destroyed the token
// goes with it, and a callback that runs later finds nothing to lock. The token stores `this`, so
// the object must stay at one address.
GPUFrameViewLogic::GPUFrameViewLogic(MainExecutor& executor, Hooks hooks)
    : executor_(executor), hooks_(std::move(hooks)), alive_(std::make_shared<GPUFrameViewLogic*>(this)) {}

GPUFrameViewLogic::~GPUFrameViewLogic() = default;

double GPUFrameViewLogic::uptime() const {
  return std::chrono::duration<double>(executor_.now().time_since_epoch()).count();
}
bool GPUFrameViewLogic::tracing() const { return hooks_.traceEnabled && hooks_.traceEnabled(); }
void GPUFrameViewLogic::print(const std::string& line) const {
  if (hooks_.printLine) hooks_.printLine(line);
  else std::printf("%s\n", line.c_str());
}
int GPUFrameViewLogic::window() const { return hooks_.windowNumber ? hooks_.windowNumber() : -1; }

std::optional<std::pair<int, int>> GPUFrameViewLogic::currentFrameSize() const {
  if (!texture_) return std::nullopt;
  return texture_->size();
}

// Returns success both when the surface is imported and when it is only held, so success does not
// mean that the texture changed. On failure the preceding texture stays in use.
Result<void, GPUError> GPUFrameViewLogic::present(const DisplaySurface& surface) {
  if (!isValid(surface)) return fail(GPUError::display(invalidSurfaceText));
  const int W = static_cast<int>(surface.width), H = static_cast<int>(surface.height);
  // Set before the hold decision, so pointer positions are mapped against the newest surface size
  // even while an older frame is still drawn.
  activeScanoutSize_ = std::make_pair(W, H);
  const bool sizeChanged = lastRequestedDisplaySize_ && *lastRequestedDisplaySize_ != std::make_pair(W, H);
  bool eligible = false;
  // Only frames near a resize may be held, and only if there is a preceding frame to keep showing.
  // Away from a resize a black frame is taken as real content and shown at once.
  if (texture_) {
    eligible = !sharedDesktopResizeOperations_.empty() || clearedResizeTask_.active() ||
               texture_->size() != std::make_pair(W, H) || sizeChanged || uptime() < resizeHandoffUntil_;
  }
  const auto [Wt, Ht] = texture_ ? texture_->size() : std::make_pair(W, H);
  // Sizes of the overlap between old and new frame, without the hidden rows. With a 1000 x 800
  // texture and a 1200 x 900 surface the overlap is 800000 pixels; four times that exceeds
  // 1080000, so the frame counts as grown. An overlap below a quarter of the new area is too small
  // to judge by.
  const int h = std::max(hiddenTopRows_, 0);
  const std::int64_t Wo = std::min(W, Wt), Ho = std::max(std::min(H, Ht) - h, 0);
  const bool grown = (Ht < H || Wt < W) && Wo * Ho > 0 && 4 * Wo * Ho >= std::int64_t{std::max(H - h, 0)} * W;

  // The first test looks at the whole surface and accepts a black centre with lit edges. The
  // second looks only at the area the old frame covered, so lit pixels in the newly added area
  // cannot hide that the old area went black.
  if (!acceptingClearedResize_ && eligible &&
      (isMostlyBlackResize(surface, hiddenTopRows_, std::nullopt, std::nullopt, true) ||
       (grown && isMostlyBlackResize(surface, hiddenTopRows_, static_cast<int>(Wo), std::min(H, Ht), false)))) {
    if (tracing()) {
      std::ostringstream line;
      line << "[GPU handoff] window=" << window() << " hold t=" << uptime() << " size=" << sizeText(W, H);
      print(line.str());
    }
    clearedResizeSurface_ = surface;
    // A newer black frame replaces the held one but does not restart the timer, so a steady stream
    // of black frames cannot extend the hold past `holdTime` from the first.
    if (!clearedResizeTask_.active()) {
      std::weak_ptr<GPUFrameViewLogic*> alive = alive_;
      clearedResizeTask_ = ScopedTimer(executor_, executor_.startTimer(holdTime, [alive] {
        if (auto self = alive.lock()) (*self)->holdTimerFired();
      }));
    }
    return {};
  }

  // The hold must end before the code below runs, because scheduleRequest does nothing while this
  // timer is active.
  clearedResizeTask_ = ScopedTimer();
  clearedResizeSurface_.reset();
  if (!hooks_.importTexture || !hooks_.importTexture(surface)) {
    if (resizeProgressExpired_) finishDisplayResize();
    else scheduleRequest();
    print("[GPU] Cannot import display surface " + sizeText(W, H) + "; retained preceding frame");
    return fail(GPUError::display(cannotImportText));
  }
  texture_ = surface;
  // The startup limit is dropped once a frame fits the view. Width may be up to 8 pixels off
  // because requested widths are rounded down to a multiple of 8: a view 1003 pixels wide asks for
  // 1000.
  if (limitsStartupScale_) {
    const double s = std::max(guestDisplayScale_, 1.0);
    const double limit = guestDisplayScale_ > 1 ? guestDisplayScale_ : 1.0;
    if (std::abs(W - s * bounds_.width) < 8 && std::abs(H - s * bounds_.height) < limit) limitsStartupScale_ = false;
  }
  ++importedFrameGeneration_;
  // Once the requested size has arrived, later frames are no longer eligible for holding on
  // account of that request.
  if (lastRequestedDisplaySize_ == std::make_pair(W, H)) lastRequestedDisplaySize_.reset();
  if (resizeProgressExpired_ || awaitingDisplaySize_ == std::make_pair(W, H)) finishDisplayResize();
  else scheduleRequest();
  if (tracing()) traceFrame(surface, eligible);
  if (hooks_.requestRedraw) hooks_.requestRedraw();
  return {};
}

void GPUFrameViewLogic::holdTimerFired() {
  clearedResizeTask_ = ScopedTimer();  // this timer has fired
  if (!clearedResizeSurface_) return;
  // A copy is needed: present resets `clearedResizeSurface_` before it imports, which would
  // destroy the object behind a reference to it.
  const DisplaySurface held = *clearedResizeSurface_;
  if (tracing()) {
    std::ostringstream line;
    line << "[GPU handoff] window=" << window() << " expire t=" << uptime() << " size=" << sizeText(held.size());
    print(line.str());
  }
  // Makes present skip the hold test; otherwise the same black frame could be held again and never
  // be shown.
  acceptingClearedResize_ = true;
  (void)present(held);
  acceptingClearedResize_ = false;
}

// Unreadable or empty regions count as not black. For 1600 x 1000 pixels, up to 160000 lit pixels
// pass outright and more than 480000 fail. Between the two, `allowBlackCore` decides: the middle
// half in each direction, 800 x 500, may then have at most 40000 lit.
bool GPUFrameViewLogic::isMostlyBlackResize(const DisplaySurface& s, int excludingTopRows,
                                            std::optional<int> regionWidth, std::optional<int> regionHeight,
                                            bool allowBlackCore) {
  if (!readable(s)) return false;
  const std::int64_t Wr = std::min<std::int64_t>(s.width, regionWidth.value_or(static_cast<int>(s.width)));
  const std::int64_t Hr = std::min<std::int64_t>(s.height, regionHeight.value_or(static_cast<int>(s.height)));
  const std::int64_t r0 = excludingTopRows <= 0 ? 0 : excludingTopRows;
  if (Hr < 1 || Wr < 1 || r0 >= Hr) return false;
  const std::int64_t rows = Hr - r0;
  const std::int64_t area = Wr * rows;
  const std::int64_t limit = 3 * area / 10;
  const std::int64_t grouped = Wr - Wr % 16;
  const std::int64_t coreX0 = Wr / 4, coreX1 = 3 * Wr / 4;
  const std::int64_t coreY0 = r0 + rows / 4, coreY1 = r0 + 3 * rows / 4;
  std::int64_t count = 0, coreCount = 0;
  for (std::int64_t y = r0; y < Hr; ++y) {
    const bool coreRow = y >= coreY0 && y < coreY1;
    const std::uint8_t* row = pixel(s, 0, static_cast<std::uint32_t>(y));
    for (std::int64_t x = 0; x < grouped; x += 16) {
      // One lit pixel counts its whole group of 16 as lit, so the count can run high but never
      // low, and errors lean towards showing the frame.
      if (!isGroupLit(row + 4 * x)) continue;
      count += 16;
      // Adds only the part of the group inside the core. With Wr 1620 the core starts at 405, so
      // the group 400..416 adds 11.
      if (coreRow) coreCount += std::max<std::int64_t>(0, std::min(x + 16, coreX1) - std::max(x, coreX0));
    }
    for (std::int64_t x = grouped; x < Wr; ++x) {
      if (isDark(row + 4 * x)) continue;
      ++count;
      if (coreRow && x >= coreX0 && x < coreX1) ++coreCount;
    }
    if (count > limit) return false;  // 30 % known to be lit: stop early
  }
  if (count <= area / 10) return true;
  if (!allowBlackCore) return false;
  const std::int64_t coreArea = std::max<std::int64_t>(coreX1 - coreX0, 0) * std::max<std::int64_t>(coreY1 - coreY0, 0);
  return coreArea > 0 && coreCount <= std::max<std::int64_t>(coreArea, 1) / 10;
}

void GPUFrameViewLogic::setFrameSize(ViewSize bounds) {
  bounds_ = bounds;
  if (hooks_.requestRedraw) hooks_.requestRedraw();
  computeDisplaySize(bounds);
}

// The arguments serve only as a check for finite values; the size itself comes from `bounds_`.
void GPUFrameViewLogic::drawableSizeWillChange(double width, double height) {
  if (std::isfinite(width) && std::isfinite(height)) computeDisplaySize(bounds_);
}

// Turns points into a guest size between 64 and 8192 a side, then rounds down. At scale 2 with
// height alignment 2, 1001 x 701.5 points become 2002 x 1403 pixels and then 2000 x 1402. An
// unchanged result returns early, so repeated layout neither sends a request nor extends the
// handoff period.
void GPUFrameViewLogic::computeDisplaySize(ViewSize bounds) {
  auto side = [&](double points) {
    const double pixels = points * guestDisplayScale_;
    if (!(pixels >= 64)) return 64;  // NaN too
    return static_cast<int>(std::min(pixels, 8192.0));
  };
  const int width = side(bounds.width), height = side(bounds.height);
  const int alignment = std::clamp(displayHeightAlignment_, 1, 8);
  const std::pair<int, int> size{width - width % 8, height - height % alignment};
  if (lastDisplaySize_ == size) return;
  lastDisplaySize_ = size;
  pendingDisplaySize_ = size;
  resizeHandoffUntil_ = uptime() + handoffSeconds;
  scheduleRequest();
}

void GPUFrameViewLogic::setDisplaySizeChanged(std::function<void(int, int)> callback) {
  displaySizeChanged_ = std::move(callback);
  scheduleRequest();
}

// Safe to call after any state change: it starts a timer only when there is a callback and a
// pending size, and no delay, hold or awaited size in the way. Sizes that change during the delay
// overwrite the pending one, so a burst yields one request with the latest size.
void GPUFrameViewLogic::scheduleRequest() {
  if (!displaySizeChanged_ || resizeTask_.active() || clearedResizeTask_.active() || awaitingDisplaySize_ ||
      !pendingDisplaySize_) {
    return;
  }
  std::weak_ptr<GPUFrameViewLogic*> alive = alive_;
  resizeTask_ = ScopedTimer(executor_, executor_.startTimer(requestDelay, [alive] {
    if (auto self = alive.lock()) (*self)->sendRequest();
  }));
}

void GPUFrameViewLogic::sendRequest() {
  resizeTask_ = ScopedTimer();  // this timer has fired
  if (!displaySizeChanged_ || clearedResizeTask_.active() || !pendingDisplaySize_) return;
  const std::pair<int, int> size = *std::exchange(pendingDisplaySize_, std::nullopt);
  awaitingDisplaySize_ = size;
  lastRequestedDisplaySize_ = size;
  // The number ties the progress timer to this request; progressExpired ignores a number that is
  // no longer current.
  const std::uint64_t sequence = ++resizeRequestSequence_;
  resizeHandoffUntil_ = uptime() + handoffSeconds;
  std::weak_ptr<GPUFrameViewLogic*> alive = alive_;
  resizeProgressTask_ = ScopedTimer(executor_, executor_.startTimer(progressTime, [alive, sequence] {
    if (auto self = alive.lock()) (*self)->progressExpired(sequence);
  }));
  if (tracing()) {
    std::ostringstream line;
    line << "[GPU resize request] window=" << window() << " t=" << uptime() << " request=" << sequence
         << " size=" << sizeText(size);
    print(line.str());
  }
  // The callback may call back into the view; copy it first.
  auto callback = displaySizeChanged_;
  callback(size.first, size.second);
}

void GPUFrameViewLogic::progressExpired(std::uint64_t sequence) {
  resizeProgressTask_ = ScopedTimer();  // this timer has fired
  if (resizeRequestSequence_ != sequence || !awaitingDisplaySize_) return;
  resizeProgressExpired_ = true;
  const bool deferred = clearedResizeTask_.active();
  if (tracing()) {
    std::ostringstream line;
    line << "[GPU resize progress] window=" << window() << " t=" << uptime() << " request=" << sequence
         << " deferred=" << boolText(deferred);
    print(line.str());
  }
  // While a frame is held, the wait is left open and `resizeProgressExpired_` stays set; present
  // then finishes it when the hold ends.
  if (!deferred) finishDisplayResize();
}

// The awaited size must be cleared before scheduleRequest, which would otherwise return at once
// and leave a size set in the meantime unsent.
void GPUFrameViewLogic::finishDisplayResize() {
  resizeProgressTask_ = ScopedTimer();
  awaitingDisplaySize_.reset();
  resizeProgressExpired_ = false;
  ++resizeRequestSequence_;
  scheduleRequest();
}

// Drops the frame and all waiting state but keeps the pending size, which can then be requested.
// With no texture, the next valid surface is not eligible for holding.
void GPUFrameViewLogic::discardFrame() {
  clearedResizeTask_ = ScopedTimer();
  clearedResizeSurface_.reset();
  resizeHandoffUntil_ = 0;
  resizeProgressTask_ = ScopedTimer();
  awaitingDisplaySize_.reset();
  resizeProgressExpired_ = false;
  ++resizeRequestSequence_;
  lastRequestedDisplaySize_.reset();
  texture_.reset();
  activeScanoutSize_.reset();
  if (hooks_.requestRedraw) hooks_.requestRedraw();
  scheduleRequest();
}

UUID GPUFrameViewLogic::beginSharedDesktopResize() {
  UUID operation = UUID::random();
  sharedDesktopResizeOperations_.insert(operation);
  return operation;
}

// Operations may overlap, as each has its own token. Ending one restarts the handoff period, since
// black frames may still follow; an unknown or already ended token changes nothing.
void GPUFrameViewLogic::endSharedDesktopResize(const UUID& operation) {
  if (sharedDesktopResizeOperations_.erase(operation) > 0) resizeHandoffUntil_ = uptime() + handoffSeconds;
}

void GPUFrameViewLogic::prepareForSharedDesktopResize() { resizeHandoffUntil_ = uptime() + handoffSeconds; }

// The viewport places the whole frame, hidden rows included; the content is the part below them,
// centred in the area used. For a 1000 x 800 frame with 50 hidden rows and a visible area 1000 x
// 750 from y 0, the scale is 1, the viewport 800 high and the content 750. The crop leaves at
// least one row.
GPUFrameViewLogic::Geometry GPUFrameViewLogic::geometry(int W, int H) const {
  Geometry g;
  const ViewRect boundsRect{0, 0, bounds_.width, bounds_.height};
  if (hiddenTopRows_ >= 1 && visible_.maxY() < boundsRect.maxY()) g.crop = std::min(hiddenTopRows_, std::max(H - 1, 0));
  const ViewRect& R = g.crop > 0 ? visible_ : boundsRect;
  double s = std::min(R.width / std::max(W, 1), R.height / std::max(H - g.crop, 1));
  if (limitsStartupScale_) s = std::min(s, guestDisplayScale_ > 1 ? 1 / guestDisplayScale_ : 1.0);
  const double width = W * s, height = H * s;
  g.viewport = ViewRect{R.midX() - width / 2, R.midY() - (H - g.crop) * s / 2, width, height};
  g.content = ViewRect{g.viewport.x, g.viewport.y, width, (H - g.crop) * height / std::max(H, 1)};
  return g;
}

// The result has its origin at the top left. Points beside the content are pulled to its edge,
// then to the centre of an edge pixel: with H 800 and crop 50, y is at least 50.5 / 800, so a
// hidden row is never hit.
std::pair<double, double> GPUFrameViewLogic::normalizedGuestPoint(ViewPoint p) const {
  if (!activeScanoutSize_)
    return {p.x / std::max(bounds_.width, 1.0), 1 - p.y / std::max(bounds_.height, 1.0)};
  const auto [W, H] = *activeScanoutSize_;
  const Geometry g = geometry(W, H);
  const double x = std::clamp(p.x, g.content.minX(), std::max(g.content.minX(), g.content.maxX()));
  const double y = std::clamp(p.y, g.content.minY(), std::max(g.content.minY(), g.content.maxY()));
  const double nx = (x - g.viewport.minX()) / std::max(g.viewport.width, 1.0);
  const double ny = 1 - (y - g.viewport.minY()) / std::max(g.viewport.height, 1.0);
  return {std::clamp(nx, 0.5 / W, std::max(0.5 / W, 1 - 0.5 / W)),
          std::clamp(ny, (g.crop + 0.5) / H, std::max((g.crop + 0.5) / H, 1 - 0.5 / H))};
}

DrawPlan GPUFrameViewLogic::draw(double drawableWidth, double drawableHeight) {
  traceDraw(drawableWidth, drawableHeight);
  DrawPlan plan;
  if (!texture_) return plan;
  const auto [W, H] = texture_->size();
  const Geometry g = geometry(W, H);
  const double sx = drawableWidth / std::max(bounds_.width, 1.0), sy = drawableHeight / std::max(bounds_.height, 1.0);
  plan.drawsFrame = true;
  plan.viewport = DeviceRect{sx * g.viewport.minX(), sy * (bounds_.height - g.viewport.maxY()), sx * g.viewport.width,
                             sy * g.viewport.height};
  const ViewRect shown = g.content.intersected(visible_);
  if (shown.isEmpty()) {
    plan.skip = true;
    return plan;
  }
  // Edges are rounded inward, so the scissor never covers a device pixel that lies partly outside
  // the shown area. That can leave nothing, hence the second skip.
  const double x0 = std::max(std::ceil(sx * shown.minX()), 0.0);
  const double y0 = std::max(std::ceil(sy * (bounds_.height - shown.maxY())), 0.0);
  const double x1 = std::min(std::floor(sx * shown.maxX()), drawableWidth);
  const double y1 = std::min(std::floor(sy * (bounds_.height - shown.minY())), drawableHeight);
  if (x0 >= x1 || y0 >= y1) {
    plan.skip = true;
    return plan;
  }
  plan.scissor = DeviceRect{x0, y0, x1 - x0, y1 - y0};
  plan.sampleLimits[0] = static_cast<float>(0.5 / W);
  plan.sampleLimits[1] = static_cast<float>((g.crop + 0.5) / H);
  plan.sampleLimits[2] = static_cast<float>(1 - 0.5 / W);
  plan.sampleLimits[3] = static_cast<float>(1 - 0.5 / H);
  return plan;
}

void GPUFrameViewLogic::traceDraw(double drawableWidth, double drawableHeight) {
  if (!tracing()) return;
  std::ostringstream state;
  state << "source=" << (texture_ ? sizeText(texture_->size()) : std::string("nil"))
        << " drawable=" << sizeText(static_cast<int>(drawableWidth), static_cast<int>(drawableHeight))
        << " bounds=" << rectText(ViewRect{0, 0, bounds_.width, bounds_.height}) << " visible=" << rectText(visible_)
        << " crop=" << hiddenTopRows_;
  // Time and generation are left out of the compared text, so redraws in an unchanged state print
  // one line in total.
  if (state.str() == lastDrawTrace_) return;
  lastDrawTrace_ = state.str();
  std::ostringstream line;
  line << "[GPU draw] window=" << window() << " t=" << uptime() << " generation=" << importedFrameGeneration_
       << " holding=" << boolText(isHoldingResizeFrame()) << " " << lastDrawTrace_;
  print(line.str());
}

void GPUFrameViewLogic::traceFrame(const DisplaySurface& s, bool eligible) {
  if (!readable(s)) return;
  const int W = static_cast<int>(s.width), H = static_cast<int>(s.height);
  const int n = window();
  const std::uint8_t* centre = pixel(s, s.width / 2, s.height / 2);
  std::ostringstream line;
  line << "[GPU frame] window=" << n << " t=" << uptime() << " size=" << sizeText(W, H) << " center=" << int(centre[0])
       << "," << int(centre[1]) << "," << int(centre[2]) << "," << int(centre[3]);
  print(line.str());
  if (centre[0] > 3 || centre[1] > 3 || centre[2] > 3) return;
  int samples = 0, exact = 0, near = 0;
  for (int y = std::min(H - 1, std::max(hiddenTopRows_, 0)); y < H; y += 8) {
    for (int x = 0; x < W; x += 8) {
      const std::uint8_t* p = pixel(s, static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
      ++samples;
      if (isDark(p)) ++exact;
      if (p[0] <= 3 && p[1] <= 3 && p[2] <= 3) ++near;
    }
  }
  std::ostringstream dark;
  dark << "[GPU dark source] window=" << n << " t=" << uptime() << " exact=" << exact << "/" << samples
       << " near=" << near << "/" << samples;
  print(dark.str());
  std::ostringstream gate;
  gate << "[GPU gate] window=" << n << " eligible=" << boolText(eligible)
       << " classified=false fallback=" << boolText(acceptingClearedResize_) << " activityUntil=" << resizeHandoffUntil_
       << " awaiting=" << optionalText(awaitingDisplaySize_) << " pending=" << optionalText(pendingDisplaySize_)
       << " bounds=" << rectText(ViewRect{0, 0, bounds_.width, bounds_.height}) << " visible=" << rectText(visible_)
       << " crop=" << hiddenTopRows_;
  print(gate.str());
  // At least 80 % of the samples must be near black. A 1920 x 1080 frame without hidden rows gives
  // 240 x 135 = 32400 samples, so 25920 are needed.
  if (!eligible || samples == 0 || near * 10 < samples * 8 || diagnosticSnapshotCount_ >= maximumSnapshots) return;
  const std::optional<std::string> directory = hooks_.snapshotDirectory ? hooks_.snapshotDirectory() : std::nullopt;
  if (!directory || !hooks_.writeSnapshot) return;
  ++diagnosticSnapshotCount_;
  SnapshotJob job;
  job.bytes.assign(s.bytes.begin(), s.bytes.begin() + static_cast<std::ptrdiff_t>(std::size_t{s.bytesPerRow} * s.height));
  job.width = W;
  job.height = H;
  job.bytesPerRow = static_cast<int>(s.bytesPerRow);
  std::ostringstream path;
  path << *directory << "/source-" << n << "-" << importedFrameGeneration_ << "-" << uptime() << ".png";
  job.path = path.str();
  print("[GPU snapshot] generation=" + std::to_string(importedFrameGeneration_) + " path=" + job.path);
  hooks_.writeSnapshot(std::move(job));
}

// No cursor means a hidden one, given as a single transparent pixel. An image with a bad size or
// byte count is ignored. Otherwise pixels become points: at scale 2 a 32 pixel cursor is 16 points
// wide, and its hot spot is halved too.
void GPUFrameViewLogic::presentCursor(const std::optional<HostGPUCursor>& cursor) {
  if (!cursor) {
    guestCursor_ = GuestCursorImage{true, RGBAImage{1, 1, std::vector<std::uint8_t>(4, 0)}, 1, 1, 0, 0, 1};
    if (hooks_.cursorChanged) hooks_.cursorChanged();
    return;
  }
  const HostGPUCursor& c = *cursor;
  if (c.width < 1 || c.width > 64 || c.height < 1 || c.height > 64 ||
      c.rgba.size() != static_cast<std::size_t>(c.width) * c.height * 4) {
    return;  // the previous cursor stays
  }
  if (tracing()) {
    std::size_t transparent = 0;
    for (std::size_t at = 3; at < c.rgba.size(); at += 4) transparent += c.rgba[at] == 0;
    std::ostringstream line;
    line << "[GPU cursor] size=" << sizeText(c.width, c.height) << " transparent=" << transparent << " corner=["
         << int(c.rgba[0]) << ", " << int(c.rgba[1]) << ", " << int(c.rgba[2]) << ", " << int(c.rgba[3]) << "]";
    print(line.str());
  }
  const double k = std::max(guestDisplayScale_, 1.0);
  guestCursor_ = GuestCursorImage{false, RGBAImage{c.width, c.height, c.rgba}, c.width / k, c.height / k,
                                  c.hotX / k, c.hotY / k, k};
  ++nativeCursorImageCount_;
  if (hooks_.cursorChanged) hooks_.cursorChanged();
}

// Takes the nearest source pixel, fits the shown rows into 640 x 480 and never enlarges. A 1280 x
// 960 frame without hidden rows scales by 0.5, so output row 1 reads source row 2.
std::optional<RGBAImage> GPUFrameViewLogic::tabDragPreview() const {
  if (!texture_ || !readable(*texture_)) return std::nullopt;
  const std::int64_t W = texture_->width, H = texture_->height;
  const std::int64_t r = std::min<std::int64_t>(std::max(hiddenTopRows_, 0), H - 1);
  const std::int64_t Hv = H - r;
  const double scale = std::min({480.0 / Hv, 640.0 / W, 1.0});
  const std::int64_t w = std::max<std::int64_t>(1, static_cast<std::int64_t>(std::floor(scale * W)));
  const std::int64_t h = std::max<std::int64_t>(1, static_cast<std::int64_t>(std::floor(scale * Hv)));
  RGBAImage image{static_cast<int>(w), static_cast<int>(h), std::vector<std::uint8_t>(std::size_t(w * h * 4))};
  for (std::int64_t y = 0; y < h; ++y) {
    const std::int64_t row = r + std::min(y * Hv / h, Hv - 1);
    for (std::int64_t x = 0; x < w; ++x) {
      const std::int64_t column = std::min(x * W / w, W - 1);
      const std::uint8_t* p = pixel(*texture_, static_cast<std::uint32_t>(column), static_cast<std::uint32_t>(row));
      std::uint8_t* out = &image.rgba[std::size_t((y * w + x) * 4)];
      // Swaps BGRA to RGBA and makes each pixel opaque, whatever alpha the frame carries.
      out[0] = p[2];
      out[1] = p[1];
      out[2] = p[0];
      out[3] = 255;
    }
  }
  return image;
}

}  // namespace halcyte
