/*
 * Runs one input through the file report, analysis and upload parsers and aborts the process when
 * a parsed result breaks the count rules, so that a wrong verdict shows up the same way as a
 * crash.
 */
#include "BrowserBridges/files/virus_total_reply_fuzz_check_test_support.h"

#include <cstdlib>
#include <string>

#include "BrowserBridges/files/virus_total_client.h"

namespace halcyte::fuzz {
namespace {

using Kind = VirusTotalResult::ScanStatus::Kind;

void checkResult(const VirusTotalResult& result) {
  const auto& status = result.status;
  bool counted = result.positives >= 0 && result.positives <= result.total;
  bool finished = status.kind == Kind::threat || status.kind == Kind::clean;
  // A finished verdict needs at least one engine: 0 of 0 passes the range test but fails here if
  // the kind is clean.
  if (!counted || (finished && result.total <= 0)) std::abort();
  if (status.kind == Kind::threat &&
      (status.positives != result.positives || status.total != result.total || result.positives == 0))
    std::abort();
  if (status.kind == Kind::clean && result.positives != 0) std::abort();
}

}  // namespace

void virusTotalReply(std::string_view bytes) {
  const std::string body(bytes);
  if (auto report = VirusTotalClient::parseFileReport(body, "00")) {
    // Stricter than for an analysis, which may still be pending or scanning.
    if (report->status.kind != Kind::threat && report->status.kind != Kind::clean) std::abort();
    checkResult(*report);
  }
  if (auto analysis = VirusTotalClient::parseAnalysisResponse(body)) checkResult(*analysis);
  (void)VirusTotalClient::parseUploadResponse(body);
}

}  // namespace halcyte::fuzz
