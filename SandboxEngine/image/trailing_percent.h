#pragma once

// Progress messages of image downloads end in a percentage ("Downloading
// image (1.2 GB)… 42%"). These read and strip it.

#include <optional>
#include <string>
#include <string_view>

namespace halcyte {

// When `text` ends with "%" and the run of numeric characters (Unicode
// Numeric_Type, not only ASCII) directly before it parses as a decimal
// signed 64-bit integer n: min(n / 100, 1). Otherwise none.
std::optional<double> trailingPercent(std::string_view text);

// When `text` ends with "%" and at least one numeric character stands
// directly before it: the text without the "%", that run and the spaces
// before it. Otherwise `text` unchanged.
std::string strippingTrailingPercent(std::string_view text);

}  // namespace halcyte
