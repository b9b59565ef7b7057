#pragma once

// The state of a guest VPN agent as the host last learnt it. Two states are
// equal when they are the same case and, for `error`, carry the same message.

#include <string>
#include <string_view>

namespace halcyte {

class VPNConnectionState {
 public:
  enum class Kind { unknown, connected, connecting, disconnected, notInstalled, error };

  VPNConnectionState() = default;
  static VPNConnectionState unknown() { return VPNConnectionState(Kind::unknown); }
  static VPNConnectionState connected() { return VPNConnectionState(Kind::connected); }
  static VPNConnectionState connecting() { return VPNConnectionState(Kind::connecting); }
  static VPNConnectionState disconnected() { return VPNConnectionState(Kind::disconnected); }
  static VPNConnectionState notInstalled() { return VPNConnectionState(Kind::notInstalled); }
  static VPNConnectionState error(std::string message) { return VPNConnectionState(Kind::error, std::move(message)); }

  // The agent's state word ("connected", "not_installed", ...); `error` takes
  // `errorText`, or "unknown error" without one; an unknown word is `unknown`.
  static VPNConnectionState fromAgentWord(std::string_view word, const std::string* errorText);

  Kind kind() const { return kind_; }
  // The error's message; empty for the other cases.
  const std::string& message() const { return message_; }
  bool isConnected() const { return kind_ == Kind::connected; }

  friend bool operator==(const VPNConnectionState&, const VPNConnectionState&) = default;

 private:
  explicit VPNConnectionState(Kind kind, std::string message = {}) : kind_(kind), message_(std::move(message)) {}

  Kind kind_ = Kind::unknown;
  std::string message_;
};

}  // namespace halcyte
