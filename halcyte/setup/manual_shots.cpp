#include "halcyte/setup/manual_shots.h"

#include <cstdio>
#include <cstdlib>

namespace halcyte {

std::vector<std::string> ManualShots::shotNames() { return {}; }

void ManualShots::run(const std::vector<std::string>& arguments) {
  (void)arguments;  // with no screen registered, every request is a usage error
  std::string names;
  for (auto& name : shotNames()) names += (names.empty() ? "" : ", ") + name;
  std::fprintf(stderr, "usage: halcyte __shot-ui <shot> <output.png> [light|dark]\nshots: %s\n",
               names.empty() ? "(none available in this build)" : names.c_str());
  std::fflush(stderr);
  std::exit(2);
}

}  // namespace halcyte
