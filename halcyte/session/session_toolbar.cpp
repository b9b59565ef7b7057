/*
 * Works out what a session window's toolbar shows: tinted symbols, the looks of the VPN and record
 * buttons, the managed recording banner and the renderer status. Apart from the banner, which is a
 * finished widget, the functions return plain values that the caller applies. Pictures go through
 * paintSymbol(), which tints a bundled SVG or falls back to the window kit's Symbols. The SVG
 * cache in renderer() is the one state kept between calls; it has no lock, so calls belong on the
 * GUI thread.
 */
#include "halcyte/session/session_toolbar.h"

#include <QCoreApplication>
#include <QFont>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPalette>
#include <QSvgRenderer>
#include <cmath>
#include <map>
#include <memory>

#include "halcyte/window-kit/symbols.h"

namespace halcyte::session_toolbar {
namespace {

// Loads an icon at its first use and keeps it. A name without a valid SVG is cached too, so it is
// not loaded again, and gives null, which sends paintSymbol() to its fallback. The cache owns the
// result.
QSvgRenderer* renderer(const QString& name) {
  static std::map<QString, std::unique_ptr<QSvgRenderer>> cache;
  auto& slot = cache[name];
  if (!slot) slot = std::make_unique<QSvgRenderer>(QStringLiteral(":/session-icons/") + name + ".svg");
  return slot->isValid() ? slot.get() : nullptr;
}

// Tints on a separate transparent layer, because the SourceIn fill, done directly on the target,
// would also recolour what is already painted there.
void paintSymbol(QPainter& painter, const QString& name, const QRectF& rect, const QColor& color) {
  QSvgRenderer* svg = renderer(name);
  if (!svg) return Symbols::paint(painter, name, rect, color);
  // Sized in device pixels to stay sharp: an 18 × 18 rect at ratio 2 gets a 36 × 36 layer.
  QImage layer(rect.size().toSize() * painter.device()->devicePixelRatioF(), QImage::Format_ARGB32_Premultiplied);
  layer.fill(Qt::transparent);
  {
    QPainter p(&layer);
    p.setRenderHint(QPainter::Antialiasing);
    svg->render(&p, QRectF(QPointF(0, 0), layer.size()));
    // SourceIn keeps the alpha of the drawn shape and replaces its colour, so the SVG's own
    // colours do not matter.
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.fillRect(layer.rect(), color);
  }
  // Set only after painting. Earlier, it would have scaled the inner painter, whose coordinates
  // are device pixels; now it makes drawImage() cover the logical size again.
  layer.setDevicePixelRatio(painter.device()->devicePixelRatioF());
  painter.drawImage(rect.topLeft(), layer);
}

// The context and the comment are part of the lookup key, so changing either one detaches a text
// from its translation.
QString tr(const char* source, const char* comment = nullptr) {
  return QCoreApplication::translate("BrowserSession", source, comment);
}

}  // namespace

QPixmap symbol(const QString& name, const QColor& color, double size, qreal devicePixelRatio) {
  // Rounded up so that the symbol is not cut off: 14 at ratio 1.25 is 17.5 and becomes 18 pixels.
  // A size of zero or less gives a null pixmap.
  int pixels = int(std::ceil(size * devicePixelRatio));
  if (pixels <= 0) return {};
  QPixmap image(pixels, pixels);
  image.fill(Qt::transparent);
  image.setDevicePixelRatio(devicePixelRatio);
  {
    QPainter painter(&image);
    paintSymbol(painter, name, QRectF(0, 0, size, size), color);
  }
  return image;
}

// The secondary tint has no fixed value; it is read from the palette at each call and so follows
// the current theme.
QColor colour(Tint tint) {
  switch (tint) {
    case Tint::green: return QColor(0x28, 0xcd, 0x41);
    case Tint::orange: return QColor(0xff, 0x95, 0x00);
    case Tint::red: return QColor(0xff, 0x3b, 0x30);
    case Tint::secondary: break;
  }
  return QGuiApplication::palette().color(QPalette::Disabled, QPalette::WindowText);
}

QString vpnModeName(VPNMode mode) {
  switch (mode) {
    case VPNMode::cloudflareWarp: return "WARP";
    case VPNMode::wireGuard: return "WireGuard";
    case VPNMode::ikev2: return "IKEv2";
    case VPNMode::openVPN: return "OpenVPN";
    case VPNMode::none: break;
  }
  return {};
}

// Replaces character by character, so the length stays the same and "a\r\nb" keeps two spaces
// between the letters.
QString oneLine(const std::string& text) {
  QString line = QString::fromStdString(text);
  for (QChar& c : line)
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  return line;
}

// The state alone picks the look. The mode matters just for notInstalled, where it names the
// agent: wireGuard gives "VPN: WireGuard not installed in this VM".
VPNButtonLook vpnButtonLook(const VPNConnectionState& state, VPNMode mode) {
  using Kind = VPNConnectionState::Kind;
  VPNButtonLook look;
  switch (state.kind()) {
    case Kind::unknown:
      look = {false, "powerplug", "VPN Status", Tint::secondary, 1.0, "VPN: checking…"};
      break;
    case Kind::connected:
      look = {false, "powerplug.fill", "VPN Connected", Tint::green, 1.0, "VPN: Connected — click to disconnect"};
      break;
    case Kind::connecting:
      look = {true, "powerplug.fill", "VPN Connecting", Tint::orange, std::nullopt, "VPN: Connecting…"};
      break;
    case Kind::disconnected:
      look = {false, "powerplug", "VPN Disconnected", Tint::secondary, 1.0, "VPN: Disconnected — click to connect"};
      break;
    case Kind::notInstalled:
      // Names the agent the profile uses; the button stays usable for any
      // later state (the agent may be installed after all).
      look = {false, "powerplug", "VPN Not Available", Tint::red, 1.0,
              "VPN: " + vpnModeName(mode) + " not installed in this VM"};
      look.enabled = false;
      break;
    case Kind::error:
      // The message is free text and may span lines; oneLine() keeps the tooltip to one.
      look = {false, "powerplug", "VPN Error", Tint::orange, 1.0, "VPN Error: " + oneLine(state.message())};
      look.showsFailure = true;
      break;
  }
  return look;
}

QIcon recordImage(bool recording) {
  // Falls back to 1 when there is no application object, and never goes below 1.
  const qreal ratio = std::max<qreal>(qApp ? qApp->devicePixelRatio() : 1.0, 1.0);
  const QColor ink = colour(Tint::red);
  if (!recording) return QIcon(symbol("record.circle", ink, 18, ratio));
  QPixmap image(int(std::ceil(18 * ratio)), int(std::ceil(18 * ratio)));
  image.setDevicePixelRatio(ratio);
  image.fill(Qt::transparent);
  {
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    paintSymbol(painter, "record.circle.fill", QRectF(0, 0, 18, 18), ink);
    // The dot: 6 × 6 at 7 points from the top-right corner (y down here).
    painter.setPen(Qt::NoPen);
    painter.setBrush(ink);
    // The rect runs from (11, 1) to (17, 7) on the 18 × 18 picture, leaving one point free at the
    // top and at the right.
    painter.drawEllipse(QRectF(18 - 7, 7 - 6, 6, 6));
  }
  // Kept in its colours also where the button is disabled (an enforced recording).
  QIcon icon(image);
  // Without a picture of its own for the disabled mode, Qt would derive a greyed one from the
  // normal picture.
  icon.addPixmap(image, QIcon::Disabled);
  return icon;
}

// Each text names the present state first and then what a click does, which is the opposite state.
QString recordToolTip(bool recording) {
  //: Trace record button tooltip, recording
  if (recording) return tr("Recording — click to pause", "Trace record button tooltip, recording");
  //: Trace record button tooltip, paused
  return tr("Paused — click to start recording", "Trace record button tooltip, paused");
}

// The banner is returned without a parent, so the caller must give it one or delete it; icon and
// label belong to the banner. Its size is fixed: 260 less margins, icon and spacing leaves the
// label 226 pixels, whatever the length of orgSlug.
QWidget* makeManagedRecordingBanner(const QString& orgSlug, bool uploadAvailable) {
  auto* banner = new QWidget;
  banner->setObjectName("managedRecordingBanner");
  banner->setFixedSize(260, 28);
  auto* row = new QHBoxLayout(banner);
  row->setContentsMargins(8, 0, 8, 0);
  row->setSpacing(4);
  const QColor red = colour(Tint::red);
  auto* icon = new QLabel(banner);
  icon->setPixmap(symbol("eye.fill", red, 14, banner->devicePixelRatioF()));
  icon->setFixedSize(14, 14);
  icon->setAccessibleName("Session is being recorded");
  auto* label = new QLabel(banner);
  label->setObjectName("managedRecordingLabel");
  QFont font = label->font();
  font.setPixelSize(11);
  font.setWeight(QFont::DemiBold);
  label->setFont(font);
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, red);
  label->setPalette(palette);
  // Both variants say that recording goes on; they differ in whether it is sent. The name is put
  // in after translation, so a translator can move the %1.
  if (uploadAvailable) {
    //: Titlebar banner text on managed recording sessions
    label->setText(tr("Recording — shared with %1", "Titlebar banner text on managed recording sessions").arg(orgSlug));
    //: Titlebar banner tooltip explaining managed recording
    label->setToolTip(tr("Every request in this window is recorded and sent to your organization's infosec team. "
                         "This is required by your administrator and cannot be turned off.",
                         "Titlebar banner tooltip explaining managed recording"));
  } else {
    //: Titlebar banner text on managed recording sessions whose upload could not be set up
    label->setText(tr("Recording — upload unavailable",
                      "Titlebar banner text on managed recording sessions whose upload could not be set up"));
    //: Titlebar banner tooltip when the managed recording cannot be sent
    label->setToolTip(tr("Every request in this window is recorded as your administrator requires, but the "
                         "recording cannot be sent to %1: it stays in this window only.",
                         "Titlebar banner tooltip when the managed recording cannot be sent")
                          .arg(orgSlug));
  }
  row->addWidget(icon, 0, Qt::AlignVCenter);
  row->addWidget(label, 1, Qt::AlignVCenter);
  return banner;
}

// Icon and label exclude each other: the accelerated renderer shows the icon, any other the label.
// Without a device the default status is returned untouched.
RendererStatus rendererStatus(const std::optional<BrowserSession::GraphicsDeviceStatus>& device,
                              bool usesAcceleratedRenderer) {
  RendererStatus status;
  if (!device) return status;  // hidden, empty label, no tooltip
  status.containerHidden = false;
  status.iconVisible = usesAcceleratedRenderer;
  status.labelHidden = usesAcceleratedRenderer;
  status.iconToolTip = "OpenGL GPU acceleration is active for this window.";
  if (device->isRendererRunning) {
    status.label = usesAcceleratedRenderer ? "OpenGL GPU" : "Starting GPU…";
    status.labelToolTip =
        "This window uses the OpenGL renderer. Choose Use OpenGL Renderer in the GPU menu or Settings → Hardware "
        "for newly opened windows.";
  } else {
    status.label = "GPU unavailable";
    status.labelToolTip = "The renderer stopped. Close and reopen this window to restart it.";
  }
  return status;
}

}  // namespace halcyte::session_toolbar
