#pragma once

#include <cstddef>
#include <string_view>

namespace halcyte {

// True when `text` holds a C0 control (NUL included), DEL or a C1 control (as
// UTF-8). Names that travel as C strings or reach another program's line
// (keychain attributes, a guest's login names) must hold none.
inline bool holdsControlCharacter(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return true;
    if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[i + 1]) <= 0x9F)
      return true;
  }
  return false;
}

}  // namespace halcyte
