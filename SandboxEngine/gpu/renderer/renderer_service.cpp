/*
 * Executes GPU commands one at a time against a RenderBackend: handle() passes the command bytes
 * to dispatch(), which picks a handler by type, and the handler checks lengths, identifiers and
 * budgets before it calls the backend and builds a reply. The handlers share tables of resources,
 * contexts, scanout bindings and display modes, and usage counters that move together with the
 * tables. Pixels travel in steps that must come in order: create a resource, attach staging
 * memory, upload bytes into it, then transfer from staging to the resource. A resource bound to a
 * scanout is read back as a sealed memfd frame that leaves with the reply.
 */
#include "SandboxEngine/gpu/renderer/renderer_service.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>

#include "SandboxEngine/gpu/virtio_gpu_commands.h"

namespace halcyte {

namespace vg = virtio_gpu;
namespace rp = renderer_protocol;

namespace {

// Stands for a size too large to compute, so that a budget comparison refuses it instead of seeing
// a small wrapped product.
constexpr std::uint64_t saturated = std::numeric_limits<std::uint64_t>::max();

// a x b, or `saturated` on overflow.
std::uint64_t times(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product;
  // The builtin returns true when the exact product does not fit in 64 bits. Nested calls stay
  // saturated as long as the other factor is not zero, because saturated times 2 or more overflows
  // again and times 1 is unchanged.
  return __builtin_mul_overflow(a, b, &product) ? saturated : product;
}

// True when [offset, offset + count) lies within `size`.
bool within(std::uint64_t offset, std::uint64_t count, std::uint64_t size) {
  // Compares by subtraction because offset + count could wrap. With size 16, offset 8 and count 8
  // pass (8 <= 8) and count 9 fails; an offset of 17 fails the first test, so size - offset never
  // goes below zero.
  return offset <= size && count <= size - offset;
}

// Where blue, green, red and alpha sit in a 4-byte pixel of a VirGL format;
// alpha -1 for a padding byte. Nothing for the formats a display cannot show.
struct PixelLayout {
  // Each value is a byte index from 0 to 3 within the pixel in memory order; only `a` may be -1.
  int b, g, r, a;
};
// Also serves as the test for a displayable format. Each format listed takes 4 bytes a pixel,
// which the `* 4` row sizes in create2D(), transfer2D() and withFrame() rely on.
std::optional<PixelLayout> layoutOf(std::uint32_t format) {
  switch (format) {
    case 1: return PixelLayout{0, 1, 2, 3};     // B8G8R8A8
    case 2: return PixelLayout{0, 1, 2, -1};    // B8G8R8X8
    case 3: return PixelLayout{3, 2, 1, 0};     // A8R8G8B8
    case 4: return PixelLayout{3, 2, 1, -1};    // X8R8G8B8
    case 67: return PixelLayout{2, 1, 0, 3};    // R8G8B8A8
    case 68: return PixelLayout{1, 2, 3, -1};   // X8B8G8R8
    case 121: return PixelLayout{1, 2, 3, 0};   // A8B8G8R8
    case 134: return PixelLayout{2, 1, 0, -1};  // R8G8B8X8
    default: return std::nullopt;
  }
}

// The layout's pixels rewritten in place as B, G, R, A.
void toBGRA(std::span<std::uint8_t> pixels, const PixelLayout& layout) {
  // These layouts already have the colour bytes in place, so the frame is left exactly as it was
  // read.
  if (layout.b == 0 && layout.g == 1 && layout.r == 2) return;  // already BGRA (or BGRX)
  // Steps over whole pixels only; a tail shorter than 4 bytes would be left alone.
  for (std::size_t at = 0; at + 4 <= pixels.size(); at += 4) {
    std::uint8_t* p = pixels.data() + at;
    // All the source bytes are read before the first is written, since they share the same four
    // bytes. For format 3, the bytes 255, 10, 20, 30 give b = 30, g = 20, r = 10, a = 255 and are
    // stored as 30, 20, 10, 255.
    const std::uint8_t b = p[layout.b], g = p[layout.g], r = p[layout.r];
    // A padding byte holds no meaningful alpha, so the pixel is made opaque.
    const std::uint8_t a = layout.a < 0 ? 255 : p[layout.a];
    p[0] = b;
    p[1] = g;
    p[2] = r;
    p[3] = a;
  }
}

// Refuses zero as well as oversized sides. Callers that build frames or modes also cap the area at
// 33554432 pixels, so 8192 x 4096 passes but 8192 x 8192 does not.
bool displaySide(std::uint32_t side) { return side >= 1 && side <= 8192; }

// Sizes of the standard commands (the least a command of the type may have).
constexpr std::size_t create2DSize = 40;
constexpr std::size_t capsetInfoSize = 32;
constexpr std::size_t capsetSize = 32;
constexpr std::size_t contextCreateSize = 96;  // header, name length, context init, 64 name bytes
constexpr std::size_t create3DSize = 72;
// Sixteen entries of 24 bytes follow the header. The length does not depend on the scanout count;
// entries not filled in stay zero.
constexpr std::size_t displayInfoReplySize = vg::headerSize + 24 * 16;
constexpr std::size_t capsetInfoReplySize = 40;
// The 24-byte header, two 32-bit counts (8 bytes) and seven 64-bit sizes (56 bytes) make 88.
constexpr std::size_t usageReplySize = 88;

}  // namespace

// The backend must outlive the service, whose destructor still calls into it.
RendererService::RendererService(RenderBackend& backend, RendererBudgets budgets)
    : backend_(backend), budgets_(budgets) {
  // Scanout 0 starts enabled at 1024 x 768, so displayInfo() has a mode to report before the host
  // sets one.
  modes_[0] = Mode{0, 0, 1024, 768, true};
}

// Only the staging memory is detached here; the resources and contexts themselves are left to the
// backend's own teardown.
RendererService::~RendererService() {
  // The staging memory goes with the resources; the stack must let go of it first.
  for (auto& [id, resource] : resources_) {
    if (resource.staging) backend_.detachStaging(id);
  }
}

// Builds the common start of a reply. `type` 0 means the success type that fits the command, and
// `length` is raised to at least a header. The buffer begins zeroed, so fields and padding that a
// handler does not write go out as zero.
RendererServiceReply RendererService::ok(Bytes c, std::uint32_t type, std::size_t length) const {
  RendererServiceReply reply;
  reply.bytes.assign(std::max(length, vg::headerSize), 0);
  const std::uint32_t command = vg::typeOf(c);
  if (type == 0) {
    type = command == vg::cmdGetDisplayInfo ? vg::respOkDisplayInfo
           : command == vg::cmdGetCapsetInfo ? vg::respOkCapsetInfo
           : command == vg::cmdGetCapset     ? vg::respOkCapset
                                             : vg::respOkNoData;
  }
  vg::put32(type, 0, reply.bytes);
  // The reply answers the request's header: the fence flag and id, the context.
  const std::uint32_t fenced = vg::get32(c, vg::flagsOffset) & vg::flagFence;
  vg::put32(fenced, vg::flagsOffset, reply.bytes);
  // Without the fence flag the fence id in the reply stays 0. The other request flags are not
  // echoed in either case.
  if (fenced) vg::put64(vg::get64(c, vg::fenceOffset), vg::fenceOffset, reply.bytes);
  vg::put32(vg::get32(c, vg::contextOffset), vg::contextOffset, reply.bytes);
  return reply;
}

// An error reply is a bare header with an explicit error type, and it carries the same fence and
// context fields as a success, so a failed fenced command still signals its fence.
RendererServiceReply RendererService::error(Bytes c, std::uint32_t type) const { return ok(c, type, vg::headerSize); }

// Runs the command first and waits afterwards, because finish() covers only work that has already
// been queued.
RendererServiceReply RendererService::handle(Bytes c) {
  RendererServiceReply reply = dispatch(c);
  // A fenced command is answered once the work it queued has completed.
  const bool fenced = (vg::get32(c, vg::flagsOffset) & vg::flagFence) != 0;
  // A command that failed is answered at once, without a wait.
  if (fenced && vg::typeOf(reply.bytes) < vg::firstErrorResponse &&
      !backend_.finish(vg::get32(c, vg::contextOffset))) {
    // The new reply replaces the whole earlier one, including any frame it held. State the handler
    // changed, such as a created resource, stays changed.
    return error(c, vg::respErrUnspec);
  }
  return reply;
}

// The length check comes before the switch, so handlers can rely on a complete header and check
// only what lies beyond it. Standard commands are held to a minimum length; the renderer's own
// (the `rp::` ones) must match their length exactly, with upload() counting its payload.
RendererServiceReply RendererService::dispatch(Bytes c) {
  if (c.size() < vg::headerSize) return error(c, vg::respErrUnspec);
  switch (vg::typeOf(c)) {
    case vg::cmdGetDisplayInfo: return displayInfo(c);
    case vg::cmdResourceCreate2D: return create2D(c);
    case vg::cmdResourceUnref: return unref(c);
    case vg::cmdSetScanout: return setScanout(c);
    case vg::cmdResourceFlush: return flush(c);
    case vg::cmdTransferToHost2D: return transfer2D(c);
    case vg::cmdResourceDetachBacking: return detachBacking(c);
    case vg::cmdGetCapsetInfo: return capsetInfo(c);
    case vg::cmdGetCapset: return capsetData(c);
    case vg::cmdCtxCreate: return contextCreate(c);
    case vg::cmdCtxDestroy: return contextDestroy(c);
    case vg::cmdCtxAttachResource: return contextResource(c, true);
    case vg::cmdCtxDetachResource: return contextResource(c, false);
    case vg::cmdResourceCreate3D: return create3D(c);
    case vg::cmdTransferToHost3D: return transfer3D(c, true);
    case vg::cmdTransferFromHost3D: return transfer3D(c, false);
    case vg::cmdSubmit3D: return submit(c);
    case rp::cmdReset: return reset(c);
    case rp::cmdAttachBacking: return attachStaging(c);
    case rp::cmdUploadBacking: return upload(c);
    case rp::cmdDownloadBacking: return download(c);
    case rp::cmdSetDisplaySize: return setDisplaySize(c);
    case rp::cmdSetScanoutCount: return setScanoutCount(c);
    case rp::cmdSetDesktopSize: return setDesktopSize(c);
    case rp::cmdCaptureScanout: return capture(c);
    case rp::cmdSetOutputGeometry: return setOutputGeometry(c);
    case rp::cmdResourceUsage: return resourceUsage(c);
    default:
      // Among them the guest's own backing attach: guest memory never comes here.
      return error(c, vg::respErrUnspec);
  }
}

RendererServiceReply RendererService::displayInfo(Bytes c) {
  RendererServiceReply reply = ok(c, vg::respOkDisplayInfo, displayInfoReplySize);
  for (std::uint32_t i = 0; i < scanoutCount_; ++i) {
    const Mode& mode = modes_[i];
    // Scanout 0 starts at byte 24 and scanout 1 at 48. The last 4 bytes of each 24-byte entry are
    // not written and stay zero.
    const std::size_t at = vg::headerSize + 24 * i;
    vg::put32(mode.x, at, reply.bytes);
    vg::put32(mode.y, at + 4, reply.bytes);
    vg::put32(mode.width, at + 8, reply.bytes);
    vg::put32(mode.height, at + 12, reply.bytes);
    vg::put32(mode.enabled ? 1 : 0, at + 16, reply.bytes);
  }
  return reply;
}

// Translates a zero-based index into a capset id, so index 0 asks about id 1. The backend's limits
// are passed on as they are, even a maximum size of 0, which capsetData() then refuses.
RendererServiceReply RendererService::capsetInfo(Bytes c) {
  if (c.size() < capsetInfoSize) return error(c, vg::respErrUnspec);
  const std::uint32_t index = vg::get32(c, 24);
  if (index > 1) return error(c, vg::respErrInvalidParameter);  // two capsets: VIRGL and VIRGL2
  const std::uint32_t id = index + 1;
  const RenderBackend::Capset capset = backend_.capset(id);
  RendererServiceReply reply = ok(c, vg::respOkCapsetInfo, capsetInfoReplySize);
  vg::put32(id, 24, reply.bytes);
  vg::put32(capset.maxVersion, 28, reply.bytes);
  vg::put32(capset.maxSize, 32, reply.bytes);
  return reply;
}

RendererServiceReply RendererService::capsetData(Bytes c) {
  if (c.size() < capsetSize) return error(c, vg::respErrUnspec);
  const std::uint32_t id = vg::get32(c, 24), version = vg::get32(c, 28);
  if (id != 1 && id != 2) return error(c, vg::respErrInvalidParameter);
  const RenderBackend::Capset capset = backend_.capset(id);
  // A maximum size of 0 means there is no such capset to fetch. The last condition keeps header
  // plus data within the largest reply the protocol allows.
  if (capset.maxSize == 0 || version > capset.maxVersion ||
      capset.maxSize > rp::maximumReplySize - vg::headerSize) {
    return error(c, vg::respErrInvalidParameter);
  }
  // The reply is sized to the capset's maximum, so the backend gets exactly maxSize zeroed bytes
  // to fill, and bytes it does not write stay zero.
  RendererServiceReply reply = ok(c, vg::respOkCapset, vg::headerSize + capset.maxSize);
  if (!backend_.fillCapset(id, version, std::span(reply.bytes).subspan(vg::headerSize)))
    return error(c, vg::respErrInvalidParameter);
  return reply;
}

// The 2D command carries only an id, format, width and height; the remaining fields are fixed
// here. Only displayable formats are accepted, so a 2D resource can later be bound to a scanout.
RendererServiceReply RendererService::create2D(Bytes c) {
  if (c.size() < create2DSize) return error(c, vg::respErrUnspec);
  ResourceShape shape;
  shape.id = vg::get32(c, 24);
  shape.format = vg::get32(c, 28);
  shape.width = vg::get32(c, 32);
  shape.height = vg::get32(c, 36);
  shape.target = 2;  // a 2D texture
  shape.bind = 1u << 1;  // render target
  shape.depth = shape.arraySize = 1;
  shape.flags = 1;  // rows top first
  if (!layoutOf(shape.format) || shape.width == 0 || shape.height == 0 || shape.width > maximumTextureSide ||
      shape.height > maximumTextureSide) {
    return error(c, vg::respErrInvalidParameter);
  }
  // A 1024 x 768 resource is charged 1024 * 768 * 4 = 3145728 bytes.
  return createResource(c, shape, false, times(times(shape.width, shape.height), 4));
}

// Takes the whole shape from the command and bounds it before the backend sees it. The format and
// bind flags are passed on unchecked here, so the backend decides whether it supports the
// combination.
RendererServiceReply RendererService::create3D(Bytes c) {
  if (c.size() < create3DSize) return error(c, vg::respErrUnspec);
  ResourceShape s;
  s.id = vg::get32(c, 24);
  s.target = vg::get32(c, 28);
  s.format = vg::get32(c, 32);
  s.bind = vg::get32(c, 36);
  s.width = vg::get32(c, 40);
  s.height = vg::get32(c, 44);
  s.depth = vg::get32(c, 48);
  s.arraySize = vg::get32(c, 52);
  s.lastLevel = vg::get32(c, 56);
  s.samples = vg::get32(c, 60);
  s.flags = vg::get32(c, 64);
  const bool buffer = s.target == 0;
  // Targets: buffer, 1D, 2D, 3D, cube, rectangle, 1D array, 2D array, cube array.
  if (s.target > 8 || s.width == 0 || s.lastLevel > 14 || s.samples > 32) return error(c, vg::respErrInvalidParameter);
  if (!buffer && (s.width > maximumTextureSide || s.height > maximumTextureSide || s.depth > 2048 ||
                  s.arraySize > 2048)) {
    return error(c, vg::respErrInvalidParameter);
  }
  // Storage estimated at 4 bytes a texel, twice that with a mip chain.
  std::uint64_t bytes = s.width;
  // A buffer is charged its width in bytes. For a texture, a height, depth, array size or sample
  // count of 0 counts as 1, so the estimate never collapses to zero. A 256 x 256 texture with all
  // of these at 0 or 1 costs 65536 * 4 = 262144 bytes.
  if (!buffer) {
    bytes = times(times(times(times(bytes, std::max(s.height, 1u)), std::max(s.depth, 1u)),
                        std::max(s.arraySize, 1u)),
                  times(std::max(s.samples, 1u), 4));
    // A full mip chain adds about a third in 2D, so doubling errs high. The 256 x 256 texture
    // above becomes 524288 bytes.
    if (s.lastLevel > 0) bytes = times(bytes, 2);
  }
  return createResource(c, s, buffer, bytes);
}

// The last step shared by create2D() and create3D(). Nothing is recorded until the backend has
// accepted the shape, so a refusal leaves the table and counters as they were.
RendererServiceReply RendererService::createResource(Bytes c, const ResourceShape& shape, bool buffer,
                                                     std::uint64_t bytes) {
  // Id 0 is reserved: a binding with resource 0 means that nothing is shown. An id in use must be
  // released with unref before it can be created again.
  if (shape.id == 0 || resources_.count(shape.id)) return error(c, vg::respErrInvalidResourceId);
  // usage_.gpuBytes never exceeds the budget, because each addition passes this check, so the
  // subtraction cannot wrap. Adding `bytes` to the usage instead could overflow for a saturated
  // size.
  if (resources_.size() >= budgets_.resources || bytes > budgets_.resourceBytes ||
      bytes > budgets_.gpuBytes - usage_.gpuBytes) {
    return error(c, vg::respErrOutOfMemory);
  }
  if (!backend_.createResource(shape)) return error(c, vg::respErrInvalidParameter);
  Resource& resource = resources_[shape.id];
  resource.shape = shape;
  resource.buffer = buffer;
  // The charge is stored with the resource so that forgetResource() gives back exactly the amount
  // added here.
  resource.gpuBytes = bytes;
  usage_.gpuBytes += bytes;
  usage_.peakGpuBytes = std::max(usage_.peakGpuBytes, usage_.gpuBytes);
  usage_.resources = static_cast<std::uint32_t>(resources_.size());
  return ok(c);
}

// Does nothing when no staging is attached, so callers need not check first.
void RendererService::releaseStaging(Resource& resource) {
  if (!resource.staging) return;
  // The backend must drop its pointer before the memory is freed on the next line.
  backend_.detachStaging(resource.shape.id);
  resource.staging.reset();
  usage_.stagingBytes -= resource.stagingBytes;
  resource.stagingBytes = 0;
}

// The one path that removes a single resource. The staging goes first, while the backend still
// knows the id, and the charge is returned before erase() invalidates `found`.
void RendererService::forgetResource(std::uint32_t id) {
  auto found = resources_.find(id);
  if (found == resources_.end()) return;
  releaseStaging(found->second);
  backend_.destroyResource(id);
  usage_.gpuBytes -= found->second.gpuBytes;
  resources_.erase(found);
  usage_.resources = static_cast<std::uint32_t>(resources_.size());
  // A scanout must not keep showing a dead id: if the id were created again, the old rectangle
  // would apply to a resource it was never checked against.
  for (Binding& binding : bindings_) {
    if (binding.resource == id) binding = Binding{};
  }
}

RendererServiceReply RendererService::unref(Bytes c) {
  if (c.size() < vg::resourceIdCommandSize) return error(c, vg::respErrUnspec);
  const std::uint32_t id = vg::get32(c, 24);
  // forgetResource() ignores an unknown id silently, so the error the guest expects has to come
  // from here.
  if (!resources_.count(id)) return error(c, vg::respErrInvalidResourceId);
  forgetResource(id);
  return ok(c);
}

// Binds a rectangle of a resource to a scanout. For scanout 0 the reply also carries the current
// picture; other scanouts are read only through capture().
RendererServiceReply RendererService::setScanout(Bytes c) {
  if (c.size() < vg::setScanoutSize) return error(c, vg::respErrUnspec);
  const std::uint32_t x = vg::get32(c, 24), y = vg::get32(c, 28), width = vg::get32(c, 32), height = vg::get32(c, 36);
  const std::uint32_t scanout = vg::get32(c, 40), id = vg::get32(c, 44);
  if (scanout >= scanoutCount_) return error(c, vg::respErrInvalidScanoutId);
  // Resource 0 switches the scanout off; the rectangle is not examined.
  if (id == 0) {
    bindings_[scanout] = Binding{};
    return ok(c);
  }
  auto found = resources_.find(id);
  if (found == resources_.end()) return error(c, vg::respErrInvalidResourceId);
  const ResourceShape& shape = found->second.shape;
  // The rectangle must make a frame the host accepts.
  if (found->second.buffer || !layoutOf(shape.format) || !displaySide(width) || !displaySide(height) ||
      !within(x, width, shape.width) || !within(y, height, shape.height) || times(width, height) > 33554432) {
    return error(c, vg::respErrInvalidParameter);
  }
  // The rectangle was checked against the resource's shape, which does not change while the id
  // exists, so withFrame() can use it later without checking again.
  bindings_[scanout] = Binding{id, x, y, width, height};
  return scanout == 0 ? withFrame(ok(c), 0) : ok(c);
}

// Only the resource id is read from the command. The flushed rectangle at bytes 24 to 39 is
// ignored, and the frame covers the whole bound rectangle.
RendererServiceReply RendererService::flush(Bytes c) {
  if (c.size() < vg::resourceFlushSize) return error(c, vg::respErrUnspec);
  const std::uint32_t id = vg::get32(c, 40);
  if (!resources_.count(id)) return error(c, vg::respErrInvalidResourceId);
  // The other scanouts' frames are the host's captures.
  return bindings_[0].resource == id ? withFrame(ok(c), 0) : ok(c);
}

// Adds the scanout's picture to a successful reply. When nothing is bound or any step fails, the
// reply goes back unchanged: still a success, but without a frame.
RendererServiceReply RendererService::withFrame(RendererServiceReply reply, std::uint32_t scanout) {
  const Binding binding = bindings_[scanout];
  auto found = resources_.find(binding.resource);
  if (binding.resource == 0 || found == resources_.end()) return reply;
  const auto layout = layoutOf(found->second.shape.format);
  if (!layout) return reply;
  // Widened before multiplying. The limits in setScanout() keep a frame to 33554432 * 4 =
  // 134217728 bytes, so the sizes fit the 32-bit row length and the memfd calls below.
  const std::uint64_t rowBytes = std::uint64_t{binding.width} * 4;
  const std::uint64_t size = rowBytes * binding.height;
  // Read into memory of this process, then write the frame in one go: the
  // kernel fills a fresh memfd far faster by pwrite than by faults through
  // a shared mapping.
  frameScratch_.resize(size);
  // The scratch buffer may be reused from frame to frame, so the span covers just this frame's
  // bytes.
  std::span<std::uint8_t> pixels(frameScratch_.data(), size);
  if (!backend_.readPixels(binding.resource, TransferBox{binding.x, binding.y, 0, binding.width, binding.height, 1},
                           static_cast<std::uint32_t>(rowBytes), pixels)) {
    return reply;
  }
  toBGRA(pixels, *layout);
  UniqueFd memory(::memfd_create("halcyte-frame", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  // The file gets its full size before it is written, since the grow and shrink seals later fix
  // its length.
  if (!memory || ::ftruncate(memory.get(), static_cast<off_t>(size)) != 0) return reply;
  // pwrite() may store less than asked, so the loop continues from the bytes already written. An
  // interrupted call is repeated; any other error, or no progress, gives up the frame.
  for (std::uint64_t written = 0; written < size;) {
    const ssize_t n = ::pwrite(memory.get(), pixels.data() + written, size - written, static_cast<off_t>(written));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return reply;
    written += static_cast<std::uint64_t>(n);
  }
  // Sealed before it leaves: the host maps a frame that can neither change
  // nor shrink under it.
  if (::fcntl(memory.get(), F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0) return reply;
  // Ownership of the descriptor moves into the reply. On the earlier returns, UniqueFd closes it.
  reply.frame = std::move(memory);
  reply.frameInfo = rp::FrameInfo{binding.width, binding.height, static_cast<std::uint32_t>(rowBytes),
                                  0x42475241, size, 0, rp::FrameHandle::memfd};
  return reply;
}

// Copies a rectangle from staging into level 0 of a displayable resource, using context 0. The
// command has no stride, so the rows are taken to be as far apart as the resource is wide.
RendererServiceReply RendererService::transfer2D(Bytes c) {
  if (c.size() < vg::transferToHost2DSize) return error(c, vg::respErrUnspec);
  const std::uint32_t x = vg::get32(c, 24), y = vg::get32(c, 28), width = vg::get32(c, 32), height = vg::get32(c, 36);
  const std::uint64_t offset = vg::get64(c, 40);
  const std::uint32_t id = vg::get32(c, 48);
  auto found = resources_.find(id);
  if (found == resources_.end()) return error(c, vg::respErrInvalidResourceId);
  Resource& resource = found->second;
  const ResourceShape& shape = resource.shape;
  if (resource.buffer || !layoutOf(shape.format) || !resource.staging || !within(x, width, shape.width) ||
      !within(y, height, shape.height)) {
    return error(c, vg::respErrInvalidParameter);
  }
  // An empty rectangle succeeds without work. It has to leave here because height - 1 below would
  // wrap for a height of 0.
  if (width == 0 || height == 0) return ok(c);
  // Rows lie a resource row apart in the staging memory; the last needs only its own width.
  const std::uint64_t stride = std::uint64_t{shape.width} * 4;
  // For a resource 1024 wide and a 100 x 10 rectangle, the stride is 4096 and the span 4096 * 9 +
  // 400 = 37264 bytes. Asking for ten full rows would refuse a rectangle that ends at the right
  // edge of the last row.
  const std::uint64_t span = times(stride, height - 1) + std::uint64_t{width} * 4;
  if (span == saturated || !within(offset, span, resource.stagingBytes)) return error(c, vg::respErrInvalidParameter);
  StagingTransfer transfer{id, 0, 0, static_cast<std::uint32_t>(stride), 0, {x, y, 0, width, height, 1}, offset};
  if (!backend_.writeFromStaging(transfer)) return error(c, vg::respErrInvalidParameter);
  return ok(c);
}

RendererServiceReply RendererService::detachBacking(Bytes c) {
  if (c.size() < vg::resourceIdCommandSize) return error(c, vg::respErrUnspec);
  auto found = resources_.find(vg::get32(c, 24));
  if (found == resources_.end()) return error(c, vg::respErrInvalidResourceId);
  // Succeeds even when no staging was attached.
  releaseStaging(found->second);
  return ok(c);
}

// The new context's id comes from the header's context field, not from the body.
RendererServiceReply RendererService::contextCreate(Bytes c) {
  if (c.size() < contextCreateSize) return error(c, vg::respErrUnspec);
  const std::uint32_t id = vg::get32(c, vg::contextOffset);
  // Id 0 cannot be created because transfers use it for the renderer's own context.
  if (id == 0 || contexts_.count(id)) return error(c, vg::respErrInvalidContextId);
  // Context initialisation is not offered: only the default (VirGL) context.
  if (vg::get32(c, 28) != 0) return error(c, vg::respErrInvalidParameter);
  if (contexts_.size() >= budgets_.contexts) return error(c, vg::respErrOutOfMemory);
  // The claimed length is cut to the 64 bytes the command has room for, then the name ends at its
  // first NUL, if there is one. The view points into the command and lasts only as long as it
  // does.
  const std::size_t nameLength = std::min<std::size_t>(vg::get32(c, 24), 64);
  std::string_view name(reinterpret_cast<const char*>(c.data()) + 32, nameLength);
  name = name.substr(0, name.find('\0'));
  if (!backend_.createContext(id, name)) return error(c, vg::respErrUnspec);
  contexts_.insert(id);
  usage_.contexts = static_cast<std::uint32_t>(contexts_.size());
  return ok(c);
}

RendererServiceReply RendererService::contextDestroy(Bytes c) {
  const std::uint32_t id = vg::get32(c, vg::contextOffset);
  // Context 0 is never in the set, so it is refused here as unknown. Resources live on when a
  // context goes.
  if (!contexts_.count(id)) return error(c, vg::respErrInvalidContextId);
  backend_.destroyContext(id);
  contexts_.erase(id);
  usage_.contexts = static_cast<std::uint32_t>(contexts_.size());
  return ok(c);
}

// Both ids must exist, but which resources a context holds is not recorded here; that link is kept
// by the backend alone.
RendererServiceReply RendererService::contextResource(Bytes c, bool attach) {
  if (c.size() < vg::resourceIdCommandSize) return error(c, vg::respErrUnspec);
  const std::uint32_t context = vg::get32(c, vg::contextOffset), id = vg::get32(c, 24);
  if (!contexts_.count(context)) return error(c, vg::respErrInvalidContextId);
  if (!resources_.count(id)) return error(c, vg::respErrInvalidResourceId);
  if (attach) backend_.attachResource(context, id);
  else backend_.detachResource(context, id);
  return ok(c);
}

// Handles both directions with the same checks; `toHost` chooses staging to resource, otherwise
// resource to staging. Unlike transfer2D(), the level, stride and layer stride come from the
// command.
RendererServiceReply RendererService::transfer3D(Bytes c, bool toHost) {
  if (c.size() < vg::transfer3DSize) return error(c, vg::respErrUnspec);
  StagingTransfer t;
  t.box = TransferBox{vg::get32(c, 24), vg::get32(c, 28), vg::get32(c, 32),
                      vg::get32(c, 36), vg::get32(c, 40), vg::get32(c, 44)};
  t.offset = vg::get64(c, 48);
  t.resource = vg::get32(c, 56);
  t.level = vg::get32(c, 60);
  t.stride = vg::get32(c, 64);
  t.layerStride = vg::get32(c, 68);
  t.context = vg::get32(c, vg::contextOffset);
  // Context 0 is allowed without a table entry; it names the renderer's own context.
  if (t.context != 0 && !contexts_.count(t.context)) return error(c, vg::respErrInvalidContextId);
  auto found = resources_.find(t.resource);
  if (found == resources_.end()) return error(c, vg::respErrInvalidResourceId);
  const Resource& resource = found->second;
  // Staging must be attached, since it is one end of the copy in both directions.
  if (!resource.staging || t.level > resource.shape.lastLevel || !within(t.box.x, t.box.width, resource.shape.width))
    return error(c, vg::respErrInvalidParameter);
  // A buffer moves the box's bytes at the offset; a texture's rows are checked by the stack.
  if (resource.buffer ? !within(t.offset, t.box.width, resource.stagingBytes) : t.offset > resource.stagingBytes)
    return error(c, vg::respErrInvalidParameter);
  const bool done = toHost ? backend_.writeFromStaging(t) : backend_.readToStaging(t);
  return done ? ok(c) : error(c, vg::respErrInvalidParameter);
}

RendererServiceReply RendererService::submit(Bytes c) {
  if (c.size() < vg::submit3DHeaderSize) return error(c, vg::respErrUnspec);
  const std::uint32_t context = vg::get32(c, vg::contextOffset), size = vg::get32(c, 24);
  if (!contexts_.count(context)) return error(c, vg::respErrInvalidContextId);
  // The stream must be whole words that lie within the command; bytes after `size` are ignored.
  // dispatch() and the check above guarantee the subtraction does not wrap.
  if (size % 4 != 0 || size > c.size() - vg::submit3DHeaderSize) return error(c, vg::respErrInvalidParameter);
  // The words are copied out because the payload is a byte span with no promise of 32-bit
  // alignment, while the backend takes a span of words.
  std::vector<std::uint32_t> words(size / 4);
  for (std::size_t i = 0; i < words.size(); ++i) words[i] = vg::get32(c, vg::submit3DHeaderSize + 4 * i);
  return backend_.submit(context, words) ? ok(c) : error(c, vg::respErrInvalidParameter);
}

// Returns to an empty set of resources and contexts. Display modes, the scanout count, the desktop
// size and the peak counters are kept.
RendererServiceReply RendererService::reset(Bytes c) {
  if (c.size() != vg::headerSize) return error(c, vg::respErrUnspec);
  // Must come before backend_.reset(), which destroys the resources that these detach calls name.
  for (auto& [id, resource] : resources_) releaseStaging(resource);
  backend_.reset();
  resources_.clear();
  contexts_.clear();
  bindings_.fill(Binding{});
  usage_.resources = usage_.contexts = 0;
  usage_.gpuBytes = usage_.stagingBytes = 0;
  return ok(c);
}

// Gives a resource zeroed staging memory owned by this service. The command has the same header as
// upload() and download(), but here the 64-bit field is the total size and the count field must be
// 0.
RendererServiceReply RendererService::attachStaging(Bytes c) {
  if (c.size() != rp::backingTransferHeaderSize) return error(c, vg::respErrUnspec);
  const std::uint32_t id = vg::get32(c, 24);
  const std::uint64_t total = vg::get64(c, 28);
  auto found = resources_.find(id);
  if (found == resources_.end()) return error(c, vg::respErrInvalidResourceId);
  Resource& resource = found->second;
  // A second attach is refused: replacing the memory would free a block the backend still points
  // to. It must be detached first.
  if (resource.staging || total == 0 || vg::get32(c, 36) != 0) return error(c, vg::respErrInvalidParameter);
  // One resource's staging is held to the per-resource limit and the sum to the staging budget. As
  // with GPU bytes, the usage never passes the budget, so the subtraction cannot wrap.
  if (total > budgets_.resourceBytes || total > budgets_.stagingBytes - usage_.stagingBytes)
    return error(c, vg::respErrOutOfMemory);
  // The trailing parentheses zero the memory, so a download before any upload returns zeros. With
  // nothrow, a failed allocation becomes an out-of-memory reply instead of an exception.
  std::unique_ptr<std::uint8_t[]> memory(new (std::nothrow) std::uint8_t[total]());
  if (!memory) return error(c, vg::respErrOutOfMemory);
  // Ownership moves to the resource only after the backend agrees; on a refusal the block is freed
  // here and the counters are untouched.
  if (!backend_.attachStaging(id, std::span(memory.get(), total))) return error(c, vg::respErrInvalidParameter);
  resource.staging = std::move(memory);
  resource.stagingBytes = total;
  usage_.stagingBytes += total;
  usage_.peakStagingBytes = std::max(usage_.peakStagingBytes, usage_.stagingBytes);
  return ok(c);
}

// Writes the command's payload into staging at an offset, so large backings can be filled in
// pieces. The resource itself changes only with a later transfer command.
RendererServiceReply RendererService::upload(Bytes c) {
  if (c.size() < rp::backingTransferHeaderSize) return error(c, vg::respErrUnspec);
  const std::uint32_t id = vg::get32(c, 24), count = vg::get32(c, 36);
  const std::uint64_t offset = vg::get64(c, 28);
  // The payload must be exactly as long as the count says, which also makes the memcpy() source
  // length right.
  if (c.size() - rp::backingTransferHeaderSize != count) return error(c, vg::respErrUnspec);
  auto found = resources_.find(id);
  if (found == resources_.end()) return error(c, vg::respErrInvalidResourceId);
  Resource& resource = found->second;
  if (!resource.staging || !within(offset, count, resource.stagingBytes)) return error(c, vg::respErrInvalidParameter);
  std::memcpy(resource.staging.get() + offset, c.data() + rp::backingTransferHeaderSize, count);
  return ok(c);
}

// Returns staging bytes as they stand; a transfer from the resource has to run first for them to
// hold its current contents.
RendererServiceReply RendererService::download(Bytes c) {
  if (c.size() != rp::backingTransferHeaderSize) return error(c, vg::respErrUnspec);
  const std::uint32_t id = vg::get32(c, 24), count = vg::get32(c, 36);
  const std::uint64_t offset = vg::get64(c, 28);
  auto found = resources_.find(id);
  if (found == resources_.end()) return error(c, vg::respErrInvalidResourceId);
  const Resource& resource = found->second;
  // The count is capped so that header and data fit one reply; a larger range takes several
  // commands with rising offsets.
  if (!resource.staging || count > rp::maximumReplySize - vg::headerSize ||
      !within(offset, count, resource.stagingBytes)) {
    return error(c, vg::respErrInvalidParameter);
  }
  RendererServiceReply reply = ok(c, vg::respOkNoData, vg::headerSize + count);
  std::memcpy(reply.bytes.data() + vg::headerSize, resource.staging.get() + offset, count);
  return reply;
}

RendererServiceReply RendererService::setDisplaySize(Bytes c) {
  if (c.size() != 32) return error(c, vg::respErrUnspec);
  const std::uint32_t width = vg::get32(c, 24), height = vg::get32(c, 28);
  if (!displaySide(width) || !displaySide(height) || times(width, height) > 33554432)
    return error(c, vg::respErrInvalidParameter);
  // Also moves the output back to position 0, 0 and enables it. The current binding is not
  // touched; the guest learns the new mode through displayInfo().
  modes_[0] = Mode{0, 0, width, height, true};
  return ok(c);
}

RendererServiceReply RendererService::setScanoutCount(Bytes c) {
  if (c.size() != 28) return error(c, vg::respErrUnspec);
  const std::uint32_t count = vg::get32(c, 24);
  if (count < 1 || count > maximumScanouts) return error(c, vg::respErrInvalidParameter);
  // Scanouts beyond the new count lose their mode and binding, so raising the count later finds
  // them blank rather than with old contents.
  for (std::uint32_t i = count; i < maximumScanouts; ++i) {
    modes_[i] = Mode{};
    bindings_[i] = Binding{};
  }
  scanoutCount_ = count;
  return ok(c);
}

RendererServiceReply RendererService::setDesktopSize(Bytes c) {
  if (c.size() != 32) return error(c, vg::respErrUnspec);
  const std::uint32_t width = vg::get32(c, 24), height = vg::get32(c, 28);
  // Only the sides are limited here; the area limit for single displays does not apply.
  if (!displaySide(width) || !displaySide(height)) return error(c, vg::respErrInvalidParameter);
  desktopWidth_ = width;
  desktopHeight_ = height;
  return ok(c);
}

// Places one output on the desktop. A disabled output must still have a valid size.
RendererServiceReply RendererService::setOutputGeometry(Bytes c) {
  if (c.size() != 48) return error(c, vg::respErrUnspec);
  const std::uint32_t index = vg::get32(c, 24), width = vg::get32(c, 28), height = vg::get32(c, 32);
  const std::uint32_t enabled = vg::get32(c, 36), x = vg::get32(c, 40), y = vg::get32(c, 44);
  if (index >= scanoutCount_) return error(c, vg::respErrInvalidScanoutId);
  // The output must end within 8192 on both axes: x = 4096 with width 4096 passes, width 4097 does
  // not.
  if (!displaySide(width) || !displaySide(height) || enabled > 1 || !within(x, width, 8192) ||
      !within(y, height, 8192) || times(width, height) > 33554432) {
    return error(c, vg::respErrInvalidParameter);
  }
  modes_[index] = Mode{x, y, width, height, enabled == 1};
  return ok(c);
}

// Reads any active scanout on request, including 0. An unbound one gives a success reply without a
// frame.
RendererServiceReply RendererService::capture(Bytes c) {
  if (c.size() != 28) return error(c, vg::respErrUnspec);
  const std::uint32_t scanout = vg::get32(c, 24);
  if (scanout >= scanoutCount_) return error(c, vg::respErrInvalidScanoutId);
  return withFrame(ok(c), scanout);
}

// Reports current use, peaks and the configured budgets in one reply. It only reads the counters,
// so asking does not reset the peaks.
RendererServiceReply RendererService::resourceUsage(Bytes c) {
  if (c.size() != vg::headerSize) return error(c, vg::respErrUnspec);
  RendererServiceReply reply = ok(c, vg::respOkNoData, usageReplySize);
  vg::put32(usage_.resources, 24, reply.bytes);
  vg::put32(usage_.contexts, 28, reply.bytes);
  vg::put64(usage_.gpuBytes, 32, reply.bytes);
  vg::put64(usage_.stagingBytes, 40, reply.bytes);
  vg::put64(usage_.peakGpuBytes, 48, reply.bytes);
  vg::put64(usage_.peakStagingBytes, 56, reply.bytes);
  vg::put64(budgets_.gpuBytes, 64, reply.bytes);
  vg::put64(budgets_.stagingBytes, 72, reply.bytes);
  vg::put64(budgets_.resourceBytes, 80, reply.bytes);
  return reply;
}

}  // namespace halcyte
