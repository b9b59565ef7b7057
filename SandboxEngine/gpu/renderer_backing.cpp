// The guest-memory side of the command processor: backing attach, the byte
// ranges and chunked copies of transfers, the VirGL stream scan of 3D submits
// and the cursor image. Every guest address comes from the guest and is
// checked before use; guest memory is copied one span piece at a time, never
// as one mapping across spans.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>

#include "Platform/core/log.h"
#include "SandboxEngine/gpu/renderer_command_processor.h"
#include "SandboxEngine/gpu/renderer_protocol.h"
#include "SandboxEngine/gpu/virtio_gpu_commands.h"

namespace halcyte {
namespace {

namespace rp = renderer_protocol;
namespace vg = virtio_gpu;

// VirGL opcodes whose transfers the host must mirror in guest memory.
constexpr std::uint32_t virglTransfer3D = 43;
// submit3D reads only the resource and direction words of this command, so it mirrors the entire
// backing.
constexpr std::uint32_t virglCopyTransfer3D = 45;
// Compared with word 13 of a transfer command, where any other value counts as an upload. The copy
// transfer tests a bit of its word 14 instead.
constexpr std::uint32_t virglTransferDirectionFromHost = 2;

std::uint64_t totalOf(const std::vector<RendererCommandProcessor::GuestSpan>& spans) {
  std::uint64_t total = 0;
  for (const auto& span : spans) total += span.count;
  return total;
}

}  // namespace

// Keeps the guest's address list on this side: the renderer is told only the resource and the
// total length, and later transfers name offsets into that length. For entries of 64 MiB at 0 and
// 64 MiB at 0x10000000 it receives 134217728 and no address.
Result<std::vector<std::uint8_t>, GPUError> RendererCommandProcessor::attachBacking(
    std::span<const std::uint8_t> command) {
  if (command.size() < vg::attachBackingHeaderSize) return fail(GPUError::probe("Short backing command"));
  const std::uint32_t resource = vg::get32(command, 24);
  const std::uint32_t count = vg::get32(command, 28);
  // The exact size match is what lets the loop below read each entry without a bounds check of its
  // own. A resource that already has a backing is refused until that one is detached.
  if (count < 1 || count > maximumBackingEntries ||
      command.size() != vg::attachBackingHeaderSize + vg::memEntrySize * count || backing_.count(resource) > 0)
    return fail(GPUError::probe("Invalid backing entries"));

  std::vector<GuestSpan> spans;
  spans.reserve(count);
  // Summed in 64 bits, since the 32-bit lengths together could wrap a 32-bit total and slip under
  // the limit.
  std::uint64_t total = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t at = vg::attachBackingHeaderSize + vg::memEntrySize * i;
    const std::uint64_t address = vg::get64(command, at);
    const std::uint32_t length = vg::get32(command, at + 8);
    // The last byte, address + length - 1, must not wrap past 2^64 - 1.
    if (length == 0 || address > UINT64_MAX - (length - 1ull) || total + length > maximumBackingBytes)
      return fail(GPUError::probe("Invalid backing range"));
    total += length;
    spans.push_back({address, length});
  }

  auto attach = vg::makeCommand(rp::cmdAttachBacking, 40);
  vg::put32(resource, 24, attach);
  vg::put64(total, 28, attach);
  auto reply = request(std::move(attach));
  if (!reply) return fail(reply.error());
  const std::uint32_t replyType = vg::typeOf(*reply);
  // When the renderer refuses, nothing is recorded and its reply type still goes back to the guest
  // as an ordinary answer, not as an error.
  if (replyType == vg::respOkNoData) backing_[resource] = std::move(spans);

  // Echoes the guest's own header, so its context and fence fields survive; only the type is
  // replaced.
  std::vector<std::uint8_t> answer(command.begin(), command.begin() + vg::headerSize);
  vg::put32(replyType, 0, answer);
  // Checked after the table update: a fenced attach returns an error, yet a backing the renderer
  // accepted stays recorded, in step with the renderer, until a detach.
  if ((vg::get32(command, vg::flagsOffset) & vg::flagFence) != 0)
    return fail(GPUError::probe("Fenced backing attach unsupported in probe"));
  return answer;
}

