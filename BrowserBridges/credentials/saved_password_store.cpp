#include "BrowserBridges/credentials/saved_password_store.h"

#include "Platform/core/encoding.h"
#include "Platform/core/log.h"

namespace halcyte {

std::string SavedPasswordStore::service(const std::string& domain) {
  std::string key = kServicePrefix;
  for (char c : domain) key += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  return key;
}

std::vector<std::pair<std::string, std::string>> SavedPasswordStore::search(const std::string& domain) {
  std::vector<std::pair<std::string, std::string>> found;
  if (!collect(service(domain), domain, found)) return {};
  // Items saved before sites were keyed in lower case sit under the site's
  // spelling as it was sent; a login kept under both counts once.
  std::string spelled = kServicePrefix + domain;
  if (spelled != service(domain)) {
    std::vector<std::pair<std::string, std::string>> older;
    if (!collect(spelled, domain, older)) return {};
    for (auto& entry : older) {
      bool known = false;
      for (const auto& [account, password] : found) known = known || account == entry.first;
      if (!known) found.push_back(std::move(entry));
    }
  }
  return found;
}

bool SavedPasswordStore::collect(const std::string& service, const std::string& domain,
                                 std::vector<std::pair<std::string, std::string>>& found) {
  auto accounts = keychain_.accounts(service);
  if (!accounts) {
    logLine("CredentialBridge", "keychain search for " + domain + " failed: " + accounts.error().detail);
    return false;
  }
  for (const auto& account : *accounts) {
    auto secret = keychain_.read(service, account);
    if (!secret) {
      logLine("CredentialBridge", "keychain read for " + domain + " failed: " + secret.error().detail);
      return false;
    }
    if (!*secret || !isValidUTF8(**secret) || !isValidUTF8(account)) continue;
    found.emplace_back(account, std::move(**secret));
  }
  return true;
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
