/*
 * Switches an input view on and off as the current input source becomes, or stops being, a CJK
 * one, and forwards the view's messages to the guest. A monitor notification is posted to the main
 * executor, waits out kDebounce, and then the source is read again and compared with isCJKActive_.
 * Messages from the view go through routing and are handed to the delivery as compact text.
 * Callbacks hold the shared Link weakly instead of the bridge, so one that fires late finds a null
 * and does nothing.
 */
#include "BrowserBridges/tabs-input/cjk_input_bridge.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <string_view>

#include "Platform/core/log.h"

namespace halcyte {
namespace {

void cjkInputBridgeDebug(const std::string& message) {
  if (environmentSwitch("HALCYTE_DEBUG_CJK")) logLine("CJKInputBridge", message);
}

// Engine names of the CJK input methods of IBus and Fcitx5, by prefix.
constexpr std::string_view kEnginePrefixes[] = {
    "pinyin",  "libpinyin", "sunpinyin", "googlepinyin", "shuangpin", "rime",        "chewing",
    "bopomofo", "zhuyin",   "wubi",      "cangjie",      "quick",     "table:wubi",  "table:cangjie",
    "table:quick", "table:zhengma", "anthy", "mozc",     "kkc",       "skk",         "hangul",
    "m17n:zh", "m17n:ja",   "m17n:ko",
};

}  // namespace

// Matches by lowercased prefix: "Rime" under an engine framework counts through "rime", and
// "zh_CN" under "locale" through "zh". A plain "xkb" layout never counts, whatever its name.
bool isCJKInputSource(const std::optional<InputSource>& source) {
  if (!source || source->name.empty() || source->framework == "xkb") return false;
  std::string name = source->name;
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which
  // bytes of a non-ASCII name can be.
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  if (source->framework == "locale") {
    return name.starts_with("zh") || name.starts_with("ja") || name.starts_with("ko");
  }
  return std::any_of(std::begin(kEnginePrefixes), std::end(kEnginePrefixes),
                     [&](std::string_view prefix) { return name.starts_with(prefix); });
}

// How the monitor's thread reaches the bridge: posts run only while it exists.
struct CJKInputBridge::Link {
  std::mutex mutex;
  MainExecutor* executor;  // guarded by mutex; null once the bridge is gone
  CJKInputBridge* bridge;  // main sequence only
  explicit Link(CJKInputBridge* owner) : executor(&owner->executor_), bridge(owner) {}
};

CJKInputBridge::CJKInputBridge(SocketDevice& socketDevice, MainExecutor& mainExecutor, InputSourceMonitor& monitor)
    : executor_(mainExecutor),
      monitor_(monitor),
      delivery_(GuestInputDelivery::forDevice(socketDevice, mainExecutor)),
      link_(std::make_shared<Link>(this)),
      isCJKActive_(isCJKInputSource(monitor.currentInputSource())) {
  std::weak_ptr<Link> weak = link_;
  observation_ = monitor_.watch([weak] {
    auto link = weak.lock();
    if (!link) return;
    // Held across post(), so the destructor, which takes the same mutex to clear executor, cannot
    // finish while a post is still using it.
    std::lock_guard lock(link->mutex);
    if (!link->executor) return;
    link->executor->post([link] {
      if (link->bridge) link->bridge->scheduleInputSourceCheck();
    });
  });
}

CJKInputBridge::~CJKInputBridge() {
  stop();
  // Checks already posted but not yet run keep the Link alive and find bridge null.
  std::lock_guard lock(link_->mutex);
  link_->executor = nullptr;
  link_->bridge = nullptr;
}

void CJKInputBridge::install(std::shared_ptr<CJKInputSurface> view) {
  if (!view) return;
  std::weak_ptr<Link> weak = link_;
  view->setOnSendMessage([weak](const nlohmann::json& message) {
    auto link = weak.lock();
    if (link && link->bridge) link->bridge->sendMessage(message);
  });
  inputView_ = std::move(view);
  // With a CJK source already current no change will be reported, so the view is activated here.
  if (isCJKActive_) activate();
}

void CJKInputBridge::scheduleInputSourceCheck() {
  // A check posted before stop() can still arrive after it and must not start a timer.
  if (!observation_) return;  // stopped
  debounceTimer_ = ScopedTimer(executor_, executor_.startTimer(kDebounce, [this] { checkInputSource(); }));
}

void CJKInputBridge::checkInputSource() {
  debounceTimer_ = ScopedTimer();
  bool was = isCJKActive_;
  // Read when the timer fires, so switching away and back within the wait compares equal and
  // leaves the view alone.
  isCJKActive_ = isCJKInputSource(monitor_.currentInputSource());
  if (isCJKActive_ == was) return;
  if (isCJKActive_) {
    activate();
  } else {
    deactivate();
  }
}

void CJKInputBridge::activate() {
  if (!inputView_ || !inputView_->isInWindow()) return;
  inputView_->activate();
  cjkInputBridgeDebug("activated — first responder locked");
}

void CJKInputBridge::deactivate() {
  if (!inputView_ || !inputView_->isInWindow()) return;
  inputView_->deactivate();
  cjkInputBridgeDebug("deactivated — first responder released to VM");
}

void CJKInputBridge::sendMessage(const nlohmann::json& message) {
  std::weak_ptr<GuestInputDelivery> weak = delivery_;
  std::weak_ptr<Link> link = link_;
  routing.route(message, [weak, link](const nlohmann::json& routed) {
    auto alive = link.lock();
    auto delivery = weak.lock();
    if (!alive || !alive->bridge || !delivery) return;
    auto text = GuestInputDelivery::compactText(routed);
    if (!text) return;
    cjkInputBridgeDebug("→ " + *text);
    delivery->deliver(std::move(*text), [](bool connected, const std::string& failure) {
      if (!connected) cjkInputBridgeDebug("vsock send failed: " + failure);
    });
  });
}

// Ends the sources of new checks first, then deactivates the view while it is still held. The
// message callback is cleared before remove(), so nothing sent during removal reaches the bridge.
// A second call, such as the destructor's, returns at the null view.
void CJKInputBridge::stop() {
  debounceTimer_.cancel();
  observation_.reset();
  if (!inputView_) return;
  deactivate();
  inputView_->setOnSendMessage({});
  inputView_->remove();
  inputView_.reset();
}

}  // namespace halcyte
