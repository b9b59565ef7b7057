#include "BrowserBridges/credentials/saved_password_store.h"

#include <set>
#include <string_view>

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
  const std::string key = service(domain);
  if (!collect(key, domain, found)) return {};
  // Items saved before sites were keyed in lower case sit under the site's
  // spelling as it was sent then, which need not be today's: every service
  // of the prefix that is this site in another letter case is read too (the
  // keyring matches exactly, so they are listed and compared here). The
  // spelling asked for is read even where the keyring cannot list. A login
  // kept under several spellings counts once, with its newest key first.
  std::set<std::string> spellings;
  if (kServicePrefix + domain != key) spellings.insert(kServicePrefix + domain);
  if (auto listed = keychain_.services(kServicePrefix)) {
    for (const auto& other : *listed) {
      if (other != key && service(other.substr(std::string_view(kServicePrefix).size())) == key) spellings.insert(other);
    }
  } else {
    logLine("CredentialBridge", "keychain listing for " + domain + " failed: " + listed.error().detail);
  }
  for (const auto& spelled : spellings) {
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
