#pragma once

// What the credential channel asks of the system password manager: the
// login names offered for a site and the password of one login. Both answer
// on the main sequence, with an empty result on any failure.

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace halcyte {

// One login offered by the system password manager for a site.
struct ICloudCredentialEntry {
  std::string username;
  std::optional<std::string> password;  // absent in login-name lists
  std::string domain;
};

class SystemPasswordManager {
 public:
  virtual ~SystemPasswordManager() = default;

  // False once the session has ended (its helper failed): the owner drops it.
  virtual bool isEstablished() const = 0;
  virtual void getLoginNames(const std::string& hostname,
                             std::function<void(std::vector<ICloudCredentialEntry>)> done) = 0;
  virtual void getPassword(const std::string& url, const std::string& username,
                           std::function<void(std::optional<std::string>)> done) = 0;
};

}  // namespace halcyte
