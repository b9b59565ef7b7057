/*
 * Answers reads from a map and queues each miss once; fill() moves queued items into the map, so a
 * repeated read finds its answer. One mutex guards both containers.
 */
#include "Platform/keychain/keychain_snapshot.h"

#include <algorithm>

namespace halcyte {
namespace {

KeychainFailure readOnly() { return KeychainFailure{KeychainError::failed, "a keychain snapshot is read-only"}; }

}  // namespace

Result<std::optional<std::string>, KeychainFailure> KeychainSnapshot::read(const std::string& service,
                                                                           const std::string& account) {
  std::lock_guard lock(mutex_);
  Item item{service, account};
  // A held value may be empty: the store had no such item, so it is not queued again.
  if (auto it = items_.find(item); it != items_.end()) return it->second;
  if (std::find(wanted_.begin(), wanted_.end(), item) == wanted_.end()) wanted_.push_back(std::move(item));
  return std::optional<std::string>();
}

Result<void, KeychainFailure> KeychainSnapshot::write(const std::string&, const std::string&, const std::string&) {
  return fail(readOnly());
}

Result<void, KeychainFailure> KeychainSnapshot::remove(const std::string&, const std::string&) {
  return fail(readOnly());
}

Result<std::vector<std::string>, KeychainFailure> KeychainSnapshot::accounts(const std::string&) {
  return fail(readOnly());
}

std::vector<KeychainSnapshot::Item> KeychainSnapshot::wanted() const {
  std::lock_guard lock(mutex_);
  return wanted_;
}

Result<void, KeychainFailure> KeychainSnapshot::fill(Keychain& store) {
  // Loops over a copy, since wanted_ shrinks below. The lock is not held during the store's read,
  // which may block while read() needs the mutex.
  for (const auto& item : wanted()) {
    auto secret = store.read(item.first, item.second);
    // If B of A, B, C fails, A stays held and B and C stay queued for another fill().
    if (!secret) return fail(secret.error());
    std::lock_guard lock(mutex_);
    items_[item] = std::move(secret.value());
    wanted_.erase(std::find(wanted_.begin(), wanted_.end(), item));
  }
  return {};
}

}  // namespace halcyte
