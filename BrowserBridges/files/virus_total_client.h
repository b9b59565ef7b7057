#pragma once

// The VirusTotal API (version 3) client every scan of a received file goes
// through: the file's SHA-256, a lookup of an existing report, an upload
// when the service has none, and polling of the upload's analysis.
//
// - Requests of one client start at least 15 s apart (a slot is reserved
//   per request, across the scans running at once); polls are 15 s apart,
//   at most 21 per upload. Every wait is a timer of the main executor, so a
//   test moves time by hand.
// - The blocking transfers, the hash and the parsing run on threads of
//   their own; results come back on the main sequence.
// - The hash is streamed over the file, whatever its size; only a file
//   within the upload limit is ever read into memory, to upload it.
// - A verdict needs engine results: statistics that total zero engines are
//   an analysisError, and only the service's "completed" status ends an
//   analysis ("queued", "in-progress" and any other status keep polling).
//
// Construct, call and destroy on the main sequence; a scan that runs when
// the client goes keeps what it needs and finishes. The main executor and
// the HTTP client must outlive every scan. The client logs nothing.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "BrowserBridges/files/file_scanner.h"
#include "BrowserBridges/files/virus_total_error.h"
#include "BrowserBridges/files/virus_total_result.h"
#include "Platform/core/main_executor.h"
#include "Platform/core/result.h"
#include "Platform/http/http_client.h"

namespace halcyte {

class VirusTotalClient final : public FileScanner {
 public:
  static constexpr const char* kDefaultBaseURL = "https://www.virustotal.com/api/v3";
  // The free API allows four requests a minute.
  static constexpr std::chrono::seconds kRequestInterval{15};
  static constexpr std::chrono::seconds kPollInterval{15};
  // Unfinished polls before the last one, whose answer stands whatever it says.
  static constexpr int kPollAttempts = 20;
  static constexpr std::chrono::seconds kRequestTimeout{60};
  // The service's limit for a plain upload.
  static constexpr std::uint64_t kMaxUploadBytes = 32ull * 1024 * 1024;
  // A file report lists every engine; nothing the client asks for is larger.
  static constexpr std::size_t kMaxResponseBytes = 16u * 1024 * 1024;

  // Throws VirusTotalError missingAPIKey for an empty key. `baseURL` is the
  // API root without a trailing slash.
  VirusTotalClient(std::string apiKey, MainExecutor& mainExecutor, HTTPClient& http = HTTPClient::shared(),
                   std::string baseURL = kDefaultBaseURL);
  ~VirusTotalClient() override;
  VirusTotalClient(const VirusTotalClient&) = delete;
  VirusTotalClient& operator=(const VirusTotalClient&) = delete;

  // The whole scan of `file`; `done` runs once, on the main sequence.
  void scanFile(const std::filesystem::path& file, ScanDone done) override;

  // Checks a key with GET users/me, outside any client's rate limit: success
  // on 200, invalidAPIKey on 401 and 403, rateLimited on 429, uploadFailed
  // with any other status. `done` runs on the main sequence.
  static void validateAPIKey(const std::string& apiKey, MainExecutor& mainExecutor,
                             std::function<void(Result<void, VirusTotalError>)> done,
                             HTTPClient& http = HTTPClient::shared(), std::string baseURL = kDefaultBaseURL);

  // 64 lower-case hex digits.
  static std::string sha256(std::string_view bytes);
  // The same over a file, read in pieces.
  static Result<std::string, SystemError> sha256OfFile(const std::filesystem::path& file);

  // The multipart/form-data body of an upload. The name goes into a quoted
  // header parameter: '"' and '\' are escaped, control characters dropped.
  static std::string uploadBody(std::string_view data, std::string_view filename, std::string_view boundary);

  // The service's answers as a scan reads them: the report of the file with
  // digest `sha256`, an analysis, and an upload's answer (the analysis id).
  // A malformed answer, or a finished one without an engine's verdict, is an error.
  static Result<VirusTotalResult, VirusTotalError> parseFileReport(const std::string& body, const std::string& sha256);
  static Result<VirusTotalResult, VirusTotalError> parseAnalysisResponse(const std::string& body);
  static Result<std::string, VirusTotalError> parseUploadResponse(const std::string& body);

 private:
  struct State;
  struct Scan;

  std::shared_ptr<State> state_;
};

}  // namespace halcyte
