#include "BrowserBridges/files/blocking_transfers.h"

#include <asio/post.hpp>

#include "Platform/core/worker_pool.h"

namespace halcyte {
namespace {

// Scans are spaced 15 s apart per drawer and relayed requests are capped per
// guest, so a few threads cover many windows; a transfer waits at most its
// own time limit.
constexpr unsigned kThreads = 6;

}  // namespace

void runBlockingTransfer(std::function<void()> work) {
  static WorkerPool pool(kThreads);
  asio::post(pool.context(), std::move(work));
}

}  // namespace halcyte
