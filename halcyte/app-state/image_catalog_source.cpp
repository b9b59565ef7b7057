/*
 * Adapts an image catalog store to the source interface: both getters forward straight to the
 * store, while a refresh is posted to the shared worker pool and delivers its result from there.
 */
#include "halcyte/app-state/image_catalog_source.h"

#include <asio/post.hpp>

#include "Platform/core/worker_pool.h"
#include "Platform/http/http_client.h"
#include "SandboxEngine/catalog/image_catalog_store.h"

namespace halcyte {

namespace {

class StoreCatalogSource final : public ImageCatalogSource {
 public:
  explicit StoreCatalogSource(ImageCatalogStore& store) : store_(store) {}

  ImageCatalog baseline() const override { return store_.baseline(); }

  void refresh(Refreshed done) override {
    // The refresh blocks on the network (60 s at most), so it leaves the main sequence.
    asio::post(WorkerPool::shared().context(), [&store = store_, done = std::move(done)] {
      std::optional<ImageCatalog> catalog;
      try {
        catalog = store.refresh(std::nullopt, HTTPClient::shared());
      } catch (...) {
        catalog.reset();
      }
      // The call sits outside the try, so an exception from the callback is not taken for a failed
      // refresh and cannot make it run twice.
      done(std::move(catalog));
    });
  }

  std::optional<ImageCatalog> remote() const override { return store_.remote(); }

 private:
  ImageCatalogStore& store_;
};

}  // namespace

std::shared_ptr<ImageCatalogSource> ImageCatalogSource::over(ImageCatalogStore& store) {
  return std::make_shared<StoreCatalogSource>(store);
}

}  // namespace halcyte
