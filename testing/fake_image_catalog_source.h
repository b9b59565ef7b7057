#pragma once

// ImageCatalogSource with a scripted refresh: it answers `refreshed` at once
// (none: the server is unreachable) and keeps `cached` as the verified remote
// catalog.

#include <optional>

#include "halcyte/app-state/image_catalog_source.h"

namespace halcyte::testing {

class FakeImageCatalogSource final : public ImageCatalogSource {
 public:
  ImageCatalog baseline() const override { return baselineCatalog; }
  void refresh(Refreshed done) override {
    ++refreshes;
    done(refreshed);
  }
  std::optional<ImageCatalog> remote() const override { return cached; }

  // A catalog whose post-install steps are `steps` (in the order given).
  static ImageCatalog withSteps(std::vector<PostinstallStep> steps) {
    ImageCatalog catalog;
    catalog.postinstall = std::move(steps);
    return catalog;
  }

  ImageCatalog baselineCatalog;
  std::optional<ImageCatalog> refreshed;
  std::optional<ImageCatalog> cached;
  int refreshes = 0;
};

}  // namespace halcyte::testing
