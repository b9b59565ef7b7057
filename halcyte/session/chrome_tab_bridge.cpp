#include "halcyte/session/chrome_tab_bridge.h"

namespace halcyte {

std::unique_ptr<ChromeTabBridge> TabBridgeLink::listening(SocketDevice& socketDevice, MainExecutor& executor) {
  return std::make_unique<TabBridgeLink>(std::make_unique<TabBridge>(socketDevice, executor));
}

TabBridgeLink::TabBridgeLink(std::unique_ptr<TabBridge> bridge) : bridge_(std::move(bridge)) {
  // The bridge's callbacks reach the ones the session sets here, whenever it sets them.
  bridge_->onTabsChanged = [this](const std::vector<TabInfo>& tabs) {
    if (onTabsChanged) onTabsChanged(tabs);
  };
  bridge_->onShortcut = [this](const std::string& name) {
    if (onShortcut) onShortcut(name);
  };
  bridge_->onConnected = [this] {
    if (onConnected) onConnected();
  };
  bridge_->onWillSend = [this] {
    if (onWillSend) onWillSend();
  };
}

TabBridgeLink::~TabBridgeLink() {
  // The bridge is destroyed before the callbacks it reaches.
  bridge_.reset();
}

std::unique_ptr<ChromeTabBridge> TabBridgeLink::makeChild(std::int64_t windowID) {
  return std::make_unique<TabBridgeLink>(std::make_unique<TabBridge>(*bridge_, windowID));
}

}  // namespace halcyte
