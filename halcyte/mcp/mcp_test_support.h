#pragma once

// A real automation server on an ephemeral loopback port with its slots
// filled by the fake host, and an MCP server run over pipes against it:
// lines in, lines out. The test thread serves the main sequence (the
// automation server's slots run there) while the MCP server works.

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <sstream>

#include "halcyte/automation/automation_test_support.h"
#include "halcyte/mcp/mcp_server_impl.h"

namespace halcyte::testing {

inline std::string readAll(int fd) {
  std::string text;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

// write(2), for pipes (writeBytes sends, which only sockets take).
inline void writePipe(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

inline std::string readTextFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream contents;
  contents << file.rdbuf();
  return contents.str();
}

class MCPServerTest : public AutomationServerTest {
 protected:
  void SetUp() override {
    startServer(false);
    host_.traceEvents = nlohmann::json::parse(readTextFile(transcriptDirectory() / "trace-events.json"))
                            .get<std::vector<nlohmann::json>>();
  }

  static std::filesystem::path transcriptDirectory() { return sourceDirectory() / "halcyte/mcp/transcripts"; }
  std::string apiBase() const { return "http://127.0.0.1:" + std::to_string(server_->boundPort()); }

  MCPServerOptions options(bool debug = false) const {
    MCPServerOptions options;
    options.apiBase = apiBase();
    options.debug = debug;
    options.targetListAttempts = 3;
    options.sleep = [](std::chrono::milliseconds) {};
    return options;
  }

  // Feeds `input` to a server over a pipe, closes it, and returns everything
  // the server wrote until it finished.
  std::string serve(const std::string& input, MCPServerOptions serverOptions) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    UniqueFd inRead(in[0]), inWrite(in[1]), outRead(out[0]), outWrite(out[1]);
    auto output = std::async(std::launch::async, [fd = outRead.get()] { return readAll(fd); });
    auto feeder = std::async(std::launch::async, [&] {
      writePipe(inWrite.get(), input);
      inWrite.reset();
    });
    {
      MCPServerImpl server(std::move(serverOptions), inRead.get(), outWrite.get());
      server.start();
      EXPECT_TRUE(executor_.runUntil([&] { return server.finished(); }, std::chrono::seconds(60)));
    }
    feeder.get();
    outWrite.reset();
    return output.get();
  }
  std::string serve(const std::string& input) { return serve(input, options()); }
};

}  // namespace halcyte::testing
