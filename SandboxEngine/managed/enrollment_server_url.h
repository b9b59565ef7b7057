#pragma once

// The control-plane address a user types for an enrolment, read one way by
// the enrolment window, the Settings pane and the `enroll` command.

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace halcyte {

// A typed server address that names no http(s) host.
class EnrollmentServerURLError : public std::runtime_error {
 public:
  explicit EnrollmentServerURLError(const std::string& typed);
  const std::string& typed() const { return typed_; }
  // The user-facing text.
  std::string description() const { return what(); }

 private:
  std::string typed_;
};

// The server that `typed` names, or absent for an empty text (the default
// server). Spaces and tabs around the text are ignored. A bare host, with or
// without port and path ("manage.corp.example", "localhost:8443/api"), is
// read as https://, when its port, if any, is a number and it is no mistyped
// scheme ("https:/host", or a first "/" that begins "//" as in "https//host");
// an address with a scheme must be http:// or https:// and name a host. In
// both, the authority (up to the first "/", "?" or "#") holds no user
// information (no "@") and no port 0. Anything else throws
// EnrollmentServerURLError: an enrolment code never goes to a server the user
// did not name.
std::optional<std::string> enrollmentServerURL(std::string_view typed);

}  // namespace halcyte
