#pragma once

// A read-only Keychain answered from reads made earlier, for code that reads
// its secrets synchronously but runs on the main sequence, which must not
// wait on the store. A first pass over that code reads nothing: it notes the
// items asked for (they read as missing). fill() then reads those items from
// the real store on the KeychainWorker's thread, and a second pass gets the
// store's answers.

#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "Platform/keychain/keychain.h"

namespace halcyte {

class KeychainSnapshot final : public Keychain {
 public:
  using Item = std::pair<std::string, std::string>;  // service, account

  Result<std::optional<std::string>, KeychainFailure> read(const std::string& service,
                                                           const std::string& account) override;
  Result<void, KeychainFailure> write(const std::string& service, const std::string& account,
                                      const std::string& secret) override;
  Result<void, KeychainFailure> remove(const std::string& service, const std::string& account) override;
  Result<std::vector<std::string>, KeychainFailure> accounts(const std::string& service) override;

  // The items asked for that the snapshot does not hold, in the order first asked.
  std::vector<Item> wanted() const;

  // Reads every wanted item from `store`. Stops at the first failure and
  // returns it: an item the code needs could not be read.
  Result<void, KeychainFailure> fill(Keychain& store);

 private:
  mutable std::mutex mutex_;
  std::map<Item, std::optional<std::string>> items_;
  std::vector<Item> wanted_;
};

}  // namespace halcyte
