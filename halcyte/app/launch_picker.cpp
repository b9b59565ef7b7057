/*
 * Supplies a stateless picker whose show() answers false and drops the completion uncalled, which
 * is how the interface reports that nothing was shown.
 */
#include "halcyte/app/launch_picker.h"

namespace halcyte {

namespace {

class NoLaunchPicker final : public LaunchPicker {
 public:
  bool show(std::optional<UUID>, Completion) override { return false; }
  bool isUp() const override { return false; }
  void bringToFront() override {}
  void close() override {}
};

}  // namespace

std::shared_ptr<LaunchPicker> LaunchPicker::unavailable() { return std::make_shared<NoLaunchPicker>(); }

}  // namespace halcyte
