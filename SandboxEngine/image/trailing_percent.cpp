/*
 * Finds a percentage at the very end of a text and either turns it into a fraction or cuts it off.
 * Both public functions rest on the same backward scan, so they agree on where the number begins;
 * they differ when the run is numeric but no 64-bit decimal, which is stripped yet gives no
 * fraction.
 */
#include "SandboxEngine/image/trailing_percent.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <charconv>
#include <cstdint>

namespace halcyte {
namespace {

// The byte offset where the run of numeric characters before a final "%"
// begins, and the offset of the "%"; none when the text does not end in "%".
struct PercentRun {
  size_t start;
  size_t percent;
};

std::optional<PercentRun> percentRun(std::string_view text) {
  if (text.empty() || text.back() != '%') return std::nullopt;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  int32_t position = static_cast<int32_t>(text.size() - 1);
  while (position > 0) {
    int32_t previous = position;
    UChar32 c;
    U8_PREV(bytes, 0, previous, c);
    // U8_PREV gives a negative value for ill-formed bytes, which end the run like any other
    // non-numeric character.
    if (c < 0 || u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) == U_NT_NONE) break;
    position = previous;
  }
  return PercentRun{static_cast<size_t>(position), text.size() - 1};
}

}  // namespace

std::optional<double> trailingPercent(std::string_view text) {
  auto run = percentRun(text);
  if (!run || run->start == run->percent) return std::nullopt;
  std::string_view digits = text.substr(run->start, run->percent - run->start);
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // from_chars stops at the first byte it cannot use: "4²" yields 4 with the end too early, and is
  // refused.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  double fraction = static_cast<double>(value) / 100.0;
  return fraction > 1 ? 1.0 : fraction;
}

std::string strippingTrailingPercent(std::string_view text) {
  auto run = percentRun(text);
  if (!run || run->start == run->percent) return std::string(text);
  size_t end = run->start;
  while (end > 0 && text[end - 1] == ' ') --end;
  return std::string(text.substr(0, end));
}

}  // namespace halcyte
