#pragma once

// The kept inputs of a fuzz target, testing/corpus/<target>/ with its
// regressions/ folder, for the unit tests that replay them through the
// target's checks on every build.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "testing/test_support.h"

namespace halcyte::testing {

inline std::vector<std::string> corpusInputs(std::string_view target) {
  std::vector<std::string> inputs;
  auto folder = sourceDirectory() / "testing/corpus" / target;
  if (!std::filesystem::is_directory(folder)) return inputs;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    inputs.push_back(bytes.str());
  }
  return inputs;
}

}  // namespace halcyte::testing
