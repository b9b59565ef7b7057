#pragma once

// A saved session recording read back from disk: the JSON array of trace
// events that the trace export writes. Every element must decode; one bad
// element fails the whole file.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "Platform/core/result.h"
#include "SandboxEngine/trace/trace_event.h"

namespace halcyte {

struct SavedRecording {
  std::vector<TraceEvent> events;
  std::string name;                    // the file name without its last extension
  std::vector<std::string> hostnames;  // distinct, ascending

  // Larger files are refused rather than read into memory.
  static constexpr std::uintmax_t kMaximumFileSize = 512ull * 1024 * 1024;

  // The reason (for the log) when the file cannot be read or decoded.
  static Result<SavedRecording, std::string> read(const std::filesystem::path& path);
  static Result<SavedRecording, std::string> decode(const std::string& bytes, const std::filesystem::path& path);
};

}  // namespace halcyte
