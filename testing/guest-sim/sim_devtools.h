#pragma once

// The simulated guest's DevTools relay: `sim-devtools` and its console
// commands (see sim_devtools.cpp).

#include <string>

namespace halcyte::guest_sim {

// Runs `command` when it is one of the sim-devtools commands; false otherwise.
bool runDevToolsCommand(const std::string& command, const std::string& arguments, const std::string& vsockDir);

}  // namespace halcyte::guest_sim
