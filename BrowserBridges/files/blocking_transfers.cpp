#include "BrowserBridges/files/blocking_transfers.h"

#include <asio/post.hpp>

#include "Platform/core/worker_pool.h"
#include "Platform/http/http_client.h"

namespace halcyte {

// Each pool is made after the HTTP library (and with it the TLS library) is
// set up. The TLS library's own clean-up at exit is then registered first and
// runs after the pool's destructor has joined its threads: every thread that
// made a transfer ends while its TLS state can still be freed.

void runBlockingTransfer(std::function<void()> work) {
  [[maybe_unused]] static const bool httpReady = prepareHTTPLibraries();
  static WorkerPool pool(kBlockingTransferThreads);
  asio::post(pool.context(), std::move(work));
}

void runShortRequest(std::function<void()> work) {
  [[maybe_unused]] static const bool httpReady = prepareHTTPLibraries();
  static WorkerPool pool(kShortRequestThreads);
  asio::post(pool.context(), std::move(work));
}

}  // namespace halcyte
