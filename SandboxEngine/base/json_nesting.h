#pragma once

// Whether a JSON text nests arrays and objects deeper than `limit`, found by a
// scan that skips strings. Checked before parsing: the parser would otherwise
// build (and a printer recurse through) arbitrarily deep values.

#include <string_view>

namespace halcyte {

inline bool jsonNestedDeeperThan(std::string_view text, int limit) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') ++i;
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

}  // namespace halcyte
