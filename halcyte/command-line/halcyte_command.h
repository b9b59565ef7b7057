#pragma once

// The root command "halcyte": its sixteen subcommands in help order, the
// default subcommand `launch`, and how a run ends the process (command_exit.h).

#include <functional>
#include <string>
#include <vector>

#include "halcyte/commands/subcommand_run.h"

namespace CLI {
class App;
}

namespace halcyte {

class HalcyteCommand {
 public:
  using Run = SubcommandRun;

  struct Subcommand {
    std::string name;
    std::string abstract;
    bool hidden = false;
    // Adds the subcommand's options to `command`; returns what runs it.
    std::function<Run(CLI::App& command)> define;
  };

  static constexpr const char* abstract = "Run a browser in an isolated, ephemeral VM.";

  // The table, in help order.
  static std::vector<Subcommand> subcommands();

  // Parses the (already filtered) arguments, runs the chosen subcommand and
  // answers the process's exit status. With no arguments `launch` runs.
  static int run(std::vector<std::string> arguments);
};

}  // namespace halcyte
