#include "SandboxEngine/trace/saved_recording.h"

#include <asio/post.hpp>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>

#include "Platform/core/outside_json.h"

namespace halcyte {

Result<SavedRecording, std::string> SavedRecording::read(const std::filesystem::path& path) {
  std::error_code error;
  auto size = std::filesystem::file_size(path, error);
  if (error) return fail(error.message());
  if (size > kMaximumFileSize) return fail(std::string("the file is too large"));
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(std::string("the file cannot be opened"));
  std::string bytes(size, '\0');
  in.read(bytes.data(), std::streamsize(size));
  if (in.bad()) return fail(std::string("the file cannot be read"));
  bytes.resize(std::size_t(in.gcount()));  // a file that shrank meanwhile
  return decode(bytes, path);
}

void SavedRecording::load(const std::filesystem::path& path, MainExecutor& executor, Loaded done,
                          WorkerPool& workers) {
  asio::post(workers.context(), [path, &executor, done = std::move(done)] {
    auto recording = std::make_shared<Result<SavedRecording, std::string>>(read(path));
    executor.post([done, recording] { done(std::move(*recording)); });
  });
}

Result<SavedRecording, std::string> SavedRecording::decode(const std::string& bytes,
                                                           const std::filesystem::path& path) {
  // The array and its events, each nested no deeper than a live event may be.
  // Refused before parsing: a file of hundreds of megabytes of '[' would
  // otherwise be built into as many nested values.
  constexpr int limit = 1 + TraceEvent::kMaxNestingDepth;
  nlohmann::json array = parseOutsideJSON(bytes, limit);
  if (array.is_discarded() && jsonNestedDeeperThan(bytes, limit)) {
    return fail("nested deeper than " + std::to_string(limit) + " levels");
  }
  if (array.is_discarded()) return fail(std::string("not JSON"));
  if (!array.is_array()) return fail(std::string("not a JSON array"));
  SavedRecording recording;
  std::set<std::string> hosts;
  for (std::size_t i = 0; i < array.size(); ++i) {
    auto event = TraceEvent::fromJSON(array[i]);
    if (!event) return fail("event " + std::to_string(i) + ": " + event.error().description());
    if (event->hostname) hosts.insert(*event->hostname);
    recording.events.push_back(std::move(*event));
  }
  recording.name = path.stem().string();
  recording.hostnames.assign(hosts.begin(), hosts.end());
  return recording;
}

}  // namespace halcyte
