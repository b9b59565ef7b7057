#pragma once

// A saved session recording read back from disk: the JSON array of trace
// events that the trace export writes. Every element must decode; one bad
// element fails the whole file. A file of hundreds of megabytes takes
// seconds to read and decode: the application loads it on a worker.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Platform/core/main_executor.h"
#include "Platform/core/result.h"
#include "Platform/core/worker_pool.h"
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

  // read() on `workers`; `done` gets its outcome on the main sequence.
  using Loaded = std::function<void(Result<SavedRecording, std::string>)>;
  static void load(const std::filesystem::path& path, MainExecutor& executor, Loaded done,
                   WorkerPool& workers = WorkerPool::shared());
};

}  // namespace halcyte