Result<RendererCommandProcessor::ByteRange, GPUError> RendererCommandProcessor::backingRange(
    std::uint32_t resource, std::uint64_t offset, std::uint32_t count) const {
  auto it = backing_.find(resource);
  if (it == backing_.end()) return fail(GPUError::probe("Missing transfer backing"));
  const std::uint64_t total = totalOf(it->second);
  // Subtracting from the total avoids overflow in offset + count. With a 25-byte backing and
  // offset 10, a count of 20 exceeds the 15 bytes left and fails, while 15 gives the range 10 to
  // 25.
  if (offset > total || count > total - offset) return fail(GPUError::probe("Transfer exceeds backing"));
  return ByteRange{offset, offset + count};
}

// Copies a half-open range of backing offsets between guest memory and the renderer, or the entire
// backing when `range` is empty. Uploads overlap within a window; downloads go one request at a
// time. spanIndex and spanStart form a cursor that only moves forward, so chunks must be walked in
// ascending order without gaps.
Result<void, GPUError> RendererCommandProcessor::synchronizeBacking(std::uint32_t resource, bool download,
                                                                   std::optional<ByteRange> range,
                                                                   const ReadGuest& readGuest,
                                                                   const WriteGuest& writeGuest) {
  auto it = backing_.find(resource);
  if (it == backing_.end()) return fail(GPUError::probe("Missing transfer backing"));
  const std::vector<GuestSpan> spans = it->second;  // a copy: the table may not change under the loop, but be sure
  const std::uint64_t total = totalOf(spans);
  const ByteRange whole = range.value_or(ByteRange{0, total});
  if (whole.lower > whole.upper || whole.upper > total) return fail(GPUError::probe("Transfer exceeds backing"));
  if (whole.lower == whole.upper) return {};

  // The span holding the lower bound, and where it starts in the backing.
  std::size_t spanIndex = 0;
  std::uint64_t spanStart = 0;
  // `<=` puts a bound that falls on a span's end into the next span: with spans of 10 and 70000
  // bytes, a lower bound of 10 gives spanIndex 1 and spanStart 10.
  while (spanIndex < spans.size() && spanStart + spans[spanIndex].count <= whole.lower)
    spanStart += spans[spanIndex++].count;

  // Walks the spans for `n` bytes from `offset`, handing each piece to `piece`.
  auto walk = [&](std::uint64_t offset, std::size_t n,
                  const std::function<Result<void, GPUError>(std::uint64_t address, std::size_t at, std::size_t length)>&
                      piece) -> Result<void, GPUError> {
    std::size_t done = 0;
    while (done < n) {
      if (spanIndex >= spans.size()) return fail(GPUError::probe("Short transfer backing"));
      const GuestSpan& span = spans[spanIndex];
      const std::uint64_t position = offset + done - spanStart;
      // A piece ends at the chunk's or the span's end, whichever comes first. With spans of 10,
      // 70000 and 29990 bytes, a first chunk of 65496 takes 10 and 65486; the next, of 34504,
      // takes the remaining 4514 and then 29990.
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n - done, span.count - position));
      if (auto r = piece(span.address + position, done, take); !r) return r;
      done += take;
      // The cursor stays on a partly used span, so that the next chunk continues inside it.
      if (position + take == span.count) {
        spanStart += span.count;
        ++spanIndex;
      }
    }
    return {};
  };

  // Uploads keep up to uploadWindow chunks on the way; each reply is still
  // checked, in order, and the first failure ends the transfer after the
  // chunks already sent have been answered. A full window first waits for
  // the newest chunk of its older half: the replies come in order, so the
  // thread then sleeps once per half window instead of once per chunk.
  std::deque<std::pair<InFlight, std::size_t>> onTheWay;
  auto confirmOldest = [&]() -> Result<void, GPUError> {
    auto [sent, n] = std::move(onTheWay.front());
    // Removed before its reply is judged, so a failed chunk leaves the queue too and drain always
    // comes to an end.
    onTheWay.pop_front();
    auto reply = complete(sent);
    if (!reply) return fail(reply.error());
    if (reply->size() != vg::headerSize || vg::typeOf(*reply) != vg::respOkNoData)
      return fail(GPUError::probe("Backing transfer failed"));
    // Counts confirmed chunks only, not those merely sent.
    uploadedBytes_ += n;
    uploadRequests_ += 1;
    return {};
  };
  // Waits for what is on the way; an earlier chunk's failure wins over `later`.
  auto drain = [&](Result<void, GPUError> later) -> Result<void, GPUError> {
    Result<void, GPUError> first;
    while (!onTheWay.empty()) {
      auto confirmed = confirmOldest();
      // Keeps the first failure but goes on waiting, so that no reply is left outstanding when the
      // transfer returns.
      if (first && !confirmed) first = confirmed;
    }
    return first ? later : first;
  };

  for (std::uint64_t offset = whole.lower; offset < whole.upper;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(whole.upper - offset, rp::maximumTransferChunk));
    // A download request is only a header, as its data comes in the reply; an upload carries its n
    // bytes behind the header.
    auto command = download ? vg::makeCommand(rp::cmdDownloadBacking, rp::backingTransferHeaderSize)
                            : chunkCommand(rp::cmdUploadBacking, rp::backingTransferHeaderSize + n);
    vg::put32(resource, 24, command);
    vg::put64(offset, 28, command);
    vg::put32(static_cast<std::uint32_t>(n), 36, command);
    if (!download) {
      auto gathered = walk(offset, n, [&](std::uint64_t address, std::size_t at, std::size_t length) -> Result<void, GPUError> {
        // Reads straight into the command's payload, with `at` as the piece's place within this
        // chunk.
        auto read = readGuest(address, std::span<std::uint8_t>(command).subspan(rp::backingTransferHeaderSize + at, length));
        if (!read) return fail(read.error());
        if (*read != length) return fail(GPUError::probe("Short guest upload"));
        return {};
      });
      // The half-filled chunk is never sent; only those already on the way are waited for.
      if (!gathered) return drain(gathered);
      onTheWay.emplace_back(send(std::move(command)), n);
      if (onTheWay.size() == uploadWindow) {
        // This reference must be finished with before confirmOldest starts to remove entries from
        // the front of the queue.
        InFlight& newestOfHalf = onTheWay[uploadWindow / 2 - 1].first;
        newestOfHalf.answer = newestOfHalf.await();
        for (std::size_t i = 0; i < uploadWindow / 2; ++i) {
          if (auto confirmed = confirmOldest(); !confirmed) return drain(confirmed);
        }
      }
    } else {
      auto reply = request(std::move(command));
      if (!reply) return fail(reply.error());
      // The size is checked before any write, so a short reply leaves guest memory untouched for
      // this chunk. Earlier chunks stay written.
      if (vg::typeOf(*reply) != vg::respOkNoData || reply->size() != vg::headerSize + n)
        return fail(GPUError::probe("Backing transfer failed"));
      std::span<const std::uint8_t> data = std::span<const std::uint8_t>(*reply).subspan(vg::headerSize);
      auto scattered = walk(offset, n, [&](std::uint64_t address, std::size_t at, std::size_t length) {
        return writeGuest(address, data.subspan(at, length));
      });
      if (!scattered) return scattered;
    }
    offset += n;
  }
  // Collects the uploads still in the window; after a download the queue is empty and this simply
  // succeeds.
  return drain({});
}

