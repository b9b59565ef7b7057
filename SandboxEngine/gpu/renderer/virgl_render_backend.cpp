/*
 * Drives virglrenderer's C API behind the RenderBackend interface. create registers the callbacks
 * and starts the library; the destructor shuts it down. Transfers go through staging memory:
 * attachStaging lends the library an iovec, which iovecs_ keeps alive until the resource is
 * detached or destroyed or everything is reset. Completion runs through finish, which issues a
 * numbered fence and polls until writeFence has recorded that number or a later one in lastFence_.
 */
#include "SandboxEngine/gpu/renderer/virgl_render_backend.h"

#include <sys/uio.h>

// The library's header declares C functions without saying so.
extern "C" {
#include <virglrenderer.h>
}

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace halcyte {

namespace {

// virglrenderer's transfer box (declared, not defined, by its header).
struct VirglBox {
  // The field order must match the library's own box, because boxOf hands this struct over by a
  // cast and nothing converts it.
  std::uint32_t x, y, z, w, h, d;
};
static_assert(sizeof(VirglBox) == sizeof(TransferBox));

// The result points into `into`, so the caller's VirglBox must outlive the library call that uses
// it.
virgl_box* boxOf(const TransferBox& box, VirglBox& into) {
  into = VirglBox{box.x, box.y, box.z, box.width, box.height, box.depth};
  return reinterpret_cast<virgl_box*>(&into);
}

// A fenced command waits at most this long, well inside the host's 8 s.
constexpr std::chrono::seconds fenceTimeLimit{5};

// Has static storage so that the pointer given to virgl_renderer_init stays valid after create
// returns.
virgl_renderer_callbacks callbacks{};

// The library writes its start-up and driver chatter ("gl_version 45 - core
// profile enabled") to standard error, which is the host's; it is shown only
// with HALCYTE_DEBUG.
void libraryMessage(const char* format, va_list arguments) {
  // Read once, at the first message; changing the variable later has no effect.
  static const bool debugging = std::getenv("HALCYTE_DEBUG") != nullptr;
  if (!debugging) return;
  char text[512];
  std::vsnprintf(text, sizeof text, format, arguments);
  std::string line(text);
  while (!line.empty() && line.back() == '\n') line.pop_back();
  std::fprintf(stderr, "[GPU renderer] %s\n", line.c_str());
}

}  // namespace

std::unique_ptr<VirglRenderBackend> VirglRenderBackend::create(std::string& error) {
  std::unique_ptr<VirglRenderBackend> backend(new VirglRenderBackend());
  virgl_set_debug_callback(&libraryMessage);
  callbacks.version = 1;
  callbacks.write_fence = &VirglRenderBackend::writeFence;
  // The cookie comes back with every callback; the library refuses a null one.
  const int status =
      virgl_renderer_init(backend.get(), VIRGL_RENDERER_USE_EGL | VIRGL_RENDERER_USE_SURFACELESS, &callbacks);
  if (status != 0) {
    error = "virglrenderer could not start on EGL (status " + std::to_string(status) + ")";
    return nullptr;
  }
  return backend;
}

VirglRenderBackend::~VirglRenderBackend() { virgl_renderer_cleanup(this); }

// `cookie` is the backend pointer that create passed to virgl_renderer_init.
void VirglRenderBackend::writeFence(void* cookie, std::uint32_t fence) {
  static_cast<VirglRenderBackend*>(cookie)->lastFence_ = fence;
}

RenderBackend::Capset VirglRenderBackend::capset(std::uint32_t id) {
  Capset capset;
  virgl_renderer_get_cap_set(id, &capset.maxVersion, &capset.maxSize);
  return capset;
}

bool VirglRenderBackend::fillCapset(std::uint32_t id, std::uint32_t version, std::span<std::uint8_t> into) {
  std::uint32_t maxVersion = 0, maxSize = 0;
  virgl_renderer_get_cap_set(id, &maxVersion, &maxSize);
  // The fill call below takes a bare pointer without a length, so the size has to be checked here
  // first.
  if (maxSize == 0 || maxSize > into.size()) return false;
  virgl_renderer_fill_caps(id, version, into.data());
  return true;
}

bool VirglRenderBackend::createResource(const ResourceShape& s) {
  virgl_renderer_resource_create_args args{s.id,        s.target,    s.format,    s.bind,
                                           s.width,     s.height,    s.depth,     s.arraySize,
                                           s.lastLevel, s.samples,   s.flags};
  // Created without an iovec; attachStaging supplies the memory separately.
  return virgl_renderer_resource_create(&args, nullptr, 0) == 0;
}

void VirglRenderBackend::destroyResource(std::uint32_t id) {
  // Unreference first: until then the library may still point at the iovec that the erase frees.
  virgl_renderer_resource_unref(id);
  iovecs_.erase(id);
}

// Only the address of `memory` is recorded, so it must stay valid until the staging is detached.
// The iovec lives on the heap, so its address holds when the pointer moves into the map.
bool VirglRenderBackend::attachStaging(std::uint32_t id, std::span<std::uint8_t> memory) {
  // The library keeps the iovec array itself, not a copy of it.
  auto iov = std::make_unique<iovec>(iovec{memory.data(), memory.size()});
  if (virgl_renderer_resource_attach_iov(static_cast<int>(id), iov.get(), 1) != 0) return false;
  iovecs_[id] = std::move(iov);
  return true;
}

void VirglRenderBackend::detachStaging(std::uint32_t id) {
  iovec* iov = nullptr;
  int count = 0;
  // The iovec handed back is the one iovecs_ owns, so it is dropped here and freed by the erase.
  virgl_renderer_resource_detach_iov(static_cast<int>(id), &iov, &count);
  iovecs_.erase(id);
}

bool VirglRenderBackend::writeFromStaging(const StagingTransfer& t) {
  VirglBox box;
  // A null iovec with count 0 makes the library use the staging attached to the resource.
  return virgl_renderer_transfer_write_iov(t.resource, t.context, static_cast<int>(t.level), t.stride, t.layerStride,
                                           boxOf(t.box, box), t.offset, nullptr, 0) == 0;
}

bool VirglRenderBackend::readToStaging(const StagingTransfer& t) {
  VirglBox box;
  return virgl_renderer_transfer_read_iov(t.resource, t.context, t.level, t.stride, t.layerStride, boxOf(t.box, box),
                                          t.offset, nullptr, 0) == 0;
}

bool VirglRenderBackend::readPixels(std::uint32_t id, const TransferBox& box, std::uint32_t stride,
                                    std::span<std::uint8_t> into) {
  VirglBox b;
  // Passing an iovec of its own sends the pixels straight to `into`, bypassing any attached
  // staging. A local one is enough, as it is needed only during the call.
  iovec iov{into.data(), into.size()};
  return virgl_renderer_transfer_read_iov(id, 0, 0, stride, 0, boxOf(box, b), 0, &iov, 1) == 0;
}

bool VirglRenderBackend::createContext(std::uint32_t id, std::string_view name) {
  // A string_view need not end in a null character, which c_str() guarantees.
  std::string copy(name);
  return virgl_renderer_context_create(id, static_cast<std::uint32_t>(copy.size()), copy.c_str()) == 0;
}

void VirglRenderBackend::destroyContext(std::uint32_t id) { virgl_renderer_context_destroy(id); }

void VirglRenderBackend::attachResource(std::uint32_t context, std::uint32_t resource) {
  virgl_renderer_ctx_attach_resource(static_cast<int>(context), static_cast<int>(resource));
}

void VirglRenderBackend::detachResource(std::uint32_t context, std::uint32_t resource) {
  virgl_renderer_ctx_detach_resource(static_cast<int>(context), static_cast<int>(resource));
}

bool VirglRenderBackend::submit(std::uint32_t context, std::span<const std::uint32_t> words) {
  if (words.empty()) return true;
  std::vector<std::uint32_t> copy(words.begin(), words.end());  // the library takes a mutable buffer
  // The length is counted in 32-bit words, not bytes.
  return virgl_renderer_submit_cmd(copy.data(), static_cast<int>(context), static_cast<int>(copy.size())) == 0;
}

// Blocks until the context's fence retires; false means that the fence could not be created or the
// time limit passed. With lastFence_ 0xFFFFFFFE and fence 1 the signed difference is -3, so it
// waits; with lastFence_ 2 and fence 0xFFFFFFFF it is 3, so the fence is done.
bool VirglRenderBackend::finish(std::uint32_t context) {
  if (++nextFence_ == 0) ++nextFence_;  // 0 is the value before any fence
  const std::uint32_t fence = nextFence_;
  if (virgl_renderer_create_fence(static_cast<int>(fence), context) != 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + fenceTimeLimit;
  for (;;) {
    virgl_renderer_poll();
    // Fences retire in order; the difference tolerates the counter's wrap.
    if (static_cast<std::int32_t>(lastFence_ - fence) >= 0) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

void VirglRenderBackend::reset() {
  virgl_renderer_reset();
  // Cleared only after the library's reset, since attached resources refer to these iovecs until
  // then.
  iovecs_.clear();
  lastFence_ = nextFence_;  // a reset retires every fence
}

}  // namespace halcyte
