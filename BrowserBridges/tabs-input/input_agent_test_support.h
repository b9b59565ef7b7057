#pragma once

// Shared by the input-bridge tests: a socket device whose guest listens on
// the input agent's port 5007 and the uinput port 5820, counts connections
// per port, can refuse them, and hands back what each connection carried.

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "SandboxEngine/bridges/bridge_test_support.h"
#include "testing/fake_socket_device.h"

namespace halcyte::testing {

class InputAgentDevice final : public SocketDevice {
 public:
  InputAgentDevice() {
    for (VsockPort port : {VsockPort(5007), VsockPort(5820)}) {
      fake_.guestListens(port, [this, port](UniqueFd guest) {
        std::lock_guard lock(mutex_);
        // One connection at a time: the previous one has been closed.
        if (port == 5007 && !connections_[port].empty()) {
          pollfd p{connections_[port].back().get(), POLLIN, 0};
          if (::poll(&p, 1, 0) != 1) overlapped_ = true;
        }
        connections_[port].push_back(std::move(guest));
      });
    }
  }

  Result<void, SocketDeviceFailure> setListener(VsockPort port, ConnectionHandler handler) override {
    return fake_.setListener(port, std::move(handler));
  }
  void removeListener(VsockPort port) override { fake_.removeListener(port); }
  void connect(VsockPort port, ConnectHandler done) override {
    {
      std::lock_guard lock(mutex_);
      ++attempts_[port];
      if (refused_.count(port)) {
        done(fail(SocketDeviceFailure{SocketDeviceError::connectionRefused, "refused"}));
        return;
      }
    }
    fake_.connect(port, std::move(done));
  }

  void refuse(VsockPort port, bool on = true) {
    std::lock_guard lock(mutex_);
    if (on) refused_.insert(port);
    else refused_.erase(port);
  }
  int attempts(VsockPort port) {
    std::lock_guard lock(mutex_);
    return attempts_[port];
  }
  std::size_t connections(VsockPort port) {
    std::lock_guard lock(mutex_);
    return connections_[port].size();
  }
  bool overlapped() {
    std::lock_guard lock(mutex_);
    return overlapped_;
  }

  // What the host wrote on each 5007 connection, parsed; connections that
  // carried nothing (readiness probes) are left out.
  std::vector<nlohmann::json> messages() {
    std::lock_guard lock(mutex_);
    auto& texts = texts_;
    for (std::size_t i = texts.size(); i < connections_[5007].size(); ++i)
      texts.push_back(receive(connections_[5007][i], SIZE_MAX, 20));
    std::vector<nlohmann::json> out;
    for (const auto& text : texts) {
      if (!text.empty()) out.push_back(nlohmann::json::parse(text, nullptr, false));
    }
    return out;
  }
  // Everything the host wrote on the newest uinput connection so far.
  std::string uinputBytes() {
    std::lock_guard lock(mutex_);
    if (connections_[5820].empty()) return {};
    return uinput_ += receive(connections_[5820].back(), SIZE_MAX, 20);
  }
  // Makes the newest uinput connection fail the next write.
  void breakUinput() {
    std::lock_guard lock(mutex_);
    if (!connections_[5820].empty()) connections_[5820].back().reset();
  }

 private:
  std::mutex mutex_;
  FakeSocketDevice fake_;
  std::map<VsockPort, int> attempts_;
  std::set<VsockPort> refused_;
  std::map<VsockPort, std::vector<UniqueFd>> connections_;
  std::string uinput_;
  std::vector<std::string> texts_;
  bool overlapped_ = false;
};

}  // namespace halcyte::testing
