/*
 * Converts between dotted-quad text and a 32-bit address that keeps the first field in its top
 * byte.
 */
#include "SandboxEngine/matching/ipv4_text.h"

namespace halcyte {

std::optional<uint32_t> parseIPv4(std::string_view text) {
  uint32_t address = 0;
  int fields = 0;
  size_t start = 0;
  for (;;) {
    size_t dot = text.find('.', start);
    std::string_view field = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // The cap of three digits keeps `value` at 999 or less; "0" passes, "01" does not.
    if (field.empty() || field.size() > 3 || (field.size() > 1 && field[0] == '0')) return std::nullopt;
    unsigned value = 0;
    for (char c : field) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 255 || ++fields > 4) return std::nullopt;
    address = (address << 8) | value;
    if (dot == std::string_view::npos) break;
    // After a trailing dot the next field is empty, so "1.2.3.4." is refused.
    start = dot + 1;
  }
  if (fields != 4) return std::nullopt;
  return address;
}

std::string ipv4String(uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

}  // namespace halcyte
