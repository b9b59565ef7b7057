#pragma once

// The browser image catalog as the image maintenance reads it: the baseline
// shipped with the application, a refresh from the image server, and the
// cached verified remote catalog. The application passes the shared store
// (ImageCatalogSource::over); tests pass testing/fake_image_catalog_source.h.

#include <functional>
#include <memory>
#include <optional>

#include "SandboxEngine/catalog/image_catalog.h"

namespace halcyte {

class ImageCatalogStore;

class ImageCatalogSource {
 public:
  using Refreshed = std::function<void(std::optional<ImageCatalog>)>;

  virtual ~ImageCatalogSource() = default;

  // The catalog that comes with the application. Any thread.
  virtual ImageCatalog baseline() const = 0;
  // Fetches and verifies the signed catalog off the calling thread; `done`
  // runs once, on any thread, with the accepted catalog or none on any
  // failure (the cached one then stays in effect). Never throws.
  virtual void refresh(Refreshed done) = 0;
  // The cached verified remote catalog, or none. Any thread.
  virtual std::optional<ImageCatalog> remote() const = 0;

  // The store's catalogs, refreshed on a worker thread with the shared HTTP
  // client and no base override. The store must outlive the source.
  static std::shared_ptr<ImageCatalogSource> over(ImageCatalogStore& store);
};

}  // namespace halcyte
