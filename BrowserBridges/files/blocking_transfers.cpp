#include "BrowserBridges/files/blocking_transfers.h"

#include <asio/post.hpp>

#include "Platform/core/worker_pool.h"

namespace halcyte {

void runBlockingTransfer(std::function<void()> work) {
  static WorkerPool pool(kBlockingTransferThreads);
  asio::post(pool.context(), std::move(work));
}

void runShortRequest(std::function<void()> work) {
  static WorkerPool pool(kShortRequestThreads);
  asio::post(pool.context(), std::move(work));
}

}  // namespace halcyte
