#include "halcyte/commands/argument_filter.h"

namespace halcyte {

std::vector<std::string> filterAppleArguments(const std::vector<std::string>& arguments) {
  std::vector<std::string> kept;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (arguments[i].starts_with("-Apple")) {
      ++i;  // its value goes too, whatever it is
      continue;
    }
    kept.push_back(arguments[i]);
  }
  return kept;
}

}  // namespace halcyte
