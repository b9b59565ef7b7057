/*
 * Two recorders for the switch's outgoing traffic, one for packets and closed ports, the other for
 * identity questions. Each guards its records with its own mutex and hands them out as copies, so
 * a test can inspect a snapshot while calls continue on another thread.
 */
#pragma once

// A TCP interceptor that records what the switch hands it, and an identity
// gate that answers from a script and records what it was asked, for tests
// and fuzzing of the switch's egress stage.

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "SandboxEngine/network/vmnet_switch.h"

namespace halcyte::testing {

class RecordingInterceptor final : public VMNetTCPInterceptor {
 public:
  struct Packet {
    int port = 0;
    // Empty for each denied packet, since flowDenied() is given no profile.
    std::optional<UUID> profileID;
    std::vector<std::uint8_t> bytes;
  };

  void interceptPacket(int portID, const std::optional<UUID>& profileID,
                       std::span<const std::uint8_t> ipPacket) override {
    std::lock_guard lock(mutex_);
    // The span is only a view of the caller's memory, so the bytes are copied to outlive the call.
    intercepted_.push_back({portID, profileID, {ipPacket.begin(), ipPacket.end()}});
  }
  void portClosed(int portID) override {
    std::lock_guard lock(mutex_);
    closed_.push_back(portID);
  }
  void flowDenied(int portID, std::span<const std::uint8_t> ipPacket) override {
    std::lock_guard lock(mutex_);
    denied_.push_back({portID, std::nullopt, {ipPacket.begin(), ipPacket.end()}});
  }

  std::vector<Packet> intercepted() const {
    std::lock_guard lock(mutex_);
    return intercepted_;
  }
  std::vector<Packet> denied() const {
    std::lock_guard lock(mutex_);
    return denied_;
  }
  std::vector<int> closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  mutable std::mutex mutex_;
  // Three separate lists: the order within each is kept, but not whether a port closed before or
  // after a given packet.
  std::vector<Packet> intercepted_;
  std::vector<Packet> denied_;
  std::vector<int> closed_;
};

class FakeIdentityGate {
 public:
  struct Call {
    UUID profileID;
    std::uint16_t sourcePort = 0;
    std::uint32_t destination = 0;
    std::uint16_t destinationPort = 0;
    std::optional<std::uint32_t> isn;
    std::vector<std::string> hostnames;
  };

  // What every call gets from now on (none: no result); allow at first.
  void answer(std::optional<VMNetSwitch::IdentityGateResult> result) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(result);
  }

  VMNetSwitch::IdentityGate gate() {
    // The returned function holds a pointer to this object, which must therefore outlive it. The
    // policy argument is neither recorded nor consulted.
    return [this](const UUID& profileID, std::uint16_t sourcePort, std::uint32_t destination,
                  std::uint16_t destinationPort, std::optional<std::uint32_t> isn,
                  const std::vector<std::string>& hostnames,
                  const EgressPolicy&) -> std::optional<VMNetSwitch::IdentityGateResult> {
      std::lock_guard lock(mutex_);
      // Recording and reading the answer share one lock, so a concurrent answer() takes effect
      // wholly before or wholly after a call. The call is recorded even when the scripted answer
      // is none.
      calls_.push_back({profileID, sourcePort, destination, destinationPort, isn, hostnames});
      return answer_;
    };
  }

  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  std::optional<VMNetSwitch::IdentityGateResult> answer_ =
      VMNetSwitch::IdentityGateResult{EgressPolicy::Verdict::allow, std::nullopt};
};

}  // namespace halcyte::testing
