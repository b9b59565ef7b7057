/*
 * Runs real downloads against a server in the test's own process. A test typically builds a
 * catalog, which also puts its artifacts on the server, then serves the signed catalog and calls
 * install, and afterwards looks at the events, waits and files. The environment variable directs
 * the download to that server for as long as the world exists. Free space and waits are replaced
 * by members that a test can set or read.
 */
#pragma once

// The world of a prebuilt image install in tests: a loopback image server
// with a catalog signed by a test key and gzip artifacts, a catalog store
// that trusts that key, a fake post-install run, faked free space and a
// manual clock for the retry waits.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/crypto/ed25519.h"
#include "Platform/crypto/sha256.h"
#include "Platform/http/http_client.h"
#include "SandboxEngine/catalog/catalog_test_support.h"
#include "SandboxEngine/catalog/image_catalog_store.h"
#include "SandboxEngine/image/image_install_services.h"
#include "SandboxEngine/image/linux_image_manager.h"
#include "testing/fake_postinstall_runner.h"
#include "testing/gzip_test_file.h"
#include "testing/http_test_server.h"
#include "testing/test_support.h"

namespace halcyte::testing {

// Points the artifact and catalog base at a server for one test.
class ScopedImageBase {
 public:
  // The variable belongs to the whole process, so two of these must be nested, not overlapped.
  explicit ScopedImageBase(const std::string& base) {
    if (const char* old = std::getenv("HALCYTE_IMAGE_CATALOG_BASE")) old_ = old;
    ::setenv("HALCYTE_IMAGE_CATALOG_BASE", base.c_str(), 1);
  }
  ~ScopedImageBase() {
    // An unset variable is unset again rather than left empty, since the two can mean different
    // things to the code that reads it.
    if (old_)
      ::setenv("HALCYTE_IMAGE_CATALOG_BASE", old_->c_str(), 1);
    else
      ::unsetenv("HALCYTE_IMAGE_CATALOG_BASE");
  }

 private:
  std::optional<std::string> old_;
};

class ImageInstallWorld {
 public:
  // The services point to the client and their callbacks hold this object, so the world has to
  // stay where it was built.
  ImageInstallWorld() : base_(server.baseURL()) {
    services.http = client.get();
    // Reads the member at each call, so a test can change the free space, or make it unknown,
    // after construction.
    services.freeBytes = [this](const std::filesystem::path&) { return freeBytes; };
    services.wait = [this](std::chrono::milliseconds duration, const CancellationToken&) {
      // Returns at once, so retries cost no real time and the test can check the durations asked
      // for.
      waits.push_back(duration);
    };
  }

  // Serves `content` gzip-compressed at `path`; the catalog entry for it.
  CatalogArtifact serveArtifact(const std::string& path, const std::string& content) {
    const std::string compressed = gzipMember(content);
    server.serve("/" + path, HTTPTestServer::Response::text(200, compressed));
    // The hash and the first size describe the compressed bytes as sent, the second size the
    // content after unpacking.
    return {path, sha256Hex(compressed), static_cast<std::int64_t>(compressed.size()),
            static_cast<std::int64_t>(content.size()), "gzip"};
  }

  static RemoteBaseImage::BootFile bootFile(std::string name, CatalogArtifact artifact) {
    RemoteBaseImage::BootFile file;
    // Fills just the base part of the boot file; the name is its own field and is set separately.
    static_cast<CatalogArtifact&>(file) = std::move(artifact);
    file.name = std::move(name);
    return file;
  }

