#pragma once

// FileScanner for tests: records every scan and answers it when the test
// says, through the main executor as a real scanner would.

#include <filesystem>
#include <vector>

#include "BrowserBridges/files/file_scanner.h"
#include "Platform/core/main_executor.h"

namespace halcyte::testing {

class FakeFileScanner final : public FileScanner {
 public:
  struct Scan {
    std::filesystem::path file;
    ScanDone done;
  };

  explicit FakeFileScanner(MainExecutor& main) : main_(main) {}

  void scanFile(const std::filesystem::path& file, ScanDone done) override { scans.push_back({file, std::move(done)}); }

  // Answers the scan at `index` (once).
  void answer(std::size_t index, ScanOutcome outcome) {
    auto done = std::move(scans.at(index).done);
    scans.at(index).done = nullptr;
    main_.post([done, outcome] { done(outcome); });
  }

  std::vector<Scan> scans;

 private:
  MainExecutor& main_;
};

}  // namespace halcyte::testing
