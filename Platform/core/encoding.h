#pragma once

// Byte-string encodings. Bytes travel as std::string (any byte value).

#include <optional>
#include <string>
#include <string_view>

namespace halcyte {

// Standard Base64 (RFC 4648 alphabet, with '=' padding).
std::string base64Encode(std::string_view bytes);

// Strict decoding: standard alphabet, correct padding, no whitespace. Absent
// for any other text.
std::optional<std::string> base64Decode(std::string_view text);

// Lower-case hexadecimal.
std::string hexEncode(std::string_view bytes);

// Either case; absent for an odd length or a non-hex character.
std::optional<std::string> hexDecode(std::string_view text);

// True when `text` is well-formed UTF-8 (no overlongs, surrogates or code
// points above U+10FFFF).
bool isValidUTF8(std::string_view text);

}  // namespace halcyte
