#pragma once

// Carries the precise scroll deltas of one browser window into the guest
// browser, by one of three transports ("vm.precisionScrollTransport"):
//   direct  the DevTools wheel injector (a WheelSink), to the active tab;
//   cdp     one short-lived connection per wheel message to the input agent
//           (port 5007), one message in flight, later events merged;
//   uinput  one persistent connection to the uinput agent (port 5820), one
//           line {"dx":<dx>,"dy":<dy>} per event, written whole.
// A missing or unknown value selects direct. While a better transport is not
// ready the bridge falls back along direct, cdp, uinput. A target-scoped
// bridge (a shared VM's window) uses direct only and opens no connection.
// The gain "vm.scrollGain" is read for every event.
//
// Main sequence only; the socket device must outlive stop().

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "BrowserBridges/tabs-input/guest_input_delivery.h"
#include "BrowserBridges/tabs-input/wheel_sink.h"
#include "Platform/core/main_executor.h"
#include "Platform/core/unique_fd.h"
#include "Platform/settings/host_settings.h"
#include "Platform/settings/user_defaults.h"
#include "Platform/vm/socket_device.h"

namespace halcyte {

class PrecisionScrollBridge {
 public:
  enum class Transport { direct, cdp, uinput };
  static constexpr VsockPort vsockPort = 5820;
  static constexpr VsockPort cdpInputPort = GuestInputDelivery::vsockPort;
  static constexpr int kMaxConnectAttempts = 30;
  static constexpr MainExecutor::Duration kConnectRetryDelay = std::chrono::seconds(3);
  static constexpr MainExecutor::Duration kProbeDelay = std::chrono::seconds(1);
  static constexpr int kCDPFailuresBeforeFallback = 3;

  // Reads the transport once; a bridge that is not target-scoped opens the
  // uinput connection at once and, unless the transport is uinput, probes
  // the input agent.
  PrecisionScrollBridge(SocketDevice& socketDevice, MainExecutor& mainExecutor, bool targetScoped = false,
                        const UserDefaults& defaults = UserDefaults::standard(),
                        HostSettings& host = HostSettings::current());
  ~PrecisionScrollBridge();  // stop()
  PrecisionScrollBridge(const PrecisionScrollBridge&) = delete;
  PrecisionScrollBridge& operator=(const PrecisionScrollBridge&) = delete;

  // One scroll event: precise deltas as the window system reports them, the
  // pointer in guest display pixels from the top-left corner, modifiers.
  void sendScroll(double dx, double dy, double x, double y, bool shift, bool ctrl, bool alt);
  // At defaultPoint(), or (400, 300), without modifiers.
  void sendScroll(double dx, double dy);

  // Final: closes the uinput connection, stops and drops the injector.
  void stop();

  std::shared_ptr<WheelSink> injector;
  std::function<std::optional<std::string>()> activeTargetId;
  std::function<std::pair<double, double>()> defaultPoint;

  Transport transport() const { return transport_; }
  bool isConnected() const { return isConnected_; }
  bool cdpReady() const { return cdpReady_; }
  bool directReady() const;
  bool canSend() const;
  int retryCount() const { return retryCount_; }

  static Transport transportFromDefaults(const UserDefaults& defaults);
  // The uinput line: {"dx":1.5,"dy":-3.0} and a line feed.
  static std::string uinputLine(double dx, double dy);
  // The cdp wheel message for one event (deltas inverted).
  static nlohmann::json cdpMessage(double dx, double dy, double x, double y, bool shift, bool ctrl, bool alt);

 private:
  struct Pending {
    double dx, dy, x, y;
    bool shift, ctrl, alt;
  };

  void connect();
  void handleConnect(Result<UniqueFd, SocketDeviceFailure> connection);
  void probeCDP();
  void sendUinput(double dx, double dy);
  void sendCDP(const Pending& event);
  void cdpSendFinished(bool ok);
  void cdpFailed();
  void dropUinput();

  SocketDevice& device_;
  MainExecutor& executor_;
  const UserDefaults& defaults_;
  HostSettings& host_;
  std::shared_ptr<GuestInputDelivery> delivery_;
  std::shared_ptr<PrecisionScrollBridge*> alive_;
  const Transport transport_;
  const bool targetScoped_;
  bool stopped_ = false;
  UniqueFd current_;
  bool connecting_ = false;
  int retryCount_ = 0;
  bool isConnected_ = false;
  bool cdpReady_ = false;
  int cdpConnectFailures_ = 0;
  bool cdpProbeScheduled_ = false;
  bool cdpInFlight_ = false;
  std::optional<Pending> pending_;
  ScopedTimer retry_;
  ScopedTimer probe_;
};

}  // namespace halcyte
