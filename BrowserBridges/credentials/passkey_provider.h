#pragma once

// The platform passkey service, one operation per provider: register a
// passkey or assert with one. Results are standard Base64 (padded, no line
// breaks); an assertion may instead yield a saved password. The provider's
// own sheet is the user's consent; its cancellation is a decline.
//
// Linux has no platform passkey service: UnavailablePasskeyProvider fails
// every operation, and the session switches passkeys off, so guests are
// answered "disabled".

#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "BrowserBridges/credentials/window_handle.h"
#include "Platform/core/result.h"

namespace halcyte {

struct PasskeyCreateResult {
  std::string credentialId;
  std::string attestationObject;  // empty when the platform gave none
  std::string clientDataJSON;
};

struct PasskeyGetResult {
  std::string credentialId;
  std::string authenticatorData;
  std::string signature;
  std::string userHandle;
  std::string clientDataJSON;
};

struct PasswordGetResult {
  std::string username;
  std::string password;
};

using CredentialGetResult = std::variant<PasskeyGetResult, PasswordGetResult>;

struct PasskeyFailure {
  bool cancelled = false;   // the user dismissed the sheet
  std::string description;  // for the diagnostic line
};

class PasskeyProvider {
 public:
  template <class T>
  using Done = std::function<void(Result<T, PasskeyFailure>)>;  // main sequence, once

  virtual ~PasskeyProvider() = default;
  virtual void createPasskey(const std::string& rpId, const std::string& origin, const std::string& challenge,
                             const std::string& userId, const std::string& userName, const std::string& displayName,
                             Done<PasskeyCreateResult> done) = 0;
  virtual void getCredential(const std::string& rpId, const std::string& origin, const std::string& challenge,
                             const std::vector<std::string>& allowedCredentialIDs, Done<CredentialGetResult> done) = 0;
};

// Makes the provider for one request, anchored on the request's window.
using PasskeyProviderFactory = std::function<std::shared_ptr<PasskeyProvider>(WindowHandle window)>;

class UnavailablePasskeyProvider final : public PasskeyProvider {
 public:
  static constexpr const char* kDescription = "Passkeys are not supported on Linux";

  void createPasskey(const std::string&, const std::string&, const std::string&, const std::string&,
                     const std::string&, const std::string&, Done<PasskeyCreateResult> done) override {
    done(fail(PasskeyFailure{false, kDescription}));
  }
  void getCredential(const std::string&, const std::string&, const std::string&, const std::vector<std::string>&,
                     Done<CredentialGetResult> done) override {
    done(fail(PasskeyFailure{false, kDescription}));
  }
};

}  // namespace halcyte
