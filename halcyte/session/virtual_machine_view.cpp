/*
 * Paints a guest's frame and cursor into a widget and turns Qt events into calls on the guest
 * display. Output arrives through the two handlers that setDisplay installs: they only schedule a
 * repaint, and paintEvent then reads the current frame and cursor. Input goes the other way, from
 * the event overrides through the forward methods, with keyNumber and framePixel translating.
 * display_ may be null, so the forward methods check it before sending, and keysDown_ holds the
 * keys pressed but not yet released.
 */
#include "halcyte/session/virtual_machine_view.h"

#include <QFocusEvent>
#include <QImage>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>
#include <unordered_map>

namespace halcyte {

namespace {

// Linux input codes of the keys a Qt::Key names, for events without a native
// scan code (the offscreen platform, synthesised events).
std::uint32_t linuxCodeForQtKey(int key) {
  // Built once, on the first call, and shared by all later lookups.
  static const std::unordered_map<int, std::uint32_t> table = [] {
    std::unordered_map<int, std::uint32_t> t{
        {Qt::Key_Escape, 1},      {Qt::Key_Minus, 12},     {Qt::Key_Equal, 13},      {Qt::Key_Backspace, 14},
        {Qt::Key_Tab, 15},        {Qt::Key_Backtab, 15},   {Qt::Key_BracketLeft, 26}, {Qt::Key_BracketRight, 27},
        {Qt::Key_Return, 28},     {Qt::Key_Enter, 96},     {Qt::Key_Control, 29},    {Qt::Key_Semicolon, 39},
        {Qt::Key_Apostrophe, 40}, {Qt::Key_QuoteLeft, 41}, {Qt::Key_Shift, 42},      {Qt::Key_Backslash, 43},
        {Qt::Key_Comma, 51},      {Qt::Key_Period, 52},    {Qt::Key_Slash, 53},      {Qt::Key_Alt, 56},
        {Qt::Key_Space, 57},      {Qt::Key_CapsLock, 58},  {Qt::Key_Home, 102},      {Qt::Key_Up, 103},
        {Qt::Key_PageUp, 104},    {Qt::Key_Left, 105},     {Qt::Key_Right, 106},     {Qt::Key_End, 107},
        {Qt::Key_Down, 108},      {Qt::Key_PageDown, 109}, {Qt::Key_Insert, 110},    {Qt::Key_Delete, 111},
        {Qt::Key_Meta, 125},      {Qt::Key_AltGr, 100},    {Qt::Key_Menu, 127},
    };
    // Letters in keyboard order, digits, function keys.
    const char* rows[] = {"QWERTYUIOP", "ASDFGHJKL", "ZXCVBNM"};
    const std::uint32_t starts[] = {16, 30, 44};
    // Codes run consecutively along each keyboard row, so a letter's code is its row's start plus
    // its position: W is 16 + 1 = 17, S is 30 + 1 = 31.
    for (int r = 0; r < 3; ++r)
      for (int i = 0; rows[r][i]; ++i) t[Qt::Key_A + (rows[r][i] - 'A')] = starts[r] + std::uint32_t(i);
    t[Qt::Key_0] = 11;
    // 1 to 9 take codes 2 to 10, which is why 0, following 9 on the keyboard, is set apart as 11.
    for (int d = 1; d <= 9; ++d) t[Qt::Key_0 + d] = std::uint32_t(1 + d);
    for (int f = 0; f < 10; ++f) t[Qt::Key_F1 + f] = std::uint32_t(59 + f);
    t[Qt::Key_F11] = 87;
    t[Qt::Key_F12] = 88;
    return t;
  }();
  auto found = table.find(key);
  return found == table.end() ? 0 : found->second;
}

// The returned value means something only when `known` is true; for other buttons it is a mere
// filler, so callers must test the flag before sending.
GuestPointerButton guestButton(Qt::MouseButton button, bool& known) {
  known = true;
  switch (button) {
    case Qt::LeftButton: return GuestPointerButton::left;
    case Qt::RightButton: return GuestPointerButton::right;
    case Qt::MiddleButton: return GuestPointerButton::middle;
    case Qt::BackButton: return GuestPointerButton::side;
    case Qt::ForwardButton: return GuestPointerButton::extra;
    default: known = false; return GuestPointerButton::left;
  }
}

}  // namespace

VirtualMachineView::VirtualMachineView(QWidget* parent) : QWidget(parent) {
  setFocusPolicy(Qt::StrongFocus);
  setMouseTracking(true);
  // Qt no longer clears the background before a paint, so paintEvent has to cover the whole widget
  // itself, with black when there is no frame.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setAttribute(Qt::WA_InputMethodEnabled, false);
}

VirtualMachineView::~VirtualMachineView() { setDisplay(nullptr); }

// Keys must be released before display_ changes, because releaseKeysDown sends to the current
// display. The old handlers are cleared since they capture this; the destructor passes null for
// the same reason. Setting the same display again changes nothing.
void VirtualMachineView::setDisplay(GuestDisplay* display) {
  if (display_ == display) return;
  if (display_) {
    releaseKeysDown();
    display_->setFrameHandler(nullptr);
    display_->setCursorHandler(nullptr);
  }
  display_ = display;
  if (display_) {
    display_->setFrameHandler([this](const GuestDisplayRect& dirty) { frameChanged(dirty); });
    display_->setCursorHandler([this] { update(); });
  }
  update();
}

// A native code of 24 gives 24 - 8 = 16, the Q key. Codes up to 8 cannot hold a key after the
// offset, so they fall back to the Qt::Key table.
std::uint32_t VirtualMachineView::keyNumber(int nativeScanCode, int qtKey) {
  // X11 and evdev keycodes are Linux input codes plus 8.
  if (nativeScanCode > 8) return guest_display::keyNumberForLinuxCode(std::uint32_t(nativeScanCode - 8));
  return guest_display::keyNumberForLinuxCode(linuxCodeForQtKey(qtKey));
}

// With a 1600 pixel frame in an 800 point widget, x = 100.5 gives pixel 201. floor keeps -0.5 at
// -1 instead of pulling it into column 0, and the 1e6 limit keeps the int conversion in range. The
// result is not clamped to the frame.
std::optional<QPoint> VirtualMachineView::framePixel(QPointF position) const {
  if (!display_ || display_->frame().empty() || width() <= 0 || height() <= 0) return std::nullopt;
  const auto& frame = display_->frame();
  double x = position.x() * frame.width / width(), y = position.y() * frame.height / height();
  if (!std::isfinite(x) || !std::isfinite(y) || std::fabs(x) > 1e6 || std::fabs(y) > 1e6) return std::nullopt;
  return QPoint(int(std::floor(x)), int(std::floor(y)));
}

// Needs a display; its only caller is frameChanged, which runs from the display's own handler. At
// half scale, x 101 with width 3 covers 50.5 to 52, is aligned outward to 50 to 52, then grows by
// one on each side, as smooth scaling blends neighbouring pixels across the edge.
QRect VirtualMachineView::widgetRect(const GuestDisplayRect& rect) const {
  const auto& frame = display_->frame();
  if (frame.empty()) return this->rect();
  double sx = double(width()) / frame.width, sy = double(height()) / frame.height;
  return QRectF(rect.x * sx, rect.y * sy, rect.width * sx, rect.height * sy).toAlignedRect().adjusted(-1, -1, 1, 1);
}

void VirtualMachineView::frameChanged(const GuestDisplayRect& dirty) {
  // A dirty rectangle without area is taken as a change of the whole frame.
  if (dirty.width <= 0 || dirty.height <= 0) return update();
  update(widgetRect(dirty));
}

void VirtualMachineView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  if (!display_ || display_->frame().empty()) {
    painter.fillRect(rect(), Qt::black);
    return;
  }
  const auto& frame = display_->frame();
  // The image wraps the frame's memory without copying it, so the pixels must stay put until
  // drawing ends. RGB32 ignores the alpha byte, while the cursor below uses ARGB32 for its
  // transparency.
  QImage image(reinterpret_cast<const uchar*>(frame.pixels.data()), frame.width, frame.height, frame.width * 4,
               QImage::Format_RGB32);
  painter.setRenderHint(QPainter::SmoothPixmapTransform, width() != frame.width || height() != frame.height);
  painter.drawImage(rect(), image);
  const auto& cursor = display_->cursor();
  if (cursor.visible && cursor.width > 0 && !cursor.pixels.empty()) {
    QImage shape(reinterpret_cast<const uchar*>(cursor.pixels.data()), cursor.width, cursor.height, cursor.width * 4,
                 QImage::Format_ARGB32);
    double sx = double(width()) / frame.width, sy = double(height()) / frame.height;
    // The hot spot, not the corner, belongs at the cursor position: at x 100 with hotX 4, the
    // shape starts at frame column 96 before scaling.
    painter.drawImage(QRectF((cursor.x - cursor.hotX) * sx, (cursor.y - cursor.hotY) * sy, cursor.width * sx,
                             cursor.height * sy),
                      shape);
  }
}

