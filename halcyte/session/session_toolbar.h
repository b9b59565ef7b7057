#pragma once

// What the session window's header items show: the VPN button for each
// agent state, the record button, the managed-recording banner and the
// renderer status. Pure functions of the state, so that the tables can be
// tested without a window; the window applies them to its widgets.

#include <QColor>
#include <QIcon>
#include <QString>
#include <optional>

#include "SandboxEngine/bridges/vpn_connection_state.h"
#include "SandboxEngine/vmconfig/profile_enums.h"
#include "halcyte/session/browser_session.h"

class QLabel;
class QWidget;

namespace halcyte::session_toolbar {

// A bundled symbol ("powerplug", "record.circle.fill", ...) tinted `color`;
// the application's shared symbols as a fallback.
QPixmap symbol(const QString& name, const QColor& color, double size, qreal devicePixelRatio);

enum class Tint { secondary, green, orange, red };
QColor colour(Tint tint);

struct VPNButtonLook {
  bool pulse = false;  // started (connecting) or stopped (every other state)
  QString symbol;
  QString accessibleName;
  Tint tint = Tint::secondary;
  std::optional<double> opacity;  // none: unchanged
  QString toolTip;
  bool enabled = true;
  // The "VPN Connection Failed" alert, for a button in a window.
  bool showsFailure = false;
};

// The VPN texts are not translated. `mode` names the agent in the
// not-installed text.
VPNButtonLook vpnButtonLook(const VPNConnectionState& state, VPNMode mode);
// "WARP", "WireGuard", "IKEv2", "OpenVPN"; empty for none.
QString vpnModeName(VPNMode mode);
// An agent's message on one line (its line breaks as spaces), for a tooltip.
QString oneLine(const std::string& text);

// The record button's image: the hollow symbol while paused; while
// recording, the filled symbol with a red dot at its top right (18 × 18
// points, kept in its colours).
QIcon recordImage(bool recording);
QString recordToolTip(bool recording);

// The banner of a recording the organisation enforces (260 × 28 points): a
// red eye and "Recording — shared with <slug>". `uploadAvailable` false
// shows the degraded form: the recording stays in this window only.
QWidget* makeManagedRecordingBanner(const QString& orgSlug, bool uploadAvailable);

struct RendererStatus {
  bool containerHidden = true;
  bool iconVisible = false;
  bool labelHidden = true;
  QString label;
  QString labelToolTip;
  QString iconToolTip;
};
RendererStatus rendererStatus(const std::optional<BrowserSession::GraphicsDeviceStatus>& device,
                              bool usesAcceleratedRenderer);

}  // namespace halcyte::session_toolbar
