/*
 * Makes, reads and prints 16-byte UUIDs; string() output parses back to the same value, as both go
 * byte by byte, high nibble first.
 */
#include "Platform/core/uuid.h"

#include "Platform/core/random.h"

namespace halcyte {

UUID UUID::random() {
  std::array<uint8_t, 16> bytes{};
  fillRandomBytes(bytes.data(), bytes.size());
  // The masks keep the other random bits: 0xAB becomes 0x4B here, and 0xFF in byte 8 becomes 0xBF.
  bytes[6] = (bytes[6] & 0x0F) | 0x40;  // version 4
  bytes[8] = (bytes[8] & 0x3F) | 0x80;  // RFC 4122 variant
  return UUID(bytes);
}

std::optional<UUID> UUID::parse(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  std::array<uint8_t, 16> bytes{};
  std::size_t b = 0;
  for (std::size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = nibble(text[i]);
    // i + 1 stays inside the text, since every group between hyphens has an even length and a pair
    // never straddles a hyphen position.
    int lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes[b++] = uint8_t((hi << 4) | lo);
    i += 2;
  }
  return UUID(bytes);
}

std::string UUID::string() const {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    // Puts hyphens at text positions 8, 13, 18 and 23, where parse() expects them.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += digits[bytes_[i] >> 4];
    out += digits[bytes_[i] & 15];
  }
  return out;
}

bool UUID::isNil() const {
  for (auto b : bytes_) {
    if (b != 0) return false;
  }
  return true;
}

}  // namespace halcyte
