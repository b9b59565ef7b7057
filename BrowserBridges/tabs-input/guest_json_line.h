#pragma once

// One JSON object per line from a guest, parsed strictly: the line must be
// well-formed JSON (UTF-8 strings), its top level an object, and its arrays
// and objects nested at most `maxDepth` deep. The depth is checked in a scan
// before parsing, so a hostile line costs one pass and no deep structure is
// ever built or walked. Safe on any thread.

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace halcyte {

std::optional<nlohmann::json> parseGuestJSONObject(std::string_view line, int maxDepth);

}  // namespace halcyte
