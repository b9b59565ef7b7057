// Console text comes from the guest: any chunking of any bytes keeps the
// fraction within [0, 1] and never lowers it.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "SandboxEngine/image/browser_install_progress.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  halcyte::BrowserInstallProgress model;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  double last = 0;
  // The first byte of each piece chooses its length and kind.
  while (!input.empty()) {
    const auto control = static_cast<unsigned char>(input.front());
    input.remove_prefix(1);
    const std::size_t length = std::min<std::size_t>(control >> 1, input.size());
    std::string text(input.substr(0, length));
    input.remove_prefix(length);
    model.note(control & 1 ? halcyte::ProgressEvent::message(std::move(text))
                           : halcyte::ProgressEvent::consoleOutput(std::move(text)));
    if (model.fraction() < last || model.fraction() > 1) std::abort();
    last = model.fraction();
  }
  return 0;
}
