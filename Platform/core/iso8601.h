#pragma once

// ISO 8601 time stamps in UTC ("2026-12-15T18:20:11Z"), as JSON records store them.

#include <optional>
#include <string>
#include <string_view>

namespace halcyte {

// Whole seconds, "Z" zone.
std::string formatISO8601(double secondsSince1970);

// "YYYY-MM-DDTHH:MM:SS", optional fraction, then "Z" or "+HH:MM"/"-HH:MM".
// Absent for any other text.
std::optional<double> parseISO8601(std::string_view text);

// Seconds since 1970 now, with sub-second precision.
double currentTimeSeconds();

}  // namespace halcyte
