#include "SandboxEngine/vm/console_decoder.h"

#include <cstdint>

namespace halcyte {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the sequence a lead byte starts, or 0 for a byte that cannot lead.
int sequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Whether byte `index` (1-based) of a sequence led by `lead` may be `byte`;
// the second byte's range excludes overlongs, surrogates and values past U+10FFFF.
bool validContinuation(unsigned char lead, int index, unsigned char byte) {
  if (index == 1) {
    if (lead == 0xE0) return byte >= 0xA0 && byte <= 0xBF;
    if (lead == 0xED) return byte >= 0x80 && byte <= 0x9F;
    if (lead == 0xF0) return byte >= 0x90 && byte <= 0xBF;
    if (lead == 0xF4) return byte >= 0x80 && byte <= 0x8F;
  }
  return (byte & 0xC0) == 0x80;
}

}  // namespace

std::string ConsoleDecoder::decode(std::string_view bytes) {
  std::string input = std::move(carry_);
  carry_.clear();
  input.append(bytes);
  std::string out;
  out.reserve(input.size());
  std::size_t i = 0;
  const std::size_t n = input.size();
  while (i < n) {
    unsigned char lead = input[i];
    int length = sequenceLength(lead);
    if (length == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    if (length == 1) {
      out += char(lead);
      ++i;
      continue;
    }
    int have = 1;
    while (have < length && i + have < n && validContinuation(lead, have, input[i + have])) ++have;
    if (have == length) {
      out.append(input, i, std::size_t(length));
      i += std::size_t(length);
    } else if (i + have == n) {
      carry_ = input.substr(i);  // the rest may arrive with the next read
      break;
    } else {
      out += kReplacement;  // a broken sequence: replace the valid prefix, resume after it
      i += std::size_t(have);
    }
  }
  return out;
}

std::size_t utf8Length(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char c : text) count += (c & 0xC0) != 0x80;
  return count;
}

std::size_t utf8OffsetOfLast(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = text.size(); i > 0; --i) {
    if ((static_cast<unsigned char>(text[i - 1]) & 0xC0) != 0x80 && ++seen == count) return i - 1;
  }
  return 0;
}

}  // namespace halcyte
