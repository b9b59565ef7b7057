#pragma once

// What a subcommand's definition answers once it has added its options to
// its CLI::App: the call that runs it after the arguments are parsed. The root
// command's table (halcyte_command.h) lists every subcommand's definition.

#include <functional>

namespace CLI {
class App;
}

namespace halcyte {

using SubcommandRun = std::function<void()>;

}  // namespace halcyte
