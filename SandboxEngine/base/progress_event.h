#pragma once

// A progress event of image downloads, builds and installs, handed to the
// caller's progress callback (from any thread).

#include <cstdint>
#include <optional>
#include <string>

namespace halcyte {

struct ProgressEvent {
  enum class Kind { message, stepStart, stepDone, download, install, consoleOutput };

  Kind kind = Kind::message;
  std::string text;                // message, stepStart, stepDone, consoleOutput
  std::int64_t bytesReceived = 0;  // download
  std::int64_t totalBytes = 0;     // download; 0 when unknown
  double fraction = 0;             // install, from 0 to 1

  static ProgressEvent message(std::string text) { return {Kind::message, std::move(text)}; }
  static ProgressEvent stepStart(std::string text) { return {Kind::stepStart, std::move(text)}; }
  static ProgressEvent stepDone(std::string text) { return {Kind::stepDone, std::move(text)}; }
  static ProgressEvent download(std::int64_t bytesReceived, std::int64_t totalBytes) {
    return {Kind::download, {}, bytesReceived, totalBytes};
  }
  static ProgressEvent install(double fraction) { return {Kind::install, {}, 0, 0, fraction}; }
  static ProgressEvent consoleOutput(std::string text) { return {Kind::consoleOutput, std::move(text)}; }

  // A download's completed share, received / total capped at 1; none for
  // another kind or an unknown total (0).
  std::optional<double> downloadFraction() const {
    if (kind != Kind::download || totalBytes <= 0) return std::nullopt;
    if (bytesReceived >= totalBytes) return 1.0;
    return bytesReceived <= 0 ? 0.0 : static_cast<double>(bytesReceived) / static_cast<double>(totalBytes);
  }

  bool operator==(const ProgressEvent&) const = default;
};

}  // namespace halcyte