// Scans the entire stream before sending anything, so a malformed one has no effect. Then it
// uploads what the commands will read, forwards the submit, and downloads what they wrote once the
// reply is OK.
Result<std::vector<std::uint8_t>, GPUError> RendererCommandProcessor::submit3D(std::span<const std::uint8_t> command,
                                                                              const ReadGuest& readGuest,
                                                                              const WriteGuest& writeGuest) {
  // Sets and maps merge repeated mentions: a resource named by several whole transfers is copied
  // once in each direction.
  std::set<std::uint32_t> uploadWhole, downloadWhole;
  std::map<std::uint32_t, std::vector<ByteRange>> uploadRanges, downloadRanges;

  const std::size_t length = command.size();
  std::size_t position = vg::submit3DHeaderSize;
  while (position + 4 <= length) {
    const std::uint32_t header = vg::get32(command, position);
    const std::size_t words = header >> 16;
    // The loop condition keeps the subtraction from going below zero. With 56 bytes left, 13 words
    // fit behind the header, so a header claiming 14 is refused.
    if (words > (length - position - 4) / 4) return fail(GPUError::probe("Truncated VirGL command"));
    const std::uint32_t opcode = header & 0xff;
    // Word k of the command; k <= words was checked against the stream's end above.
    auto word = [&](std::size_t k) { return vg::get32(command, position + 4 * k); };
    if (opcode == virglTransfer3D && words >= 13) {
      const std::uint32_t resource = word(1);
      const bool fromHost = word(13) == virglTransferDirectionFromHost;
      // A buffer's transfer names a byte offset (word 12) and a size (word 9), so just that range
      // is moved. Other resources are mirrored whole.
      if (isBuffer(resource)) {
        auto range = backingRange(resource, word(12), word(9));
        if (!range) return fail(range.error());
        (fromHost ? downloadRanges : uploadRanges)[resource].push_back(*range);
      } else {
        (fromHost ? downloadWhole : uploadWhole).insert(resource);
      }
    } else if (opcode == virglCopyTransfer3D && words == 14) {
      ((word(14) & 2) != 0 ? downloadWhole : uploadWhole).insert(word(12));
    }
    // Skips the header word as well: 13 words advance the position by 56 bytes.
    position += 4 * (words + 1);
  }
  // Catches one to three leftover bytes, and also a command shorter than the submit header, for
  // which the loop never runs.
  if (position != length) return fail(GPUError::probe("Unaligned VirGL command"));

  for (std::uint32_t resource : uploadWhole) {
    if (auto r = synchronizeBacking(resource, false, std::nullopt, readGuest, writeGuest); !r) return fail(r.error());
  }
  for (const auto& [resource, ranges] : uploadRanges) {
    // The whole upload has already covered these ranges.
    if (uploadWhole.count(resource)) continue;
    for (const auto& range : ranges) {
      if (auto r = synchronizeBacking(resource, false, range, readGuest, writeGuest); !r) return fail(r.error());
    }
  }
  auto reply = forwardWithBookkeeping(command);
  if (!reply) return reply;
  // A refused submit is still returned as the reply, but nothing is copied down for it.
  if (vg::typeOf(*reply) == vg::respOkNoData) {
    for (std::uint32_t resource : downloadWhole) {
      if (auto r = synchronizeBacking(resource, true, std::nullopt, readGuest, writeGuest); !r) return fail(r.error());
    }
    for (const auto& [resource, ranges] : downloadRanges) {
      if (downloadWhole.count(resource)) continue;
      for (const auto& range : ranges) {
        if (auto r = synchronizeBacking(resource, true, range, readGuest, writeGuest); !r) return fail(r.error());
      }
    }
  }
  return reply;
}

