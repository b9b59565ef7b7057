/*
 * Loads an exported trace in two steps: read() checks the size and takes in the whole file, then
 * decode() parses the bytes and collects events and host names. Failures are returned as a text
 * reason.
 */
#include "halcyte/app/saved_recording.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

namespace halcyte {

Result<SavedRecording, std::string> SavedRecording::read(const std::filesystem::path& path) {
  std::error_code error;
  // Checked before opening, so an oversized file is never buffered; exactly 536,870,912 bytes
  // still passes.
  auto size = std::filesystem::file_size(path, error);
  if (error) return fail(error.message());
  if (size > kMaximumFileSize) return fail(std::string("the file is too large"));
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(std::string("the file cannot be opened"));
  std::ostringstream bytes;
  bytes << in.rdbuf();
  // An empty file gets past this check and is refused by decode() as not JSON.
  if (in.bad()) return fail(std::string("the file cannot be read"));
  return decode(bytes.str(), path);
}

Result<SavedRecording, std::string> SavedRecording::decode(const std::string& bytes,
                                                           const std::filesystem::path& path) {
  // The `false` turns parse exceptions off; bad input yields a discarded value instead.
  nlohmann::json array = nlohmann::json::parse(bytes, nullptr, false);
  if (array.is_discarded()) return fail(std::string("not JSON"));
  if (!array.is_array()) return fail(std::string("not a JSON array"));
  SavedRecording recording;
  std::set<std::string> hosts;
  for (std::size_t i = 0; i < array.size(); ++i) {
    auto event = TraceEvent::fromJSON(array[i]);
    // The index counts from 0, so a bad third element is reported as "event 2".
    if (!event) return fail("event " + std::to_string(i) + ": " + event.error().description());
    if (event->hostname) hosts.insert(*event->hostname);
    recording.events.push_back(std::move(*event));
  }
  recording.name = path.stem().string();
  recording.hostnames.assign(hosts.begin(), hosts.end());
  return recording;
}

}  // namespace halcyte
