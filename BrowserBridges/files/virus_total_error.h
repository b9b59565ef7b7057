#pragma once

// How a VirusTotal request or scan ended without a result. Each kind has its
// user-facing text in description(); the drawer maps kinds to its own short
// texts.

#include <cstdint>
#include <string>

namespace halcyte {

struct VirusTotalError {
  enum class Kind {
    uploadFailed,       // number: an HTTP status the service answered with
    fileTooLarge,       // number: the file's size in whole MiB
    analysisError,      // message: what was wrong with the answer
    networkError,       // message: the transfer's failure
    missingAPIKey,
    invalidAPIKey,
    rateLimited,
    notFound,
    malformedResponse,  // the answer was not JSON
    fileUnreadable,     // message: the failed system call
  };

  Kind kind = Kind::networkError;
  std::int64_t number = 0;
  std::string message;

  static VirusTotalError uploadFailed(std::int64_t statusCode) { return {Kind::uploadFailed, statusCode, {}}; }
  static VirusTotalError fileTooLarge(std::int64_t sizeMB) { return {Kind::fileTooLarge, sizeMB, {}}; }
  static VirusTotalError analysisError(std::string text) { return {Kind::analysisError, 0, std::move(text)}; }
  static VirusTotalError networkError(std::string text) { return {Kind::networkError, 0, std::move(text)}; }
  static VirusTotalError of(Kind kind) { return {kind, 0, {}}; }

  std::string description() const {
    switch (kind) {
      case Kind::uploadFailed: return "VirusTotal upload failed with status code " + std::to_string(number) + ".";
      case Kind::fileTooLarge:
        return "File too large for VirusTotal upload (" + std::to_string(number) +
               " MB). Hash lookup returned no results.";
      case Kind::analysisError: return "VirusTotal analysis error: " + message;
      case Kind::networkError: return "Network error: " + message;
      case Kind::missingAPIKey: return "VirusTotal API key is not configured.";
      case Kind::invalidAPIKey:
        return "The VirusTotal API key is invalid. Sign up for a free key at https://www.virustotal.com/gui/join-us";
      case Kind::rateLimited: return "VirusTotal rate limit exceeded. Please wait before retrying.";
      case Kind::notFound: return "File not found in VirusTotal database.";
      case Kind::malformedResponse: return "VirusTotal sent a response that is not valid JSON.";
      case Kind::fileUnreadable: return "The file could not be read: " + message;
    }
    return message;
  }

  bool operator==(const VirusTotalError&) const = default;
};

}  // namespace halcyte
