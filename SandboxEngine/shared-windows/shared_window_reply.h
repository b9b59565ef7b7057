#pragma once

// A reply line of the guest's shared-window controller: its checks before
// anything reads it, and the text of it that goes to the log.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace halcyte {

// Arrays and objects of a reply nest at most this deep; a deeper reply is
// refused before it is parsed.
inline constexpr int kSharedWindowReplyNesting = 64;
// The longest text of a guest's reply that goes to the log.
inline constexpr std::size_t kLoggedSharedWindowReplyBytes = 1024;

// The reply `line` (without its line feed) to request `id`: an object with
// that "id" and a Boolean "ok". Throws the channel's invalidReply (nesting
// deeper than kSharedWindowReplyNesting included), or the JSON parser's
// error for text that is no JSON.
nlohmann::json decodeSharedWindowReply(std::string_view line, std::int64_t id);

// A reply (or a part of one) as the log shows it: compact, cut to
// kLoggedSharedWindowReplyBytes on a character boundary, "\u2026" after a cut.
std::string loggedSharedWindowReply(const nlohmann::json& reply);

}  // namespace halcyte
