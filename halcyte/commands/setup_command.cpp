/*
 * Registers the storage option, then hands back a call that prints the refusal, flushes it and
 * throws, so running the subcommand always ends in failure.
 */
#include "halcyte/commands/setup_command.h"

#include <CLI/CLI.hpp>
#include <memory>

#include "halcyte/commands/command_exit.h"
#include "halcyte/commands/option_checks.h"

namespace halcyte {

void SetupCommand::run(const Options&, std::FILE* out) {
  std::fprintf(out, "%s\n", kUnsupportedMessage);
  std::fflush(out);
  throw CommandFailure();
}

SubcommandRun SetupCommand::define(CLI::App& command) {
  // Shared with the returned call, because the parser writes into it after define() has returned.
  auto options = std::make_shared<Options>();
  // Kept so that scripts written for other hosts still parse.
  command.add_option("--storage-dir", options->storageDir, "Custom storage directory.")
      ->check(folderPath("--storage-dir"));
  return [options] { run(*options); };
}

}  // namespace halcyte
