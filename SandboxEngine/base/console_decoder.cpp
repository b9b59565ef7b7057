#include "SandboxEngine/base/console_decoder.h"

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
  std::string joined;
  std::string_view input = bytes;
  if (!carry_.empty()) {
    joined = std::move(carry_);
    joined.append(bytes);
    input = joined;
  }
  carry_.clear();
  std::string out;
  out.reserve(input.size());
  const std::size_t n = input.size();
  std::size_t i = 0;
  std::size_t run = 0;  // start of the valid bytes not yet copied
  auto flush = [&](std::size_t upTo) {
    out.append(input.data() + run, upTo - run);
  };
  while (i < n) {
    unsigned char lead = static_cast<unsigned char>(input[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    int length = sequenceLength(lead);
    if (length == 0) {
      flush(i);
      out += kReplacement;
      run = ++i;
      continue;
    }
    int have = 1;
    while (have < length && i + std::size_t(have) < n &&
           validContinuation(lead, have, static_cast<unsigned char>(input[i + std::size_t(have)])))
      ++have;
    if (have == length) {
      i += std::size_t(length);
    } else if (i + std::size_t(have) == n) {
      flush(i);
      carry_.assign(input.substr(i));  // the rest may arrive with the next read
      return out;
    } else {
      flush(i);
      out += kReplacement;  // a broken sequence: replace the valid prefix, resume after it
      i += std::size_t(have);
      run = i;
    }
  }
  flush(n);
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
