#pragma once

// The kept inputs of a fuzz target, testing/corpus/<target>/ with its
// regressions/ folder, for the unit tests that replay them through the
// target's checks on every build. A target whose folder is missing or holds
// no input of its own (regressions/ aside) fails the test that asks for it:
// its replay would pass on nothing.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "testing/test_support.h"

namespace halcyte::testing {

// The paths of the target's kept inputs, in a fixed order.
inline std::vector<std::filesystem::path> corpusFiles(std::string_view target) {
  std::vector<std::filesystem::path> files;
  auto folder = sourceDirectory() / "testing/corpus" / target;
  bool keepsInputs = false;
  if (std::filesystem::is_directory(folder)) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
      if (!entry.is_regular_file()) continue;
      keepsInputs = keepsInputs || entry.path().parent_path() == folder;
      files.push_back(entry.path());
    }
  }
  if (!keepsInputs) ADD_FAILURE() << folder.string() << " is missing or keeps no inputs";
  std::sort(files.begin(), files.end());
  return files;
}

inline std::string fileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

inline std::vector<std::string> corpusInputs(std::string_view target) {
  std::vector<std::string> inputs;
  for (const auto& path : corpusFiles(target)) inputs.push_back(fileBytes(path));
  return inputs;
}

}  // namespace halcyte::testing
