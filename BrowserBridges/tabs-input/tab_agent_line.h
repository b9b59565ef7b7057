#pragma once

// One line from the tab agent, read on the channel's strand. Tab reports
// ("upsert") are by far the most frequent line, so they are read straight
// into a small record while the line is parsed, without building a JSON
// value; every other line becomes its JSON object. Either way the line is
// held to parseGuestJSONObject's rules: well-formed JSON with UTF-8 strings,
// an object at the top, arrays and objects nested at most `maxDepth` deep,
// and a member named twice counts with its last value. Safe on any thread.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace halcyte::tab_agent {

// Where a text of a report lies in the buffer its reader appended it to: a
// whole read's reports share one buffer, so they cost no allocation each.
struct TextRange {
  std::size_t offset = 0;
  std::size_t size = 0;
  std::string_view in(std::string_view texts) const { return texts.substr(offset, size); }
};

// The members of an "upsert" line that the tab list takes.
struct UpsertReport {
  std::optional<TextRange> id;            // none unless a string
  TextRange title;                        // empty unless a string
  TextRange url;                          // empty unless a string
  std::optional<std::int64_t> windowID;   // none unless an integer in 64 signed bits
  bool active = false;                    // each flag: false unless `true`
  bool usingCamera = false;
  bool usingMicrophone = false;
};

// A line that is not a JSON object within the nesting limit.
struct UnreadableLine {};

using Line = std::variant<UnreadableLine, UpsertReport, nlohmann::json>;

// `line` read as described above: an object whose "event" is "upsert"
// gives its report (its texts appended to `texts`), any other object the
// object itself. Hostile nesting is refused as soon as it passes `maxDepth`;
// nothing is built for it.
Line readTabAgentLine(std::string_view line, int maxDepth, std::string& texts);

// The lines of one read, in order, and the texts their reports refer to.
struct LineBatch {
  std::vector<Line> lines;
  std::string texts;
};

// A member of a guest object: its string, or null unless it is a string.
const std::string* stringMember(const nlohmann::json& object, const char* key);
// An integer member that fits 64 signed bits; a float, a bool or a string is none.
std::optional<std::int64_t> integerMember(const nlohmann::json& object, const char* key);

// The report an "upsert" object carries, its texts appended to `texts`.
UpsertReport upsertReportOf(const nlohmann::json& object, std::string& texts);

}  // namespace halcyte::tab_agent
