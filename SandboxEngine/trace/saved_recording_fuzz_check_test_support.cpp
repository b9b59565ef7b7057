#include "SandboxEngine/trace/saved_recording_fuzz_check_test_support.h"

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "SandboxEngine/trace/saved_recording.h"

namespace halcyte::fuzz {

void savedRecording(std::string_view bytes) {
  auto recording = SavedRecording::decode(std::string(bytes), "fuzzed.json");
  if (!recording) return;
  if (recording->name != "fuzzed") std::abort();
  const auto& hosts = recording->hostnames;
  if (std::adjacent_find(hosts.begin(), hosts.end(), [](auto& a, auto& b) { return !(a < b); }) != hosts.end())
    std::abort();
  for (const auto& event : recording->events) {
    if (!event.toJSON()) std::abort();  // decoded events are always encodable
  }
  (void)encodeTraceEvents(recording->events);
}

}  // namespace halcyte::fuzz
