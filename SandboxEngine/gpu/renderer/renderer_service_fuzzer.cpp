// Feeds the renderer's command handling arbitrary commands over the stand-in
// 3D stack. Input: commands, each a 16-bit little-endian length and that many
// bytes, handled in order by one renderer with small budgets, so that the
// state (resources, staging, scanouts, contexts) builds up across them.

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <span>

#include "SandboxEngine/gpu/renderer/renderer_service.h"
#include "testing/fake_render_backend.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  halcyte::testing::FakeRenderBackend backend;
  halcyte::RendererService service(backend, halcyte::RendererBudgets{1 << 24, 1 << 22, 1 << 22, 64, 8});
  std::span<const std::uint8_t> input(data, size);
  while (input.size() >= 2) {
    const std::size_t length = std::min<std::size_t>(input[0] | input[1] << 8, input.size() - 2);
    (void)service.handle(input.subspan(2, length));
    input = input.subspan(2 + length);
  }
  return 0;
}
