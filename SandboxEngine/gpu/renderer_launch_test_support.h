#pragma once

// The environment the GPU tests start the real renderer program with. Under
// the sanitizers it preloads Mesa's software driver: the GL library unloads
// the driver at exit, before LeakSanitizer's check, and what the driver still
// holds then shows as leaks of an unknown module. Kept mapped, the driver's
// own memory is scanned, and a leak of the program's is still reported.

#include <string>
#include <utility>
#include <vector>

#include "testing/built_paths.h"

namespace halcyte::gpu_test {

inline std::vector<std::pair<std::string, std::string>> rendererEnvironment() {
  if (*built::kGLTestPreload == '\0') return {};
  return {{"LD_PRELOAD", built::kGLTestPreload}};
}

}  // namespace halcyte::gpu_test