  // A catalog with disk, kernel, initrd and the provisioner pair, and three
  // steps whose run order is c, a, b.
  ImageCatalog standardCatalog(const std::string& generation = "v1") {
    ImageCatalog catalog;
    RemoteBaseImage image;
    image.uuid = "IMG-7";
    image.version = "2026.01";
    image.description = "Test Linux";
    // The generation changes the contents, and so the hashes, while the paths stay the same. For
    // "v1" the disk is 7 + 3,145,728 + 3 = 3,145,738 bytes, mostly zeros that compress well.
    image.disk = serveArtifact("img/disk.gz", "DISK-" + generation + std::string(3u << 20, '\0') + "end");
    image.boot = std::vector<RemoteBaseImage::BootFile>{
        bootFile("vmlinuz", serveArtifact("img/vmlinuz.gz", "KERNEL-" + generation)),
        bootFile("initrd", serveArtifact("img/initrd.gz", "INITRD-" + generation)),
        bootFile("provisioner-vmlinuz", serveArtifact("img/pv.gz", "PROV-KERNEL-" + generation)),
        bootFile("provisioner-initrd", serveArtifact("img/pi.gz", "PROV-INITRD-" + generation)),
    };
    catalog.image = image;
    // Listed out of order on purpose: s-c has the lowest number, and s-b stands before s-a with
    // the same number, so running them as listed would give a visibly wrong order.
    catalog.postinstall = {
        {"s-b", 1, "Fonts", "true", std::nullopt},
        {"s-a", 1, "Codecs", "true", std::nullopt},
        {"s-c", 0, "Tools", "true", std::nullopt},
    };
    return catalog;
  }

  void serveCatalog(const ImageCatalog& catalog) {
    server.serve("/browser-images/img-catalog.json",
                 HTTPTestServer::Response::text(200, signedCatalog(catalog, key).toJSON()));
  }

  std::unique_ptr<ImageCatalogStore> makeStore() {
    // The baseline is an empty catalog, so image data has to come from the server or from what the
    // support directory holds.
    ImageCatalog baseline;
    std::string publicKey = publicKeyBase64(key);
    ImageDistribution distribution{"browser-images", kTestMagic, "browser-img-catalog.json", "unused",
                                   [baseline] { return baseline; }, [publicKey] { return publicKey; }};
    return std::make_unique<ImageCatalogStore>(distribution, support.path());
  }

  // Runs one install, recording its events; rethrows its error.
  void install(const LinuxImageManager::StepFilter& includeStep = {},
               const CancellationToken& cancellation = CancellationToken::none()) {
    // Each install gets a new store on the same support directory, so what an earlier install
    // saved there is still present.
    auto store = makeStore();
    manager.downloadBaseImage(
        *store, personalization, includeStep,
        [this](const ProgressEvent& event) {
          std::lock_guard lock(eventsMutex);
          events.push_back(event);
          // Runs with the events mutex held and the event already recorded; a callback that calls
          // messages() would lock the same mutex again and hang.
          if (onEvent) onEvent(event);
        },
        services, cancellation);
  }

  std::vector<std::string> messages(ProgressEvent::Kind kind = ProgressEvent::Kind::message) const {
    std::lock_guard lock(eventsMutex);
    std::vector<std::string> texts;
    for (const auto& event : events)
      if (event.kind == kind) texts.push_back(event.text);
    return texts;
  }

  std::vector<std::string> partialFiles() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(storage.path())) {
      const std::string name = entry.path().filename().string();
      // Collects leftovers of unfinished downloads, looking only at the top level of the storage
      // directory.
      if (name.ends_with(".partial") || name.find(".download-") != std::string::npos) names.push_back(name);
    }
    return names;
  }

  bool exists(const char* name) const { return std::filesystem::exists(storage / name); }

  Ed25519PrivateKey key = Ed25519PrivateKey::generate();
  TempDir storage;
  TempDir support;
  // Declared before the image base, which needs its URL; destruction in reverse order restores the
  // environment before the server goes away.
  HTTPTestServer server;

 private:
  ScopedImageBase base_;

 public:
  std::unique_ptr<HTTPClient> client = makeCurlHTTPClient();
  FakePostinstallRunner runner;
  // Keeps a pointer to the runner, which is therefore declared first.
  ImageInstallServices services{runner};
  // 64 GiB, far more than the small test images take; nullopt stands for a probe without an
  // answer.
  std::optional<std::uint64_t> freeBytes = 64ull << 30;
  std::vector<std::chrono::milliseconds> waits;
  LinuxImageManager manager{storage.path()};
  ImagePersonalization personalization{"de", false, std::nullopt};

  mutable std::mutex eventsMutex;
  std::vector<ProgressEvent> events;
  std::function<void(const ProgressEvent&)> onEvent;
};

}  // namespace halcyte::testing
