#pragma once

// The verdict of one policy endpoint on one intercepted request, as request
// evaluation and the protocol inspectors return it.

#include <optional>
#include <string>

namespace halcyte::vizarovav {

// The verdict of one endpoint on one request.
struct EndpointVerdict {
  enum class Kind {
    deny,     // a rule refuses the request
    reject,   // the request cannot be judged; enforced even in audit mode
    abstain,  // nothing allowed it, or the endpoint has no opinion
    allow,
  };
  Kind kind = Kind::abstain;
  std::optional<std::string> reason;  // absent only for allow and a silent abstain

  static EndpointVerdict deny(std::string reason) { return {Kind::deny, std::move(reason)}; }
  static EndpointVerdict reject(std::string reason) { return {Kind::reject, std::move(reason)}; }
  static EndpointVerdict abstain(std::optional<std::string> reason = std::nullopt) {
    return {Kind::abstain, std::move(reason)};
  }
  static EndpointVerdict allow() { return {Kind::allow, std::nullopt}; }
  bool operator==(const EndpointVerdict&) const = default;
};

}  // namespace halcyte::vizarovav
