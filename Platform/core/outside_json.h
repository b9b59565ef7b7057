#pragma once

// The one way to parse JSON that came from outside the process (a peer, a
// guest, a server, a file a user opened). nlohmann's parser keeps no
// recursion of its own, but copying, comparing or printing a value recurses
// once per level, so a value nested a hundred thousand deep ends the process
// on whatever stack touches it. The text is scanned first and refused when it
// nests deeper than the caller's limit, before any value is built.
//
// Each caller names its limit beside the call: deep enough for every document
// its peer sends, shallow enough that copying and printing a value that deep
// is safe on a pool worker's stack.

#include <nlohmann/json.hpp>
#include <string_view>

namespace halcyte {

// Whether the arrays and objects of `text` nest deeper than `limit`, found by
// a scan that skips strings. Up to the first byte the parser would refuse,
// the scan's depth is the parser's, so malformed text can be left to it.
inline bool jsonNestedDeeperThan(std::string_view text, int limit) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') ++i;  // the escaped character cannot end the string
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      if (++depth > limit) return true;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return false;
}

// Parses `text` as nlohmann::json::parse(text, callback, allowExceptions)
// does, but a text nested deeper than `maxDepth` is a discarded value (never
// an exception), as is, without exceptions, a text that does not parse.
inline nlohmann::json parseOutsideJSON(std::string_view text, int maxDepth,
                                       const nlohmann::json::parser_callback_t& callback = nullptr,
                                       bool allowExceptions = false) {
  if (jsonNestedDeeperThan(text, maxDepth)) return nlohmann::json(nlohmann::json::value_t::discarded);
  return nlohmann::json::parse(text.begin(), text.end(), callback, allowExceptions);
}

// For a reader that must still read the shallow members of a message nested
// too deep (the id of a reply, whose request then fails): parses `text`
// leaving out every array and object nested deeper than `maxDepth`, which the
// parser then builds nothing of, and sets `cut` when it left one out.
inline nlohmann::json parseOutsideJSONCutting(std::string_view text, int maxDepth, bool& cut) {
  cut = false;
  // `depth` counts the containers already open around the event.
  auto keep = [&cut, maxDepth](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
    bool opens = event == nlohmann::json::parse_event_t::object_start || event == nlohmann::json::parse_event_t::array_start;
    if (opens && depth >= maxDepth) {
      cut = true;
      return false;
    }
    return true;
  };
  return nlohmann::json::parse(text.begin(), text.end(), keep, /*allow_exceptions=*/false);
}

}  // namespace halcyte
