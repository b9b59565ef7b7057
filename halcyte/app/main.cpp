// The halcyte command.

#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>

int main(int argc, char** argv) {
  // Peers that vanish must not kill the process; every send uses MSG_NOSIGNAL too.
  std::signal(SIGPIPE, SIG_IGN);

  CLI::App app{"Halcyte: every browser window in its own throw-away virtual machine."};
  app.require_subcommand(0, 1);
  CLI11_PARSE(app, argc, argv);
  if (argc == 1) std::puts(app.help().c_str());
  return 0;
}
