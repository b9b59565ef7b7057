#pragma once

// While the host's selected input source is a Chinese, Japanese or Korean
// input method, the window's keyboard focus goes to a tiny text-input view
// in place of the VM view: the host input method composes there, and the
// composition, the committed text and the keys it does not consume go to
// the guest's input agent (port 5007) as JSON messages whose values are all
// strings. When a non-CJK source is selected again, the VM view gets the
// keyboard back. Input-source changes are debounced by 0.2 s.
//
// The view is the application's (a Qt widget); this bridge sees it through
// CJKInputSurface. Main sequence only; the socket device and the monitor
// must outlive stop().

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>

#include "BrowserBridges/tabs-input/guest_input_delivery.h"
#include "BrowserBridges/tabs-input/input_source_monitor.h"
#include "Platform/core/main_executor.h"
#include "Platform/vm/socket_device.h"

namespace halcyte {

// What the bridge needs of the text-input view.
class CJKInputSurface {
 public:
  using Sender = std::function<void(const nlohmann::json& message)>;
  virtual ~CJKInputSurface() = default;
  // The view is attached to the window it serves.
  virtual bool isInWindow() const = 0;
  // Marks the view active and gives it the keyboard focus.
  virtual void activate() = 0;
  // Marks it inactive and gives the focus back to the VM view.
  virtual void deactivate() = 0;
  virtual void setOnSendMessage(Sender sender) = 0;
  // Detaches the view from its window.
  virtual void remove() = 0;
};

class CJKInputBridge {
 public:
  static constexpr MainExecutor::Duration kDebounce = std::chrono::milliseconds(200);

  // Reads the current source and starts following its changes.
  CJKInputBridge(SocketDevice& socketDevice, MainExecutor& mainExecutor, InputSourceMonitor& monitor);
  ~CJKInputBridge();  // stop()
  CJKInputBridge(const CJKInputBridge&) = delete;
  CJKInputBridge& operator=(const CJKInputBridge&) = delete;

  // Takes the installed view; it gets the focus at once when a CJK source
  // is selected.
  void install(std::shared_ptr<CJKInputSurface> view);
  // Undoes everything: the VM view gets the focus back, the view is removed.
  void stop();

  bool isCJKActive() const { return isCJKActive_; }
  GuestInputRouting routing;

 private:
  struct Link;
  void scheduleInputSourceCheck();
  void checkInputSource();
  void activate();
  void deactivate();
  void sendMessage(const nlohmann::json& message);

  MainExecutor& executor_;
  InputSourceMonitor& monitor_;
  std::shared_ptr<GuestInputDelivery> delivery_;
  std::shared_ptr<Link> link_;
  std::shared_ptr<CJKInputSurface> inputView_;
  std::unique_ptr<InputSourceMonitor::Watch> observation_;
  ScopedTimer debounceTimer_;
  bool isCJKActive_ = false;
};

}  // namespace halcyte
