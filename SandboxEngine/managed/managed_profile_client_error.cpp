/*
 * Builds the error objects and their user-facing texts. The constructor composes what_ from the
 * kind alone, so the factories that add a status, body or detail compose it again afterwards;
 * what() can then hand out stored text without building anything.
 */
#include "SandboxEngine/managed/managed_profile_client_error.h"

namespace halcyte {

ManagedProfileClientError ManagedProfileClientError::httpError(long status, std::string body) {
  ManagedProfileClientError error(Kind::httpError);
  error.status_ = status;
  error.body_ = std::move(body);
  // The constructor's text still said "HTTP 0: "; composing it again once status_ and body_ are
  // set makes what() agree with description().
  error.what_ = error.description();
  return error;
}

ManagedProfileClientError ManagedProfileClientError::undecodable(std::string detail) {
  ManagedProfileClientError error(Kind::undecodableResponse);
  error.detail_ = std::move(detail);
  error.what_ = error.description();
  return error;
}

ManagedProfileClientError ManagedProfileClientError::undecodable(const DecodeFailure& failure) {
  return undecodable(failure.description());
}

ManagedProfileClientError ManagedProfileClientError::insecureServerURL(std::string url) {
  ManagedProfileClientError error(Kind::insecureServerURL);
  error.detail_ = std::move(url);
  error.what_ = error.description();
  return error;
}

std::string ManagedProfileClientError::description() const {
  switch (kind_) {
    case Kind::httpError:
      return "HTTP " + std::to_string(status_) + ": " + body_;
    case Kind::notEnrolled:
      return "Halcyte is not enrolled";
    case Kind::signatureInvalid:
      return "Managed profile signature did not verify";
    case Kind::sealedPayloadInvalid:
      return "Could not open sealed profile payload";
    case Kind::undecodableResponse:
      return "The control plane's answer could not be read (" + detail_ + ")";
    case Kind::insecureServerURL:
      return "The control-plane server must be an https:// address: " + detail_;
  }
  // Each Kind returns above; this line answers a value outside the enumeration.
  return "The control plane could not be reached";
}

}  // namespace halcyte
