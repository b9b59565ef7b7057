// The DevTools client's receive path for 8 MiB messages, against reading the
// same bytes from a plain socket; and halcyte_get_trace over 10,000 events,
// against a raw fetch of the same reply and an nlohmann-json parse of it.
// Both baselines are measured in the same run; the rows print ratios.

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "Platform/core/unique_fd.h"
#include "halcyte/mcp/automation_api_client.h"
#include "halcyte/mcp/mcp_server_impl.h"
#include "halcyte/mcp/websocket_reader.h"
#include "testing/http_test_server.h"

using namespace halcyte;
using Clock = std::chrono::steady_clock;

namespace {

// Unlike assert, this stays active with NDEBUG. That matters because callers put needed work, such
// as stream.next, inside the argument.
void check(bool ok) {
  if (!ok) std::abort();
}

constexpr std::size_t kMessageSize = 8u << 20;
// One measurement moves 32 × 8 MiB = 256 MiB of payload.
constexpr int kMessages = 32;

std::string serverFrame(const std::string& payload) {
  // 0x81 is a final text frame, and 0x7f means unmasked with a 64-bit length to follow. That form
  // suits payloads above 65535 bytes.
  std::string frame = "\x81\x7f";
  // The length goes out highest byte first: 8 MiB, 0x800000, becomes 00 00 00 00 00 80 00 00.
  for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((payload.size() >> shift) & 0xFF);
  return frame + payload;
}

void writeAll(int fd, const std::string& bytes) {
  for (std::size_t sent = 0; sent < bytes.size();) {
    // send may accept only part of the bytes, so the loop resumes at sent. MSG_NOSIGNAL turns a
    // closed peer into an error return that reaches check, instead of a SIGPIPE.
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    check(n > 0);
    sent += static_cast<std::size_t>(n);
  }
}

// MB/s of reading `kMessages` frames of 8 MiB from a socket pair, through the
// WebSocket reader or as plain bytes.
double receiveThroughput(bool throughReader) {
  int fds[2];
  check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
  UniqueFd reader(fds[0]), writer(fds[1]);
  const std::string frame = serverFrame(std::string(kMessageSize, 'x'));
  // Sending needs its own thread: a blocking send of more than the socket buffer holds would wait
  // forever for a reader on the same thread.
  std::thread producer([&] {
    for (int i = 0; i < kMessages; ++i) writeAll(writer.get(), frame);
  });
  auto start = Clock::now();
  if (throughReader) {
    WebSocketReader stream(kMessageSize);
    std::string payload;
    for (int i = 0; i < kMessages; ++i) {
      // The size is compared as well as the event, so a truncated message aborts the run rather
      // than counting as fast.
      check(stream.next(reader.get(), payload) == WebSocketReader::Event::message && payload.size() == kMessageSize);
    }
  } else {
    // The same bytes into one message-sized buffer, as a plain reader would.
    std::string buffer(frame.size(), '\0');
    for (int i = 0; i < kMessages; ++i) {
      for (std::size_t got = 0; got < frame.size();) {
        // Asking for no more than the rest of this frame keeps each pass from taking bytes of the
        // next one.
        ssize_t n = ::recv(reader.get(), buffer.data() + got, frame.size() - got, 0);
        check(n > 0);
        got += static_cast<std::size_t>(n);
      }
    }
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // The thread uses writer and frame by reference, so it must end before they are destroyed.
  // Joining after the clock is read keeps its exit out of the time.
  producer.join();
  // The 10 header bytes per frame count in both modes, so the two rates compare directly.
  return static_cast<double>(frame.size()) * kMessages / seconds / 1e6;
}

std::string traceReply(int events) {
  nlohmann::json list = nlohmann::json::array();
  // The fields cycle with i to vary the events. Event 7 is a GET to host7 with status 500 and
  // duration 19.5.
  for (int i = 0; i < events; ++i)
    list.push_back({{"id", std::to_string(i)},
                    {"timestamp", 1700000000.0 + i},
                    {"method", i % 5 == 0 ? "POST" : "GET"},
                    {"url", "https://host" + std::to_string(i % 40) + ".example.com/path/" + std::to_string(i)},
                    {"hostname", "host" + std::to_string(i % 40) + ".example.com"},
                    {"statusCode", 200 + (i % 4) * 100},
                    {"duration", 12.5 + i % 100},
                    {"requestHeaders", {{"accept", "*/*"}, {"user-agent", "bench"}}}});
  // dump(2) indents the reply, so both timed paths also carry and read that whitespace.
  return nlohmann::json{{"count", events}, {"events", list}}.dump(2);
}

// Calls per second of `call`, over `rounds`.
template <class Call>
double perSecond(int rounds, Call call) {
  auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) call();
  // There is no warm-up here, so the first call counts among the rounds.
  return rounds / std::chrono::duration<double>(Clock::now() - start).count();
}

void row(const char* name, double value, double baseline, const char* unit) {
  // Above 1.00 is faster than the baseline. A baseline row passes its own value twice and prints
  // 1.00.
  std::printf("%-48s %12.1f %-7s  ratio %.2f\n", name, value, unit, value / baseline);
}

}  // namespace

int main() {
  std::printf("%-48s %12s %-7s  %s\n", "case", "value", "unit", "ratio to the baseline above it");
  double plain = receiveThroughput(false);
  double reader = receiveThroughput(true);
  row("plain socket read, 8 MiB messages", plain, plain, "MB/s");
  row("DevTools WebSocket receive, 8 MiB messages", reader, plain, "MB/s");

  testing::HTTPTestServer server;
  server.serve("/sessions/S/trace", testing::HTTPTestServer::Response::text(200, traceReply(10000)));
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  constexpr int kRounds = 20;
  double raw = perSecond(kRounds, [&] {
    auto exchange = rawHTTP(base, "GET", "/sessions/S/trace", std::nullopt);
    // An error reply must not be timed as a fetch. A missing events key reads as null with size 0
    // and aborts; the count must match the one given to traceReply.
    check(exchange.json["events"].size() == 10000);
  });
  MCPServerOptions options;
  options.apiBase = base;
  MCPServerImpl mcpServer(options, -1, -1);
  double tool = perSecond(kRounds, [&] {
    // The tool method is called directly, so no MCP request has to be framed or parsed around it.
    auto result = mcpServer.toolGetTrace({{"sessionId", "S"}});
    // The presence of isError aborts, whatever its value, so only successful calls are measured.
    check(!result.contains("isError"));
  });
  row("raw fetch and parse, 10,000 events", raw, raw, "calls/s");
  row("halcyte_get_trace, 10,000 events", tool, raw, "calls/s");
  return 0;
}