void VirtualMachineView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (!reconfiguresDisplayAutomatically || !display_ || width() <= 0 || height() <= 0) return;
  // Scales below 1 count as 1. A width of 800 at scale 1.5 requests 1200 guest pixels.
  double scale = std::max(guestScale, 1.0);
  display_->requestSize(std::uint32_t(std::lround(width() * scale)), std::uint32_t(std::lround(height() * scale)));
}

bool VirtualMachineView::event(QEvent* event) {
  // While focused, the application's shortcuts do not take the guest's keys.
  if (event->type() == QEvent::ShortcutOverride && capturesSystemKeys) {
    // Accepting the override makes Qt deliver the key as an ordinary key press instead of
    // triggering a shortcut.
    event->accept();
    return true;
  }
  return QWidget::event(event);
}

bool VirtualMachineView::focusNextPrevChild(bool next) {
  // Returning false tells Qt that focus did not move, so the key press goes on to keyPressEvent.
  if (capturesSystemKeys) return false;  // Tab goes to the guest
  return QWidget::focusNextPrevChild(next);
}

void VirtualMachineView::forwardKeyPress(QKeyEvent* event) {
  std::uint32_t number = keyNumber(int(event->nativeScanCode()), event->key());
  if (!display_ || number == 0) return;
  // Auto-repeated presses are sent too, but the set keeps a single entry, so one release is
  // enough.
  keysDown_.insert(number);
  display_->pressKey(number);
}

