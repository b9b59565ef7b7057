#pragma once

// `halcyte mcp [--api-url <api-url>] [--debug]`: the MCP server on standard
// input and output for an AI client that starts it as a child process. The
// application must already be running with its automation API on. No Qt:
// the command needs no display.

#include <functional>
#include <string>

#include "halcyte/mcp/mcp_limits.h"

namespace CLI {
class App;
}

namespace halcyte {

class MCP {
 public:
  static constexpr const char* name = "mcp";
  static constexpr const char* abstract = "Run the MCP server for AI tool integration (stdio).";

  std::string apiURL = mcp::kDefaultAPIURL;
  bool debug = false;

  // Adds the options to the subcommand; the returned function runs it.
  static std::function<void()> define(CLI::App& command);

  // Serves until standard input ends and the last request is answered, then
  // returns (the process exits with status 0). Standard output carries
  // protocol lines only and standard error nothing: both are pointed at
  // /dev/null for the rest of the process, and replies go to a private copy
  // of the original standard output.
  void run();
};

}  // namespace halcyte
