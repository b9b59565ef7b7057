#pragma once

// Errors of the password-manager helper protocol: the transport raises
// invalidMessage; the SRP session raises all three.

#include <string>

namespace halcyte {

struct SRPError {
  enum class Kind { invalidMessage, authenticationFailed, noSessionKey };

  Kind kind = Kind::invalidMessage;
  std::string text;  // empty for noSessionKey

  static SRPError invalidMessage(std::string text) { return {Kind::invalidMessage, std::move(text)}; }
  static SRPError authenticationFailed(std::string text) { return {Kind::authenticationFailed, std::move(text)}; }
  static SRPError noSessionKey() { return {Kind::noSessionKey, {}}; }

  // User-facing text.
  std::string description() const {
    switch (kind) {
      case Kind::invalidMessage: return "SRP: " + text;
      case Kind::authenticationFailed: return "SRP auth failed: " + text;
      case Kind::noSessionKey: return "SRP: no session key";
    }
    return "SRP: " + text;
  }
  bool operator==(const SRPError&) const = default;
};

}  // namespace halcyte
