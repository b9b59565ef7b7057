#pragma once

// The failures of talking to an organisation's control plane and of the
// managed-profile sync built on it, with the texts users see. Transport
// failures (no answer at all) arrive as HTTPError instead.

#include <exception>
#include <string>

#include "SandboxEngine/base/decode_failure.h"

namespace halcyte {

class ManagedProfileClientError : public std::exception {
 public:
  enum class Kind {
    httpError,             // a status outside 200..299 (or -1: no HTTP answer); `status`, `body`
    notEnrolled,           // no install, or an install's record or bearer token is missing
    signatureInvalid,      // a manifest signature did not verify
    sealedPayloadInvalid,  // a sealed payload could not be opened, or the profile list is not a list
    undecodableResponse,   // a 2xx body that does not decode into the answer's record; `detail`
    insecureServerURL,     // a plain http:// server that is not on this machine
  };

  static ManagedProfileClientError httpError(long status, std::string body);
  static ManagedProfileClientError notEnrolled() { return ManagedProfileClientError(Kind::notEnrolled); }
  static ManagedProfileClientError signatureInvalid() { return ManagedProfileClientError(Kind::signatureInvalid); }
  static ManagedProfileClientError sealedPayloadInvalid() {
    return ManagedProfileClientError(Kind::sealedPayloadInvalid);
  }
  static ManagedProfileClientError undecodable(std::string detail);
  static ManagedProfileClientError undecodable(const DecodeFailure& failure);
  static ManagedProfileClientError insecureServerURL(std::string url);

  Kind kind() const { return kind_; }
  long status() const { return status_; }
  const std::string& body() const { return body_; }
  const std::string& detail() const { return detail_; }

  // The user-facing text, e.g. "HTTP 401: {"error":"bad token"}".
  std::string description() const;
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  explicit ManagedProfileClientError(Kind kind) : kind_(kind) { what_ = description(); }
  Kind kind_;
  long status_ = 0;
  std::string body_;
  std::string detail_;
  std::string what_;
};

}  // namespace halcyte
