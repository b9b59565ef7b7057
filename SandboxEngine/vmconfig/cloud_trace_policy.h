#pragma once

// Whether, where and how much of a browser window's recorded trace goes to an
// organisation's trace service. A session derives it from its profile: only a
// managed profile whose trace level is not "disabled" mirrors its trace.

#include <optional>
#include <string>

namespace halcyte {

struct CloudTracePolicy {
  // The depth of each mirrored event, in increasing order; raw values
  // "basic", "headers", "full" (see profile_enums.h).
  enum class Level { basic, headers, full };

  bool enabled = false;
  std::optional<std::string> endpoint;  // absolute URL of the trace-ingest service
  Level level = Level::basic;

  // Enabled false, no endpoint, level basic.
  static CloudTracePolicy disabled() { return {}; }
  // The trace-ingest service of managed profiles: a build setting
  // (cmake -DHALCYTE_TRACE_INGEST_URL=...).
  static std::string defaultEndpoint();

  bool operator==(const CloudTracePolicy&) const = default;
};

}  // namespace halcyte
