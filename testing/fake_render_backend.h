#pragma once

// RenderBackend without a 3D stack, for the renderer service's tests and
// fuzzer: 4-byte-per-pixel textures kept as plain memory (level 0 only),
// transfers copied row by row between them and the attached staging, every
// other call recorded. Each copy checks its bounds itself, so a service that
// let a bad range through fails a test (or an AddressSanitizer run) instead
// of writing somewhere.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "SandboxEngine/gpu/renderer/render_backend.h"

namespace halcyte::testing {

// Zeroed bytes from calloc: a block of a texture's size comes from the system
// already zeroed, so a texture costs the pages its transfers touch instead of
// a fill of its whole size (the fuzzer makes textures of megabytes per input).
class ZeroedBytes {
 public:
  ZeroedBytes() = default;
  explicit ZeroedBytes(std::size_t size)
      : bytes_(size ? static_cast<std::uint8_t*>(std::calloc(size, 1)) : nullptr), size_(size) {
    if (size && !bytes_) throw std::bad_alloc();
  }

  std::uint8_t* data() { return bytes_.get(); }
  const std::uint8_t* data() const { return bytes_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  struct Free {
    void operator()(std::uint8_t* bytes) const { std::free(bytes); }
  };
  std::unique_ptr<std::uint8_t[], Free> bytes_;
  std::size_t size_ = 0;
};

class FakeRenderBackend final : public RenderBackend {
 public:
  struct Resource {
    ResourceShape shape;
    ZeroedBytes pixels;  // width x height x 4 for textures
    std::span<std::uint8_t> staging;
  };

  Capset capset(std::uint32_t id) override { return id == 1 ? Capset{1, 308} : id == 2 ? Capset{2, 1376} : Capset{}; }
  bool fillCapset(std::uint32_t id, std::uint32_t, std::span<std::uint8_t> into) override {
    if (capset(id).maxSize > into.size()) return false;
    std::memset(into.data(), static_cast<int>(id), capset(id).maxSize);
    return true;
  }
  bool createResource(const ResourceShape& shape) override {
    if (refuseResources) return false;
    Resource& r = resources[shape.id];
    r.shape = shape;
    if (shape.target != 0) r.pixels = ZeroedBytes(std::size_t{shape.width} * shape.height * 4);
    return true;
  }
  void destroyResource(std::uint32_t id) override { resources.erase(id); }
  bool attachStaging(std::uint32_t id, std::span<std::uint8_t> memory) override {
    resources.at(id).staging = memory;
    return true;
  }
  void detachStaging(std::uint32_t id) override { resources.at(id).staging = {}; }
  bool writeFromStaging(const StagingTransfer& t) override { return copy(t, true); }
  bool readToStaging(const StagingTransfer& t) override { return copy(t, false); }
  bool readPixels(std::uint32_t id, const TransferBox& box, std::uint32_t stride,
                  std::span<std::uint8_t> into) override {
    auto found = resources.find(id);
    if (found == resources.end() || found->second.pixels.empty()) return false;
    const Resource& r = found->second;
    if (box.x + std::uint64_t{box.width} > r.shape.width || box.y + std::uint64_t{box.height} > r.shape.height ||
        std::uint64_t{stride} * box.height > into.size()) {
      return false;
    }
    for (std::uint32_t row = 0; row < box.height; ++row)
      std::memcpy(into.data() + std::size_t{row} * stride,
                  r.pixels.data() + (std::size_t{box.y + row} * r.shape.width + box.x) * 4, std::size_t{box.width} * 4);
    return true;
  }
  bool createContext(std::uint32_t id, std::string_view name) override {
    contextNames[id] = std::string(name);
    return true;
  }
  void destroyContext(std::uint32_t id) override { contextNames.erase(id); }
  void attachResource(std::uint32_t, std::uint32_t) override { ++contextAttachments; }
  void detachResource(std::uint32_t, std::uint32_t) override { --contextAttachments; }
  bool submit(std::uint32_t, std::span<const std::uint32_t> words) override {
    submitted.assign(words.begin(), words.end());
    return !rejectStreams;
  }
  bool finish(std::uint32_t) override {
    ++finishes;
    return finishSucceeds;
  }
  void reset() override {
    resources.clear();
    contextNames.clear();
    ++resets;
  }

  std::map<std::uint32_t, Resource> resources;
  std::map<std::uint32_t, std::string> contextNames;
  std::vector<std::uint32_t> submitted;
  int contextAttachments = 0, finishes = 0, resets = 0;
  bool refuseResources = false, rejectStreams = false, finishSucceeds = true;
  int outOfBounds = 0;  // copies the service should never have asked for

 private:
  // Level 0 of a texture, or the bytes of a buffer, between it and the staging.
  bool copy(const StagingTransfer& t, bool toResource) {
    auto found = resources.find(t.resource);
    if (found == resources.end()) return false;
    Resource& r = found->second;
    if (r.shape.target == 0) {  // a buffer: the staging is its storage
      if (t.offset + t.box.width > r.staging.size()) return ++outOfBounds, false;  // the service checks buffers
      return true;
    }
    const std::uint64_t stride = t.stride ? t.stride : std::uint64_t{r.shape.width} * 4;
    if (t.box.x + std::uint64_t{t.box.width} > r.shape.width || t.box.y + std::uint64_t{t.box.height} > r.shape.height)
      return false;  // the stack's own refusal
    for (std::uint32_t row = 0; row < t.box.height; ++row) {
      const std::uint64_t from = t.offset + row * stride;
      if (from + std::uint64_t{t.box.width} * 4 > r.staging.size()) return false;  // the stack checks textures
      std::uint8_t* pixel = r.pixels.data() + (std::size_t{t.box.y + row} * r.shape.width + t.box.x) * 4;
      if (toResource) std::memcpy(pixel, r.staging.data() + from, std::size_t{t.box.width} * 4);
      else std::memcpy(r.staging.data() + from, pixel, std::size_t{t.box.width} * 4);
    }
    return true;
  }
};

}  // namespace halcyte::testing
