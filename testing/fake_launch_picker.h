#pragma once

// A launch picker that records how it was asked and answers when the test says.

#include <optional>
#include <vector>

#include "halcyte/profile-windows/launch_picker.h"

namespace halcyte::testing {

class FakeLaunchPicker final : public LaunchPicker {
 public:
  bool show(std::optional<UUID> initialProfileID, Completion completion) override {
    shows.push_back(initialProfileID);
    if (!showsPicker) return false;
    completion_ = std::move(completion);
    return true;
  }
  bool isUp() const override { return completion_ != nullptr; }
  QWidget* window() const override { return isUp() ? pickerWindow : nullptr; }
  void bringToFront() override { ++broughtToFront; }
  void close() override { finish(std::nullopt); }

  // Ends the picker with `choice`; its completion runs once.
  void finish(std::optional<LaunchChoice> choice) {
    auto completion = std::move(completion_);
    completion_ = nullptr;
    if (completion) completion(std::move(choice));
  }

  bool showsPicker = true;  // false: as with no profiles, the picker is not shown
  QWidget* pickerWindow = nullptr;  // the window it is up in, given by the test
  std::vector<std::optional<UUID>> shows;
  int broughtToFront = 0;

 private:
  Completion completion_;
};

}  // namespace halcyte::testing
