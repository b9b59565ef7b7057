#include "BrowserBridges/credentials/saved_password_store.h"

#include "Platform/core/encoding.h"
#include "Platform/core/log.h"

namespace halcyte {

std::vector<std::pair<std::string, std::string>> SavedPasswordStore::search(const std::string& domain) {
  std::vector<std::pair<std::string, std::string>> found;
  auto accounts = keychain_.accounts(service(domain));
  if (!accounts) {
    logLine("CredentialBridge", "keychain search for " + domain + " failed: " + accounts.error().detail);
    return found;
  }
  for (const auto& account : *accounts) {
    auto secret = keychain_.read(service(domain), account);
    if (!secret) {
      logLine("CredentialBridge", "keychain read for " + domain + " failed: " + secret.error().detail);
      return {};
    }
    if (!*secret || !isValidUTF8(**secret) || !isValidUTF8(account)) continue;
    found.emplace_back(account, std::move(**secret));
  }
  return found;
}

bool SavedPasswordStore::save(const std::string& domain, const std::string& username, const std::string& password) {
  if (!isValidUTF8(password)) return false;
  auto written = keychain_.writeWithLabel(service(domain), username, password, kLabel);
  if (!written) {
    logLine("CredentialBridge", "keychain save for " + domain + " failed: " + written.error().detail);
    return false;
  }
  return true;
}

}  // namespace halcyte
