#include "halcyte/mcp/mcp_command.h"

#include <fcntl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <cstdio>
#include <memory>

#include "Platform/core/asio_main_executor.h"
#include "Platform/core/unique_fd.h"
#include "halcyte/automation/automation_token.h"
#include "halcyte/mcp/mcp_server_impl.h"

namespace halcyte {

std::function<void()> MCP::define(CLI::App& command) {
  auto options = std::make_shared<MCP>();
  command.add_option("--api-url", options->apiURL, "Halcyte automation API URL.")->option_text("<api-url>");
  command.add_flag("--debug", options->debug, "Include debug tools (VM shell access, app state).");
  return [options] { options->run(); };
}

namespace {

// The original standard output, kept for protocol lines; descriptors 1 and 2
// then lead to /dev/null, so that no diagnostic of any component (the [Tag]
// log writes to standard output) can corrupt the protocol or reach the
// client's error stream.
UniqueFd takeProtocolOutput() {
  std::fflush(stdout);
  std::fflush(stderr);
  UniqueFd output(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3));
  UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (null) {
    ::dup2(null.get(), STDOUT_FILENO);
    ::dup2(null.get(), STDERR_FILENO);
  }
  return output;
}

}  // namespace

void MCP::run() {
  UniqueFd output = takeProtocolOutput();
  if (!output) return;  // no standard output to answer on

  MCPServerOptions options;
  options.apiBase = apiURL;
  options.debug = debug;
  // Loopback peers are served without it; any other API address requires it.
  if (auto token = readAutomationToken()) options.token = *token;

  AsioMainExecutor executor;
  std::atomic<bool> done{false};
  MCPServerImpl server(std::move(options), STDIN_FILENO, output.get());
  server.start([&done] { done = true; });
  while (!done.load()) executor.runFor(std::chrono::milliseconds(100));
  server.join();
}

}  // namespace halcyte
