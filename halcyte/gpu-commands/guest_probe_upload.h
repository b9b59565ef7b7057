#pragma once

// How a guest probe reaches a VM: Base64 in lines of 64 characters inside a
// here-document typed into the serial console, decoded in the guest and run
// with python3. Shared by gpu-browser and multi-gpu-browser: the line
// wrapping, the chunked write, and the end of each VM's upload, which starts
// that VM's acceptance wait (its limit counts from the upload's end, so a
// settle time before the upload never eats into it).

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/core/cancellation_token.h"
#include "Platform/core/main_executor.h"
#include "Platform/core/task.h"
#include "SandboxEngine/vm/serial_waiter.h"

namespace halcyte {

// `bytes` in Base64, in lines of `width` characters, each ended by a line
// feed but the last.
std::string base64Lines(std::string_view bytes, std::size_t width = 64);

// `text` cut into pieces of at most `size` bytes, in order.
std::vector<std::string_view> chunksOf(std::string_view text, std::size_t size);

// The end of one VM's probe upload. `cancelled`: nothing was (fully) typed,
// so no marker is to be expected from the probe.
class ProbeUpload {
 public:
  void end(bool cancelled);
  bool ended() const { return ended_; }
  bool cancelled() const { return cancelled_; }
  // Returns once end() has been called (at once when it has).
  Task<void> awaitEnd(MainExecutor& executor);

 private:
  bool ended_ = false;
  bool cancelled_ = false;
  std::vector<std::function<void()>> onEnd_;
};

// Waits for `upload` to end, then for a console line beginning with
// `marker` for `limit` from then on. An upload that ended cancelled answers
// at once: only a marker line already recorded counts.
Task<bool> awaitAcceptanceMarker(MainExecutor& executor, std::shared_ptr<SerialWaiter> waiter,
                                 std::shared_ptr<ProbeUpload> upload, std::string marker,
                                 MainExecutor::Duration limit, CancellationToken cancel);

// Writes `text` to `fd` in chunks of at most `chunk` bytes, pausing `pause`
// after each. Before each chunk `proceed()` must hold and `cancel` must not
// have fired; false when either stopped the upload or a write failed.
Task<bool> writeInChunks(MainExecutor& executor, int fd, std::string text, std::size_t chunk,
                         MainExecutor::Duration pause, CancellationToken cancel, std::function<bool()> proceed);

}  // namespace halcyte
