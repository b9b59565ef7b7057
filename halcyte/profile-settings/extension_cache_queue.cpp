/*
 * Runs the cache's blocking calls on a serial queue and posts each answer to the main executor.
 * Exceptions are caught inside the queued task: a download turns them into a text for the user,
 * while name reading logs them and answers with no name. In both cases the callback is called
 * once, after the work has ended.
 */
#include "halcyte/profile-settings/extension_cache_queue.h"

#include <exception>

#include "Platform/core/log.h"
#include "SandboxEngine/profiles/extension_cache.h"
#include "halcyte/app-state/app_state.h"

namespace halcyte {

SerialExtensionCacheQueue::SerialExtensionCacheQueue(ExtensionCache& cache, WorkerPool& pool, MainExecutor& executor)
    : cache_(cache), queue_(pool, label), executor_(executor) {}

// Created on the first call and never destroyed. The executor of that first call is kept; later
// calls get the same queue whatever they pass.
SerialExtensionCacheQueue& SerialExtensionCacheQueue::shared(MainExecutor& executor) {
  static auto* queue = new SerialExtensionCacheQueue(ExtensionCache::shared(), WorkerPool::shared(), executor);
  return *queue;
}

void SerialExtensionCacheQueue::download(const std::string& extensionID,
                                         std::function<void(std::optional<std::string>)> done) {
  // The task holds a bare `this`, so the queue object must outlive it. It is mutable so that
  // `done` can be moved on into the reply.
  queue_.post([this, extensionID, done = std::move(done)]() mutable {
    std::optional<std::string> failure;
    try {
      cache_.download(extensionID);
    } catch (const ExtensionCacheError& error) {
      logLine("ExtensionCache", "download of " + extensionID + " failed: " + std::string(error.what()));
      failure = error.description();
    } catch (const HTTPError& error) {
      logLine("ExtensionCache", "download of " + extensionID + " failed: " + error.detail());
      failure = error.description();
    } catch (const std::exception& error) {
      logLine("ExtensionCache", "download of " + extensionID + " failed: " + std::string(error.what()));
      failure = AppState::localizedMessage(error);
    }
    executor_.post([done = std::move(done), failure = std::move(failure)] { done(failure); });
  });
}

void SerialExtensionCacheQueue::extractName(const std::string& extensionID,
                                            std::function<void(std::optional<std::string>)> done) {
  queue_.post([this, extensionID, done = std::move(done)]() mutable {
    std::optional<std::string> name;
    try {
      name = cache_.extractName(extensionID);
    } catch (const std::exception& error) {
      logLine("ExtensionCache", "no name for " + extensionID + ": " + std::string(error.what()));
    }
    executor_.post([done = std::move(done), name = std::move(name)] { done(name); });
  });
}

}  // namespace halcyte
