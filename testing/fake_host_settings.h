#pragma once

// HostSettings with values the test sets.

#include "Platform/settings/host_settings.h"

namespace halcyte::testing {

class FakeHostSettings final : public HostSettings {
 public:
  std::optional<std::string> keyboardLayout() override { return layout; }
  std::optional<bool> naturalScrolling() override { return scrolling; }
  std::optional<bool> darkAppearance() override { return dark; }
  std::vector<std::string> preferredLanguages() override { return languages; }
  std::optional<double> mainScreenScale() override { return scale; }
  std::optional<HostKeyRepeat> keyRepeat() override { return repeat; }
  std::vector<double> screenRefreshRates() override { return refreshRates; }

  std::optional<std::string> layout;
  std::optional<bool> scrolling;
  std::optional<bool> dark;
  std::vector<std::string> languages;
  std::optional<double> scale;
  std::optional<HostKeyRepeat> repeat;
  std::vector<double> refreshRates;
};

}  // namespace halcyte::testing
