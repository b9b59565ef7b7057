#pragma once

// OpenPanel for tests: records what each panel was opened with and closes
// when the test chooses a file or cancels. The completion is posted to the
// main executor, as a real panel's would be.

#include <cassert>
#include <filesystem>
#include <optional>
#include <vector>

#include "BrowserBridges/files/open_panel.h"
#include "Platform/core/main_executor.h"

namespace halcyte::testing {

class FakeOpenPanel final : public OpenPanel {
 public:
  explicit FakeOpenPanel(MainExecutor& main) : main_(main) {}

  void open(const Options& options, Completion done) override {
    assert(!isOpen());
    opened.push_back(options);
    done_ = std::move(done);
  }
  void close() override {
    if (done_) ++closedByOwner;
    done_ = nullptr;
  }

  bool isOpen() const { return static_cast<bool>(done_); }
  void choose(const std::filesystem::path& file) { finish(file); }
  void cancel() { finish(std::nullopt); }

  std::vector<Options> opened;  // every open(), oldest first
  int closedByOwner = 0;        // panels closed with close()

 private:
  void finish(std::optional<std::filesystem::path> chosen) {
    assert(isOpen());
    main_.post([done = std::move(done_), chosen] { done(chosen); });
    done_ = nullptr;
  }

  MainExecutor& main_;
  Completion done_;
};

}  // namespace halcyte::testing
