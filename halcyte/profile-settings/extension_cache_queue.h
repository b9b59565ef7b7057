#pragma once

// The extension cache as the settings editor reaches it: its blocking
// download and name reading run one request at a time on the serial queue
// "io.halcyte.extension-cache", and each answer comes back on the main
// sequence. Tests substitute a cache that answers when they choose.

#include <functional>
#include <optional>
#include <string>

#include "Platform/core/main_executor.h"
#include "Platform/core/worker_pool.h"

namespace halcyte {

class ExtensionCache;

class ExtensionCacheQueue {
 public:
  virtual ~ExtensionCacheQueue() = default;

  // Downloads the package; `done` gets none on success, else the failure's
  // user-facing description.
  virtual void download(const std::string& extensionID,
                        std::function<void(std::optional<std::string> failure)> done) = 0;
  // The cached package's manifest name; none when it has none or cannot be
  // read.
  virtual void extractName(const std::string& extensionID,
                           std::function<void(std::optional<std::string> name)> done) = 0;
};

class SerialExtensionCacheQueue final : public ExtensionCacheQueue {
 public:
  static constexpr const char* label = "io.halcyte.extension-cache";

  SerialExtensionCacheQueue(ExtensionCache& cache, WorkerPool& pool, MainExecutor& executor);

  // The process's queue over ExtensionCache::shared().
  static SerialExtensionCacheQueue& shared(MainExecutor& executor);

  void download(const std::string& extensionID, std::function<void(std::optional<std::string>)> done) override;
  void extractName(const std::string& extensionID, std::function<void(std::optional<std::string>)> done) override;

 private:
  ExtensionCache& cache_;
  SerialQueue queue_;
  MainExecutor& executor_;
};

}  // namespace halcyte
