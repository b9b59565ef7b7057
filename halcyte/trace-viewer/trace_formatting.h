#pragma once

// The trace viewer's texts derived from events: times, durations, paths,
// hosts and shortened labels. Numbers are written with std::to_chars, so they
// read alike in every locale (a point, no grouping). Plain C++.

#include <cstddef>
#include <string>
#include <string_view>

#include "SandboxEngine/trace/trace_event.h"

namespace halcyte {

// `value` with `decimals` digits after the point (printf's "%.Nf").
std::string fixed(double value, int decimals);

// Time after the timeline's origin: "+0.000s" below 1 ms (negatives too),
// then 3, 2 or 1 decimals below 10 s, 100 s and beyond.
std::string relativeTimeText(double seconds);
// The compact duration of the timeline and the request tree: "46ms" below
// 1 s, else "1.50s".
std::string compactDurationText(double seconds);
// The timeline's duration cell: compactDurationText, or "—" when absent.
std::string durationCellText(const std::optional<double>& seconds);
// The Timing tab's duration: "500 µs" below 1 ms, "250.0 ms" below 1 s, else "1.000 s".
std::string formatDuration(double seconds);
// "+1.500s from session start".
std::string sessionOffsetText(double seconds);

// The timeline's host cell: the captured host name, else the URL's host, else "".
std::string hostDisplay(const TraceEvent& event);
// The URL's path and "?query" when it has one, "/" when both are empty; the
// whole text when it is not a URL.
std::string pathDisplay(std::string_view url);
// The path of the document URL ("/" when empty); "" when absent or not a URL.
std::string pageDisplay(const std::optional<std::string>& documentUrl);
// The path of a URL as written ("" when it has none); the whole text when it is not a URL.
std::string pathLabel(std::string_view url);
// `label` whole when it has at most `limit` user-perceived characters, else
// its first `keep`, "…" and its last `keep`.
std::string shortenedLabel(std::string_view label, std::size_t limit, std::size_t keep);
// One "•" per user-perceived character of `value`.
std::string maskedValue(std::string_view value);

}  // namespace halcyte
