#pragma once

// Unicode case mapping for policy texts (host names, methods), independent of
// the locale: the full default mappings, so "İ" and "ß" behave as everywhere.

#include <string>
#include <string_view>

namespace halcyte::vizarovav {

std::string lowercased(std::string_view text);
std::string uppercased(std::string_view text);

}  // namespace halcyte::vizarovav
