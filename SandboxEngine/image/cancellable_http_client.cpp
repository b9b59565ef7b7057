/*
 * Ties transfers and plain waits to a cancellation token. perform tests the token before it
 * starts, then wraps the caller's progress and body handlers so that each returns false once the
 * token is cancelled; otherwise the caller's own answer stands.
 */
#include "SandboxEngine/image/cancellable_http_client.h"

#include <condition_variable>
#include <memory>
#include <mutex>

namespace halcyte {

HTTPResponse CancellableHTTPClient::perform(const HTTPRequest& request, const HTTPTransferHandlers& handlers) {
  if (cancellation_.isCancelled()) throw HTTPError(HTTPError::Code::stopped, "cancelled before the transfer began");
  HTTPTransferHandlers wrapped = handlers;
  wrapped.onProgress = [this, &handlers](const HTTPProgress& progress) {
    if (cancellation_.isCancelled()) return false;
    return handlers.onProgress ? handlers.onProgress(progress) : true;
  };
  // Wrapped only when the caller gave a body handler, so that the inner client still sees none
  // when there is none.
  if (handlers.onBody) {
    wrapped.onBody = [this, &handlers](std::string_view chunk) {
      return !cancellation_.isCancelled() && handlers.onBody(chunk);
    };
  }
  return inner_.perform(request, wrapped);
}

void waitUnlessCancelled(std::chrono::milliseconds duration, const CancellationToken& cancellation) {
  // Shared with the handler, which may still be running on the cancelling
  // thread after this wait has returned.
  struct Wake {
    std::mutex mutex;
    std::condition_variable signal;
    bool woken = false;
  };
  auto wake = std::make_shared<Wake>();
  auto registration = cancellation.onCancel([wake] {
    std::lock_guard lock(wake->mutex);
    wake->woken = true;
    wake->signal.notify_all();
  });
  {
    std::unique_lock lock(wake->mutex);
    // The predicate catches a cancel that came before this wait and ignores spurious wake-ups.
    wake->signal.wait_for(lock, duration, [&] { return wake->woken; });
  }
  cancellation.removeHandler(registration);
}

}  // namespace halcyte
