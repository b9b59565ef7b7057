#pragma once

// Readable failure messages for trace records in tests.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "Platform/core/paths.h"
#include "SandboxEngine/trace/trace_event.h"
#include "testing/test_support.h"

namespace halcyte {

inline void PrintTo(const TraceEvent& event, std::ostream* out) {
  auto json = event.toJSON();
  *out << (json ? json->dump() : "<not encodable: " + event.id + ">");
}

inline std::filesystem::path traceTestdata() { return testing::sourceDirectory() / "SandboxEngine/trace/testdata"; }

// The fixture stream of the trace channel, one element per line with its
// line ending: valid events, an invalid line, CRLF, empty lines, a line with
// a wrongly typed field. Empty when the file cannot be read.
inline std::vector<std::string> traceFixtureLines() {
  auto stream = readFile(traceTestdata() / "trace_stream.jsonl");
  std::vector<std::string> lines;
  if (!stream) return lines;
  for (std::size_t start = 0; start < stream->size();) {
    std::size_t end = stream->find('\n', start);
    end = end == std::string::npos ? stream->size() : end + 1;
    lines.push_back(stream->substr(start, end - start));
    start = end;
  }
  return lines;
}

// The ids of the fixture's valid events, in the order the guest sends them.
inline const std::vector<std::string> kTraceFixtureArrivalOrder = {"nav-1", "req-1", "req-2",
                                                                   "form-1", "req-3", "req-0"};

inline std::vector<std::string> idsOf(const std::vector<TraceEvent>& events) {
  std::vector<std::string> ids;
  for (const auto& event : events) ids.push_back(event.id);
  return ids;
}

}  // namespace halcyte
