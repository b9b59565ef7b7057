#pragma once

// ImageFilePicker for tests: answers each panel with the next scripted
// file (none: the user cancelled) and records what each was opened for.

#include <deque>
#include <filesystem>
#include <optional>
#include <vector>

#include "halcyte/media/image_file_picker.h"

namespace halcyte::testing {

class FakeImageFilePicker final : public ImageFilePicker {
 public:
  std::optional<std::filesystem::path> chooseImage(Purpose purpose, QWidget*) override {
    opened.push_back(purpose);
    if (answers.empty()) return std::nullopt;
    auto answer = answers.front();
    answers.pop_front();
    return answer;
  }

  std::deque<std::optional<std::filesystem::path>> answers;
  std::vector<Purpose> opened;
};

}  // namespace halcyte::testing
