#pragma once

// The trace route's side in the application: the query of
// GET /sessions/<id>/trace mapped onto a TraceFilter, and each stored event
// as the JSON object the route lists. Values that do not parse set no
// condition; unknown keys are ignored.

#include <cstddef>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "SandboxEngine/trace/trace_event.h"
#include "SandboxEngine/trace/trace_filter.h"

namespace halcyte::automation {

// Response bodies in trace answers are cut to this many characters.
inline constexpr std::size_t kTraceBodyCharacters = 10000;

// "hostname", "method" (upper-cased), "url", "body", "timeFrom" and "timeTo"
// (seconds from `baseTime()`, the trace's first timestamp, asked once per
// key), "tabId", and "status" as a class ("4xx"; an exact code sets nothing).
TraceFilter traceFilterFromQuery(const std::map<std::string, std::string>& query,
                                 const std::function<double()>& baseTime);

// The event's id, timestamp, method and URL, and each optional field that is
// set; the response body cut to kTraceBodyCharacters.
nlohmann::json traceEventObject(const TraceEvent& event);

// The first `characters` code points of UTF-8 `text`; never ends inside a
// multi-byte sequence.
std::string prefixOfCharacters(const std::string& text, std::size_t characters);

}  // namespace halcyte::automation
