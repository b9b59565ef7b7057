#pragma once

// Arguments the command line never sees: an argument beginning with "-Apple"
// is dropped together with the argument right after it (unexamined), so that
// launcher-supplied preference pairs cannot reach the parser.

#include <string>
#include <vector>

namespace halcyte {

std::vector<std::string> filterAppleArguments(const std::vector<std::string>& arguments);

}  // namespace halcyte
