#pragma once

// The hidden screenshot renderer ("halcyte __shot-ui <shot> <output.png>
// [light|dark]"). It ends the process itself: 0 when the PNG was written, 1
// when it could not be, 2 with a usage message for an unknown shot or too few
// arguments. No screens are registered yet, so every call is a usage error.

#include <string>
#include <vector>

namespace halcyte {

class ManualShots {
 public:
  // The names of the screens it can render, in usage order.
  static std::vector<std::string> shotNames();

  // `arguments` are those after "__shot-ui". Never returns.
  [[noreturn]] static void run(const std::vector<std::string>& arguments);
};

}  // namespace halcyte
