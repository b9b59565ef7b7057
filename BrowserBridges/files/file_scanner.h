#pragma once

// What the download drawer needs of a malware scanner: one scan per received
// file, answered on the main sequence. VirusTotalClient is the scanner;
// tests use testing/fake_file_scanner.h.

#include <filesystem>
#include <functional>

#include "BrowserBridges/files/virus_total_error.h"
#include "BrowserBridges/files/virus_total_result.h"
#include "Platform/core/result.h"

namespace halcyte {

class FileScanner {
 public:
  using ScanOutcome = Result<VirusTotalResult, VirusTotalError>;
  using ScanDone = std::function<void(ScanOutcome outcome)>;  // main sequence

  virtual ~FileScanner() = default;

  // Scans `file`; `done` runs once, on the main sequence, never inside the
  // call. Called on the main sequence.
  virtual void scanFile(const std::filesystem::path& file, ScanDone done) = 0;
};

}  // namespace halcyte