// Needs both a recorded cursor shape and a backing, and reads the pixels from guest memory
// directly, without asking the renderer.
Result<RendererCommandProcessor::CursorImage, GPUError> RendererCommandProcessor::cursorImage(
    std::uint32_t resource, const ReadGuest& readGuest) {
  auto shape = cursorResources_.find(resource);
  auto spans = backing_.find(resource);
  if (shape == cursorResources_.end() || spans == backing_.end()) return fail(GPUError::probe("Invalid cursor resource"));
  // At most 64 x 64 x 4 bytes: the cursor-candidate rule bounds the shape.
  const std::size_t size = static_cast<std::size_t>(shape->second.width) * shape->second.height * 4;
  CursorImage image{std::vector<std::uint8_t>(size), shape->second.width, shape->second.height};
  std::size_t got = 0;
  for (const auto& span : spans->second) {
    // A backing may be larger than the image; the surplus is not read.
    if (got == size) break;
    const std::size_t take = std::min(span.count, size - got);
    auto read = readGuest(span.address, std::span<std::uint8_t>(image.rgba).subspan(got, take));
    if (!read) return fail(read.error());
    if (*read != take) return fail(GPUError::probe("Short cursor image"));
    got += take;
  }
  // A 4 x 4 image needs 64 bytes, so a 60-byte backing fails here.
  if (got < size) return fail(GPUError::probe("Short cursor backing"));

  // Traced before the swap below, so the corner bytes appear in the guest's order.
  if (options_.traceFrames && options_.traceFrames()) {
    std::size_t zeroAlpha = 0;
    for (std::size_t i = 3; i < size; i += 4) zeroAlpha += image.rgba[i] == 0;
    std::string corner = "[";
    for (std::size_t i = 0; i < 4 && i < size; ++i) corner += (i ? ", " : "") + std::to_string(image.rgba[i]);
    corner += "]";
    logLine("GPU cursor backing", "format=" + std::to_string(shape->second.format) +
                                      " zeroAlpha=" + std::to_string(zeroAlpha) + " corner=" + corner);
  }
  // Swaps the first and third byte of each pixel and leaves alpha alone: 1, 2, 3, 4 becomes 3, 2,
  // 1, 4.
  for (std::size_t i = 0; i + 3 < size; i += 4) std::swap(image.rgba[i], image.rgba[i + 2]);
  return image;
}

}  // namespace halcyte