void VirtualMachineView::forwardKeyRelease(QKeyEvent* event) {
  if (event->isAutoRepeat()) return;  // the guest repeats a held key itself
  std::uint32_t number = keyNumber(int(event->nativeScanCode()), event->key());
  // A release counts only if its press was recorded here. After a focus loss has released the key
  // and emptied the set, the late physical release is dropped.
  if (!display_ || number == 0 || !keysDown_.erase(number)) return;
  display_->releaseKey(number);
}

void VirtualMachineView::releaseKeysDown() {
  if (display_)
    for (auto number : keysDown_) display_->releaseKey(number);
  keysDown_.clear();
}

void VirtualMachineView::focusOutEvent(QFocusEvent* event) {
  releaseKeysDown();
  QWidget::focusOutEvent(event);
}

void VirtualMachineView::forwardMouseMove(QMouseEvent* event) {
  if (!display_) return;
  if (auto pixel = framePixel(event->position())) display_->movePointer(pixel->x(), pixel->y());
}

void VirtualMachineView::forwardMousePress(QMouseEvent* event) {
  if (!display_) return;
  // The pointer moves first so that the click lands where the event happened, even if no motion
  // event came before it.
  forwardMouseMove(event);
  bool known = false;
  GuestPointerButton button = guestButton(event->button(), known);
  if (known) display_->pressButton(button);
}

void VirtualMachineView::forwardMouseRelease(QMouseEvent* event) {
  if (!display_) return;
  forwardMouseMove(event);
  bool known = false;
  GuestPointerButton button = guestButton(event->button(), known);
  if (known) display_->releaseButton(button);
}

void VirtualMachineView::forwardWheel(QWheelEvent* event) {
  if (!display_) return;
  int delta = event->angleDelta().y();
  // A purely horizontal scroll has no vertical delta and sends nothing.
  if (delta == 0) return;
  GuestPointerButton button = delta > 0 ? GuestPointerButton::wheelUp : GuestPointerButton::wheelDown;
  // The guest sees a wheel step as a button, so the press is followed at once by its release.
  display_->pressButton(button);
  display_->releaseButton(button);
}

}  // namespace halcyte
