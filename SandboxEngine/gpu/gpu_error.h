#pragma once

// The GPU path's error value: a fixed domain per component, code 1, and the
// message as its user-facing description.
//   "HalcyteRenderer"       the renderer client and its transport
//   "HalcyteRendererProbe"  the command processor and guest-memory transfers
//   "HalcyteGPU"            the device session and guest memory access
//   "HalcyteGPUDisplay"     the frame view

#include <string>
#include <string_view>

namespace halcyte {

struct GPUError {
  std::string domain;
  std::string message;
  int code = 1;

  const std::string& description() const { return message; }
  bool operator==(const GPUError&) const = default;

  static GPUError renderer(std::string_view message) { return {"HalcyteRenderer", std::string(message)}; }
  static GPUError probe(std::string_view message) { return {"HalcyteRendererProbe", std::string(message)}; }
  static GPUError device(std::string_view message) { return {"HalcyteGPU", std::string(message)}; }
  static GPUError display(std::string_view message) { return {"HalcyteGPUDisplay", std::string(message)}; }
};

}  // namespace halcyte
