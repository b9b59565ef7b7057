/*
 * Trims UTF-8 text by comparing encoded bytes, without decoding it. One helper recognises a space
 * from its first byte, the other uses it to look backwards from the end. The result is a view into
 * the caller's text and lives only as long as that text.
 */
#include "halcyte/profile-settings/settings_text.h"

namespace halcyte {
namespace {

// The length of the white-space character that starts at `at`, 0 for none.
std::size_t spaceAt(std::string_view text, std::size_t at) {
  // Reading past the end yields 0, which matches no space, so a cut-off sequence is left alone and
  // the forward loop stops.
  auto byte = [&](std::size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
  unsigned b0 = byte(at);
  if (b0 == ' ' || (b0 >= '\t' && b0 <= '\r')) return 1;
  if (b0 == 0xC2 && (byte(at + 1) == 0x85 || byte(at + 1) == 0xA0)) return 2;
  if (b0 == 0xE1 && byte(at + 1) == 0x9A && byte(at + 2) == 0x80) return 3;
  if (b0 == 0xE2 && byte(at + 1) == 0x80) {
    unsigned b2 = byte(at + 2);
    if ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF) return 3;
  }
  if (b0 == 0xE2 && byte(at + 1) == 0x81 && byte(at + 2) == 0x9F) return 3;
  if (b0 == 0xE3 && byte(at + 1) == 0x80 && byte(at + 2) == 0x80) return 3;
  return 0;
}

// The length of the white-space character that ends at `end`, 0 for none.
std::size_t spaceBefore(std::string_view text, std::size_t end) {
  for (std::size_t width = 1; width <= 3 && width <= end; ++width) {
    // The widths must agree: for a trailing E3 80 80, widths 1 and 2 start on a continuation byte
    // and only 3 matches.
    if (spaceAt(text, end - width) == width) return width;
  }
  return 0;
}

}  // namespace

std::string_view trimmedWhitespaceAndNewlines(std::string_view text) {
  std::size_t begin = 0;
  while (std::size_t width = spaceAt(text, begin)) begin += width;
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t width = spaceBefore(text, end);
    if (width == 0) break;
    end -= width;
  }
  return text.substr(begin, end - begin);
}

}  // namespace halcyte
