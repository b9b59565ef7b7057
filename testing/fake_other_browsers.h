#pragma once

// Other installed browsers given by the test; hand-offs are recorded.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "halcyte/delegate/other_browsers.h"

namespace halcyte::testing {

class FakeOtherBrowsers final : public OtherBrowsers {
 public:
  std::vector<ExternalBrowser> list() override { return browsers; }
  std::optional<std::string> open(const std::string& url, const ExternalBrowser& browser) override {
    opened.emplace_back(url, browser.id);
    return failure;
  }

  std::vector<ExternalBrowser> browsers;
  std::optional<std::string> failure;
  std::vector<std::pair<std::string, std::string>> opened;  // url, desktop id
};

}  // namespace halcyte::testing
