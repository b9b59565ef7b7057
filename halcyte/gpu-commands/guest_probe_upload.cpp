/*
 * Prepares text for a guest's serial console and tracks when a probe's upload is over. ProbeUpload
 * links two tasks on the main sequence: the uploader calls end(), which resumes whatever
 * awaitEnd() has parked, and awaitAcceptanceMarker then starts its time limit.
 */
#include "halcyte/gpu-commands/guest_probe_upload.h"

#include "Platform/core/cancellable_sleep.h"
#include "Platform/core/descriptor_io.h"
#include "Platform/core/encoding.h"
#include "halcyte/gpu-commands/gpu_test_environment.h"

namespace halcyte {

std::string base64Lines(std::string_view bytes, std::size_t width) {
  const std::string encoded = base64Encode(bytes);
  std::string lines;
  // The width must be above zero. For 100 bytes the encoding has 136 characters, giving lines of
  // 64, 64 and 8 with two line feeds, 138 in all.
  lines.reserve(encoded.size() + encoded.size() / width);
  for (std::size_t at = 0; at < encoded.size(); at += width) {
    if (at > 0) lines += '\n';
    lines.append(encoded, at, width);
  }
  return lines;
}

std::vector<std::string_view> chunksOf(std::string_view text, std::size_t size) {
  std::vector<std::string_view> chunks;
  for (std::size_t at = 0; at < text.size(); at += size) chunks.push_back(text.substr(at, size));
  return chunks;
}

void ProbeUpload::end(bool cancelled) {
  if (ended_) return;
  ended_ = true;
  cancelled_ = cancelled;
  // The list is moved out first, so a resumed task can use this object without disturbing the
  // loop.
  auto waiting = std::move(onEnd_);
  for (auto& resume : waiting) resume();
}

Task<void> ProbeUpload::awaitEnd(MainExecutor& executor) {
  if (ended_) co_return;
  auto ended = awaitCallback(executor, [this](std::function<void()> resume) { onEnd_.push_back(std::move(resume)); });
  co_await ended;
}

Task<bool> awaitAcceptanceMarker(MainExecutor& executor, std::shared_ptr<SerialWaiter> waiter,
                                 std::shared_ptr<ProbeUpload> upload, std::string marker,
                                 MainExecutor::Duration limit, CancellationToken cancel) {
  // The token does not interrupt this wait, so the uploader must reach end() on its way out.
  auto ended = upload->awaitEnd(executor);
  co_await ended;
  if (upload->cancelled() || cancel.isCancelled()) co_return waiter->hasRecordedLine(marker);
  auto seen = awaitMarkerLine(executor, waiter, marker, limit, cancel);
  co_return co_await seen;
}

Task<bool> writeInChunks(MainExecutor& executor, int fd, std::string text, std::size_t chunk,
                         MainExecutor::Duration pause, CancellationToken cancel, std::function<bool()> proceed) {
  // The pieces are views into text, which is taken by value so that they survive each pause.
  for (std::string_view piece : chunksOf(text, chunk)) {
    if (cancel.isCancelled() || !proceed()) co_return false;
    if (!writeAll(fd, piece)) co_return false;
    auto slept = sleepFor(executor, pause, cancel);
    co_await slept;
  }
  co_return !cancel.isCancelled();
}

}  // namespace halcyte
