#pragma once

// Saving a session's recording: the proposed file names and the export
// itself, the JSON array of trace events that SavedRecording reads back.
// Reading the events (through a connection of its own to the store's
// database file), encoding them and writing the file run on a worker. The
// file appears whole or not at all (written beside the destination, then
// renamed).

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "Platform/core/main_executor.h"
#include "Platform/core/worker_pool.h"

namespace halcyte {

class TraceStore;

namespace trace_export {

// "trace-<name>.<extension>": the profile's name without "/" and control
// characters ("session" without a profile, or when nothing is left).
std::string proposedFileName(const std::optional<std::string>& profileName, const std::string& extension);

struct Outcome {
  bool written = false;
  std::string error;  // the reason, when not written
  std::size_t events = 0;
};

// Exports every event of `store` as the JSON array of a saved recording to
// `destination`. `done` runs on the main sequence.
void exportJSON(TraceStore& store, const std::filesystem::path& destination, MainExecutor& executor,
                std::function<void(Outcome)> done, WorkerPool& workers = WorkerPool::shared());

// Writes `bytes` to a new file beside `destination` and renames it over
// `destination`; the error's text when that fails.
std::optional<std::string> writeWhole(const std::filesystem::path& destination, const std::string& bytes);

}  // namespace trace_export
}  // namespace halcyte
