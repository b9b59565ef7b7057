/*
 * Collects OpenSSL's default roots into a list without duplicates and hands that one list to
 * everybody who waits for it. The first whenLoaded call starts a detached thread; calls made
 * before it finishes join the waiting list, and later ones get the stored roots at once through a
 * posted task. The mutex guards the shared state, and posting happens outside it. The lists hold
 * waiters weakly, so the Wait given to the caller is what keeps a callback alive.
 */
#include "halcyte/chrome/system_trust_store.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

namespace halcyte {
namespace {

// A variable that is set but empty counts as unset and gives the fallback.
std::string setting(const char* environmentName, const char* fallback) {
  const char* value = std::getenv(environmentName);
  return value && *value ? value : fallback;
}

struct Reader {
  SystemTrustStore::Roots roots;
  std::set<std::string> seen;  // SHA-256 of each root

  void readFile(const std::string& path) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(path.c_str(), "r"), BIO_free);
    if (!bio) return;
    // Null ends the loop, at the end of the file as well as at an entry that cannot be read. The
    // AUX reader accepts "TRUSTED CERTIFICATE" blocks besides plain ones.
    while (X509* certificate = PEM_read_bio_X509_AUX(bio.get(), nullptr, nullptr, nullptr)) {
      // Owned before the digest is taken, so that the `continue` below still frees it.
      CertificateRef owned(certificate, X509_free);
      unsigned char digest[EVP_MAX_MD_SIZE];
      unsigned int length = 0;
      if (X509_digest(certificate, EVP_sha256(), digest, &length) != 1) continue;
      // insert() reports true only for a digest not met before: a bundle of A, B, A yields A, B.
      if (seen.insert(std::string(reinterpret_cast<char*>(digest), length)).second) roots.push_back(std::move(owned));
    }
  }

  // OpenSSL's hashed folder: "<8 hex digits>.<n>" names one certificate file.
  void readFolder(const std::string& folder) {
    static const std::regex hashed("[0-9a-f]{8}\\.[0-9]+");
    std::error_code error;
    // The error_code forms keep a missing or unreadable folder from throwing; the loop just ends.
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
      if (std::regex_match(it->path().filename().string(), hashed)) readFile(it->path().string());
    }
  }
};

struct Waiter {
  MainExecutor& executor;
  std::function<void(std::shared_ptr<const SystemTrustStore::Roots>)> done;
};

// Hands the roots to a waiter on its main sequence, unless the wait was dropped.
void deliver(const std::weak_ptr<Waiter>& weak, std::shared_ptr<const SystemTrustStore::Roots> roots) {
  // The waiter is locked here to reach its executor and again in the task, since the Wait can be
  // dropped in between. Capturing a strong pointer would keep a cancelled callback alive.
  auto waiter = weak.lock();
  if (!waiter) return;
  waiter->executor.post([weak, roots] {
    if (auto waiter = weak.lock()) waiter->done(roots);
  });
}

struct SharedStore {
  std::mutex mutex;
  bool started = false;
  std::shared_ptr<const SystemTrustStore::Roots> roots;
  std::vector<std::weak_ptr<Waiter>> waiting;
};

SharedStore& shared() {
  static auto* store = new SharedStore;  // never destroyed: the reading thread may outlive main()
  return *store;
}

}  // namespace

std::shared_ptr<const SystemTrustStore::Roots> SystemTrustStore::read() {
  Reader reader;
  reader.readFile(setting(X509_get_default_cert_file_env(), X509_get_default_cert_file()));
  std::istringstream folders(setting(X509_get_default_cert_dir_env(), X509_get_default_cert_dir()));
  for (std::string folder; std::getline(folders, folder, ':');) {
    if (!folder.empty()) reader.readFolder(folder);
  }
  // Failed opens and the end of each PEM file leave entries in this thread's OpenSSL error queue,
  // where later calls could mistake them for their own.
  ERR_clear_error();
  return std::make_shared<const Roots>(std::move(reader.roots));
}

SystemTrustStore::Wait SystemTrustStore::whenLoaded(MainExecutor& executor,
                                                    std::function<void(std::shared_ptr<const Roots>)> done) {
  auto waiter = std::make_shared<Waiter>(Waiter{executor, std::move(done)});
  auto& store = shared();
  std::unique_lock lock(store.mutex);
  if (store.roots) {
    auto roots = store.roots;
    lock.unlock();
    deliver(waiter, std::move(roots));
    return waiter;
  }
  store.waiting.push_back(waiter);
  if (!store.started) {
    store.started = true;
    // Detached: a hung file system must hold up neither the windows nor the exit.
    std::thread([] {
      auto roots = read();
      auto& store = shared();
      std::vector<std::weak_ptr<Waiter>> waiting;
      {
        // Publishing the roots and taking the list under one lock leaves no gap: a caller either
        // is in the swapped list or finds the roots set.
        std::lock_guard lock(store.mutex);
        store.roots = roots;
        waiting.swap(store.waiting);
      }
      for (const auto& weak : waiting) deliver(weak, roots);
    }).detach();
  }
  return waiter;
}

std::shared_ptr<const SystemTrustStore::Roots> SystemTrustStore::loaded() {
  auto& store = shared();
  std::lock_guard lock(store.mutex);
  return store.roots;
}

}  // namespace halcyte
