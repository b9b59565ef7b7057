#pragma once

// The answer of one malware scan: engine counts and a verdict.

#include <cstdint>
#include <optional>
#include <string>

namespace halcyte {

// One scan's answer.
struct VirusTotalResult {
  // The client's verdict (the drawer has a ScanStatus of its own).
  struct ScanStatus {
    enum class Kind { threat, pending, scanning, clean };
    Kind kind = Kind::pending;
    std::int64_t positives = 0;  // threat only
    std::int64_t total = 0;      // threat only

    static ScanStatus threat(std::int64_t positives, std::int64_t total) { return {Kind::threat, positives, total}; }
    static ScanStatus of(Kind kind) { return {kind, 0, 0}; }
    bool operator==(const ScanStatus&) const = default;
  };

  std::string sha256;          // lower-case hex; an analysis's own hash, or empty
  std::int64_t positives = 0;  // engines counting the file malicious or suspicious
  std::int64_t total = 0;      // every engine's count
  std::optional<double> scanDate;  // seconds since 1970
  std::optional<std::string> permalink;
  ScanStatus status;
};

}  // namespace halcyte
