// The MCP server end to end against a real automation server with fake
// application slots: the golden transcripts (in process, and through the
// `halcyte mcp` executable when it is built), the JSON-RPC loop's edges, the
// catalogue's rules and the trace tools' queries.

#include <gtest/gtest.h>

#include "Platform/core/subprocess.h"
#include "halcyte/mcp/mcp_error.h"
#include "halcyte/mcp/mcp_request_line_fuzz_check_test_support.h"
#include "halcyte/mcp/mcp_results.h"
#include "halcyte/mcp/mcp_test_support.h"
#include "halcyte/mcp/mcp_tool_catalogue.h"
#include "halcyte/mcp/mcp_trace_tools.h"
#include "testing/built_paths.h"
#include "testing/fuzz_corpus.h"
#include "testing/http_test_server.h"
#include "testing/loopback_vm_fixture.h"

namespace halcyte::testing {
namespace {

using nlohmann::json;

std::vector<json> replies(const std::string& output) {
  std::vector<json> lines;
  std::istringstream stream(output);
  for (std::string line; std::getline(stream, line);) lines.push_back(json::parse(line));
  return lines;
}

std::string call(const std::string& name, const json& arguments, int id = 1) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"},
              {"params", {{"name", name}, {"arguments", arguments}}}}
             .dump() +
         "\n";
}

std::string resultText(const json& reply) { return reply["result"]["content"][0]["text"]; }

// The transcripts: <name>.in is fed line by line, <name>.out is the exact
// output; <name>.args holds extra command-line arguments ("--debug").
// HALCYTE_UPDATE_GOLDENS=1 rewrites the .out files from the output.
const std::vector<std::string> kTranscripts = {"protocol", "catalogue", "catalogue-debug", "trace"};

bool updatingGoldens() { return std::getenv("HALCYTE_UPDATE_GOLDENS") != nullptr; }

class MCPTranscriptTest : public MCPServerTest {
 protected:
  std::string input(const std::string& name) { return readTextFile(transcriptDirectory() / (name + ".in")); }
  std::string expected(const std::string& name) { return readTextFile(transcriptDirectory() / (name + ".out")); }
  bool debugArgs(const std::string& name) {
    return readTextFile(transcriptDirectory() / (name + ".args")).find("--debug") != std::string::npos;
  }
  void compare(const std::string& name, const std::string& output) {
    if (updatingGoldens()) {
      std::ofstream(transcriptDirectory() / (name + ".out"), std::ios::binary) << output;
      return;
    }
    // Line by line, so that a failure names the line that differs.
    std::istringstream got(output), want(expected(name));
    std::string gotLine, wantLine;
    for (int line = 1;; ++line) {
      bool more = static_cast<bool>(std::getline(got, gotLine));
      bool wanted = static_cast<bool>(std::getline(want, wantLine));
      if (!more && !wanted) break;
      EXPECT_EQ(gotLine, wantLine) << name << ".out line " << line;
    }
    EXPECT_EQ(output, expected(name)) << name;
  }
};

// Every transcript, served in this process over pipes.
TEST_F(MCPTranscriptTest, AnswersEveryTranscriptAsRecorded) {
  for (const auto& name : kTranscripts) compare(name, serve(input(name), options(debugArgs(name))));
}

#ifdef HALCYTE_WITH_COMMAND
// The same through `halcyte mcp`: nothing on standard error, status 0 at
// the end of input, with no display and no Qt platform to find.
TEST_F(MCPTranscriptTest, TheCommandAnswersEveryTranscriptWithSilentStandardError) {
  if (updatingGoldens()) GTEST_SKIP() << "rewriting the goldens in process";
  TempDir config;
  for (const auto& name : kTranscripts) {
    SubprocessOptions options;
    options.argv = {built::kHalcyteExecutable, "mcp", "--api-url", apiBase()};
    if (debugArgs(name)) options.argv.push_back("--debug");
    options.environment = {{"XDG_CONFIG_HOME", config.path().string()}, {"DISPLAY", ""}, {"QT_QPA_PLATFORM", "none"}};
    options.pipeStdin = options.pipeStdout = options.pipeStderr = true;
    auto child = Subprocess::spawn(options);
    ASSERT_TRUE(child);
    auto output = std::async(std::launch::async, [fd = child->stdoutFd()] { return readAll(fd); });
    auto errors = std::async(std::launch::async, [fd = child->stderrFd()] { return readAll(fd); });
    writePipe(child->stdinFd(), input(name));
    child->closeStdin();
    ASSERT_TRUE(executor_.runUntil(
        [&] { return output.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 60s));
    auto status = child->wait();
    EXPECT_TRUE(status.success()) << name << ": " << status.description();
    EXPECT_EQ(errors.get(), "") << name;
    compare(name, output.get());
  }
}

// A call still running when input ends is answered, then the command exits 0.
TEST_F(MCPTranscriptTest, TheCommandFinishesACallAfterInputEnds) {
  HTTPTestServer slow;
  HTTPTestServer::Response late = HTTPTestServer::Response::text(200, R"({"count":0,"events":[]})");
  late.delayBeforeHead = 500ms;
  slow.serve("/sessions/S/trace", late);
  SubprocessOptions options;
  options.argv = {built::kHalcyteExecutable, "mcp", "--api-url", "http://127.0.0.1:" + std::to_string(slow.port())};
  options.pipeStdin = options.pipeStdout = options.pipeStderr = true;
  auto child = Subprocess::spawn(options);
  ASSERT_TRUE(child);
  writePipe(child->stdinFd(), call("halcyte_trace_summary", {{"sessionId", "S"}}));
  child->closeStdin();
  auto errors = std::async(std::launch::async, [fd = child->stderrFd()] { return readAll(fd); });
  auto lines = replies(readAll(child->stdoutFd()));
  EXPECT_TRUE(child->wait().success());
  EXPECT_EQ(errors.get(), "");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(resultText(lines[0]).starts_with("=== Trace Summary ===\nTotal events: 0\n"));
}

// Lines nested a million levels deep (an id, a tool's arguments, the id of an
// unknown method) are dropped as garbage is, silently, and an API answer as
// deep is the tool's "Invalid JSON" error; the command answers what follows.
TEST_F(MCPTranscriptTest, TheCommandOutlivesDeeplyNestedLinesAndAnswers) {
  const std::string deep = std::string(1000000, '[') + std::string(1000000, ']');
  HTTPTestServer api;
  api.serve("/profiles", HTTPTestServer::Response::text(200, R"({"profiles":)" + deep + "}"));
  SubprocessOptions options;
  options.argv = {built::kHalcyteExecutable, "mcp", "--api-url", "http://127.0.0.1:" + std::to_string(api.port())};
  options.pipeStdin = options.pipeStdout = options.pipeStderr = true;
  auto child = Subprocess::spawn(options);
  ASSERT_TRUE(child);
  auto output = std::async(std::launch::async, [fd = child->stdoutFd()] { return readAll(fd); });
  auto errors = std::async(std::launch::async, [fd = child->stderrFd()] { return readAll(fd); });
  writePipe(child->stdinFd(), R"({"jsonrpc":"2.0","method":"ping","id":)" + deep + "}\n" +
                                  R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"halcyte_list_profiles","arguments":{"a":)" +
                                  deep + "}}}\n" + R"({"jsonrpc":"2.0","method":"nope","id":)" + deep + "}\n" +
                                  call("halcyte_list_profiles", json::object(), 4) +
                                  R"({"jsonrpc":"2.0","id":5,"method":"ping"})" "\n");
  child->closeStdin();
  auto lines = replies(output.get());
  auto status = child->wait();
  EXPECT_TRUE(status.success()) << status.description();
  EXPECT_EQ(errors.get(), "");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["id"], 4);
  EXPECT_EQ(lines[0]["result"]["isError"], true);
  EXPECT_NE(resultText(lines[0]).find("Invalid JSON"), std::string::npos) << resultText(lines[0]);
  EXPECT_EQ(lines[1], json({{"jsonrpc", "2.0"}, {"id", 5}, {"result", json::object()}}));
}
#endif

// Replies come strictly in request order, one line each, whatever mix of
// answers, silences and failures the input holds.
TEST_F(MCPServerTest, AnswersInRequestOrderAndSkipsWhatNeedsNoAnswer) {
  std::string input = std::string("{\"id\":1,\"method\":\"ping\"}\r\n") + "\n   \n[{\"id\":2,\"method\":\"ping\"}]\n" +
                      "{\"id\":3,\"method\":\"nope\"}\n" + "{\"method\":\"nope\"}\n" + "\xff\xfe\n" +
                      call("halcyte_trace_hostnames", {{"sessionId", kSession}}, 4) + "{\"id\":5,\"method\":\"ping\"}";
  auto lines = replies(serve(input));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0]["id"], 1);
  EXPECT_EQ(lines[1]["id"], 3);
  EXPECT_EQ(lines[1]["error"]["code"], -32601);
  EXPECT_EQ(lines[2]["id"], 4);
  EXPECT_TRUE(resultText(lines[2]).starts_with("4 unique hostnames:\n"));
  EXPECT_EQ(lines[3]["id"], 5);  // the last line had no terminator
}

// The catalogue's own rules: 18 and 27 tools, the debug ones between
// halcyte_get_page and halcyte_get_trace, no marker left, required sets, and
// dispatch of the debug names only with --debug.
TEST_F(MCPServerTest, ListsAndDispatchesTheCatalogue) {
  auto plain = mcp::toolDefinitions(false);
  auto debug = mcp::toolDefinitions(true);
  ASSERT_EQ(plain.size(), 18u);
  ASSERT_EQ(debug.size(), 27u);
  EXPECT_EQ(debug[13]["name"], "halcyte_get_page");
  EXPECT_EQ(debug[14]["name"], "vm_exec");
  EXPECT_EQ(debug[22]["name"], "app_profiles");
  EXPECT_EQ(debug[23]["name"], "halcyte_get_trace");
  for (const auto& tool : debug) {
    EXPECT_EQ(tool.dump().find("_required"), std::string::npos) << tool["name"];
    const auto& schema = tool["inputSchema"];
    if (schema.contains("required")) {
      EXPECT_FALSE(schema["required"].empty());
    }
  }
  EXPECT_FALSE(plain[2]["inputSchema"].contains("required"));  // halcyte_open_session
  EXPECT_EQ(plain[7]["inputSchema"]["required"], json({"selector", "sessionId", "text"}));

  auto without = replies(serve(call("vm_exec", {{"sessionId", kSession}})));
  EXPECT_EQ(resultText(without[0]), "Error: Unknown tool: vm_exec");
  auto with = replies(serve(call("vm_exec", {{"sessionId", kSession}}), options(true)));
  EXPECT_EQ(resultText(with[0]).find("Unknown tool"), std::string::npos);
}

// Reserved characters in filter values reach the server's query parser
// intact, and the members come in their fixed order.
TEST_F(MCPServerTest, PercentEncodesEveryTraceFilterValue) {
  json args = {{"sessionId", kSession},  {"hostname", "a&b=c"},  {"method", "get post"},
               {"status", "4xx"},        {"urlPattern", "C++ ü%"}, {"bodyContent", "x=1&y=2#z"},
               {"timeFrom", 5},          {"timeTo", 1.5},        {"tabId", 7.0},
               {"limit", "ignored"},     {"format", 3}};
  EXPECT_EQ(mcp::traceRequestPath("S", args),
            "/sessions/S/trace?hostname=a%26b%3Dc&method=get%20post&status=4xx&url=C%2B%2B%20%C3%BC%25"
            "&body=x%3D1%26y%3D2%23z&timeFrom=5.0&timeTo=1.5&tabId=7");
  EXPECT_EQ(mcp::traceRequestPath("S", {{"sessionId", "S"}, {"tabId", 1.5}, {"hostname", 3}}), "/sessions/S/trace");

  serve(call("halcyte_get_trace", args));
  EXPECT_EQ(host_.lastTraceSession, kSession);
  EXPECT_EQ(host_.lastTraceQuery, (std::map<std::string, std::string>{{"hostname", "a&b=c"},
                                                                       {"method", "get post"},
                                                                       {"status", "4xx"},
                                                                       {"url", "C++ ü%"},
                                                                       {"body", "x=1&y=2#z"},
                                                                       {"timeFrom", "5.0"},
                                                                       {"timeTo", "1.5"},
                                                                       {"tabId", "7"}}));
}

// 250 events without a limit: the newest 100, oldest of them first.
TEST_F(MCPServerTest, ShowsTheNewestEventsUpToTheLimit) {
  host_.traceEvents.clear();
  for (int i = 0; i < 250; ++i)
    host_.traceEvents.push_back({{"id", std::to_string(i)}, {"timestamp", i}, {"method", "GET"}, {"url", "u" + std::to_string(i)}});
  auto lines = replies(serve(call("halcyte_get_trace", {{"sessionId", kSession}})));
  std::string text = resultText(lines[0]);
  EXPECT_TRUE(text.starts_with("250 events total, showing last 100:\n150.000 GET -  - u150\n")) << text.substr(0, 80);
  EXPECT_TRUE(text.ends_with("\n249.000 GET -  - u249"));
}

// Trace tools fail before any request without a session id; an API that is
// down is an error result, never a JSON-RPC error.
TEST_F(MCPServerTest, FailsTraceToolsWithoutSessionOrAPI) {
  std::string input;
  for (const char* tool : {"halcyte_get_trace", "halcyte_trace_hostnames", "halcyte_trace_summary", "halcyte_clear_trace"})
    input += call(tool, {{"sessionId", ""}});
  auto lines = replies(serve(input));
  ASSERT_EQ(lines.size(), 4u);
  for (const auto& line : lines) {
    EXPECT_EQ(resultText(line), "Error: Missing required parameter: sessionId");
    EXPECT_EQ(line["result"]["isError"], true);
  }
  EXPECT_EQ(host_.lastTraceSession, "");
  EXPECT_TRUE(host_.cleared.empty());

  auto down = options();
  down.apiBase = "http://127.0.0.1:1";
  auto failed = replies(serve(call("halcyte_get_trace", {{"sessionId", kSession}}) +
                                  call("halcyte_trace_summary", {{"sessionId", kSession}}, 2),
                              down));
  EXPECT_EQ(resultText(failed[0]), "Error: Connect failed");
  EXPECT_EQ(resultText(failed[1]), "No trace data");
}

// What a client meets without the application and when the application
// cannot do what it asks: each refusal is an error result naming why. A
// refused connection fails a page tool at once; any other failed target list
// is tried again up to the limit.
TEST_F(MCPServerTest, SaysWhyWithoutTheAPIAndWhenTheAPIRefuses) {
  const std::string hint = "\nStart Halcyte and turn on Automation in its Settings.";
  host_.profiles = {{"P-1", "Work", false, std::nullopt}};
  host_.sessions.clear();  // the page tools' session is known to no proxy lookup either
  host_.createResult = fail(std::string("Pool not ready"));
  struct Row {
    bool apiDown;
    std::string tool;
    json args;
    std::string text;
    bool isError;
    int pauses = 0;
  };
  const json page = {{"sessionId", kSession}, {"url", "https://example.org/"}};
  const Row rows[] = {
      {true, "halcyte_list_profiles", json::object(), "Error: Connect failed" + hint, true},
      {true, "halcyte_list_sessions", json::object(), "Error: Connect failed" + hint, true},
      {true, "app_profiles", json::object(), "Error: Connect failed" + hint, true},
      {true, "app_sessions", json::object(), "Error: Connect failed" + hint, true},
      {true, "halcyte_navigate", page, "Error: Connect failed" + hint, true},
      {true, "halcyte_screenshot", {{"sessionId", kSession}}, "Error: Connect failed" + hint, true},
      {true, "halcyte_open_session", json::object(), "Error: No profiles configured. Open Halcyte and create a profile first.", true},
      {true, "halcyte_open_session", {{"profile", "Work"}}, "Error: Profile \"Work\" not found. Available: (none)", true},
      {false, "halcyte_open_session", {{"profile", "Work"}}, "Error: Failed to create session\nPool not ready", true},
      {false, "halcyte_list_sessions", json::object(), "[]", false},
      {false, "halcyte_navigate", page, "Error: CDP: Failed to list CDP targets after 30s", true, 2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.tool + " " + row.args.dump() + (row.apiDown ? " without the API" : ""));
    auto serverOptions = options(true);
    if (row.apiDown) serverOptions.apiBase = "http://127.0.0.1:1";
    auto pauses = std::make_shared<std::atomic<int>>(0);
    serverOptions.sleep = [pauses](std::chrono::milliseconds) { ++*pauses; };
    auto lines = replies(serve(call(row.tool, row.args), std::move(serverOptions)));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(resultText(lines[0]), row.text);
    EXPECT_EQ(lines[0]["result"].value("isError", false), row.isError);
    EXPECT_EQ(pauses->load(), row.pauses);
  }
}

// The DevTools road through the real proxy: the target list under
// "/cdp/<id>/json/list", then the page WebSocket, cached per session; a
// session without page targets fails at once, an unknown one after the
// attempts.
TEST_F(MCPServerTest, ConnectsToTheSessionsPageTargetThroughTheProxy) {
  auto guest = std::make_shared<UniqueFd>(host_.offerCDPStream(kSession));
  auto answered = std::async(std::launch::async, [guest] {
    std::string request = readExactly(guest->get(), 1);
    while (request.find("\r\n\r\n") == std::string::npos) request += readExactly(guest->get(), 1);
    std::string body = R"([{"type":"service_worker","id":"W","webSocketDebuggerUrl":"ws://x"},)"
                       R"({"type":"page","id":"T1","webSocketDebuggerUrl":"ws://127.0.0.1:9222/devtools/page/T1"}])";
    writeBytes(guest->get(), "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n" + body);
    return request;
  });
  MCPServerImpl server(options(), -1, -1);
  std::shared_ptr<CDPConnection> connection;
  std::string failure;
  auto attempt = std::async(std::launch::async, [&] {
    try {
      connection = server.cdp(kSession);
    } catch (const MCPError& error) {
      failure = error.description();
    }
  });
  ASSERT_TRUE(executor_.runUntil([&] { return attempt.wait_for(0s) == std::future_status::ready; }, 30s));
  EXPECT_TRUE(answered.get().starts_with("GET /json/list HTTP/1.1\r\n"));
  // The guest offers no WebSocket stream, so the upgrade fails; the URL was right.
  EXPECT_EQ(failure, "CDP: WebSocket upgrade failed");
  EXPECT_FALSE(connection);

  std::string unknown;
  auto gone = std::async(std::launch::async, [&] {
    try {
      server.cdp("NO-SUCH-SESSION");
    } catch (const MCPError& error) {
      unknown = error.description();
    }
  });
  ASSERT_TRUE(executor_.runUntil([&] { return gone.wait_for(0s) == std::future_status::ready; }, 30s));
  EXPECT_EQ(unknown, "CDP: Failed to list CDP targets after 30s");
}

// The VM tools through the real exec route to the simulated guest's shell
// agent on the loopback machine: what they write, read and report.
class MCPVMToolsTest : public AutomationServerTest {
 protected:
  void SetUp() override {
    LoopbackVM::Options vmOptions;
    vmOptions.bootCommands = {"sim-shell-agent 5800"};
    vm_ = std::make_unique<LoopbackVM>(executor_, vmOptions);
    ASSERT_TRUE(vm_->boot());
    ASSERT_TRUE(vm_->socketDevice().setListener(5800, [this](UniqueFd fd) {
      std::lock_guard guard(mutex_);
      agentStreams_.push_back(std::make_shared<UniqueFd>(std::move(fd)));
    }));
    AutomationServerOptions options;
    options.debugEnabled = true;
    options.limits = shortLimits();
    // The agent reconnects after each exchange: lookups wait for it (up to 10 s).
    options.limits.connectionAttempts = 200;
    options.limits.connectionRetryPause = 50ms;
    options.limits.shellMargin = 10s;
    server_ = std::make_unique<AutomationServer>(0, "127.0.0.1", kToken, executor_, options);
    host_.install(server_->callbacks());
    host_.sessions = {sessionInfo(kSession)};
    // The agent's connections, one exchange each; it opens the next itself.
    server_->callbacks().onGetShellConnection = [this](const std::string& id) -> std::optional<ShellProxyConnection> {
      std::lock_guard guard(mutex_);
      if (id != kSession || agentStreams_.empty()) return std::nullopt;
      auto stream = agentStreams_.front();
      agentStreams_.pop_front();
      return ShellProxyConnection{stream->get(), stream, {}};
    };
    server_->start();
    ASSERT_TRUE(server_->listening());
  }

  // The guest's agent reconnects on its own: its listener goes (no handler
  // runs after that) before the streams it hands over do.
  void TearDown() override {
    if (vm_) vm_->socketDevice().removeListener(5800);
    AutomationServerTest::TearDown();
  }

  std::string call(const std::string& tool, json args) {
    args["sessionId"] = kSession;
    MCPServerOptions options;
    options.apiBase = "http://127.0.0.1:" + std::to_string(server_->boundPort());
    options.debug = true;
    return withClient(executor_, [&] {
      MCPServerImpl server(options, -1, -1);
      return server.callTool(tool, args)["content"][0]["text"].get<std::string>();
    });
  }

  std::unique_ptr<LoopbackVM> vm_;
  std::mutex mutex_;
  std::deque<std::shared_ptr<UniqueFd>> agentStreams_;
};

TEST_F(MCPVMToolsTest, WritesReadsAndReportsThroughTheGuestShell) {
  TempDir dir;
  const std::string path = (dir.path() / "it's here.txt").string();
  EXPECT_EQ(call("vm_write_file", {{"path", path}, {"content", "h\u00e9llo\n"}, {"mode", "600"}}),
            "Wrote 7 bytes to " + path);
  EXPECT_EQ(readTextFile(path), "h\u00e9llo\n");
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(call("vm_read_file", {{"path", path}}), "h\u00e9llo\n");

  // A failed redirect or chmod is a failed write, with the shell's words.
  const std::string nowhere = (dir.path() / "no/such/dir/f").string();
  auto failed = call("vm_write_file", {{"path", nowhere}, {"content", "x"}});
  EXPECT_TRUE(failed.starts_with("Error: sh: ") && failed.find(nowhere) != std::string::npos) << failed;
  auto badMode = call("vm_write_file", {{"path", path}, {"content", "new"}, {"mode", "9z"}});
  EXPECT_TRUE(badMode.starts_with("Error: ") && badMode.find("9z") != std::string::npos) << badMode;
  auto missing = call("vm_read_file", {{"path", (dir.path() / "missing").string()}});
  EXPECT_TRUE(missing.starts_with("Error: cat: ")) << missing;

  EXPECT_EQ(call("vm_exec", {{"command", "echo hi; echo oops >&2; exit 3"}, {"timeout", 10}}),
            "hi\n\n--- stderr ---\noops\n\n--- exit code: 3 ---");
}

TEST(MCPResultsTest, RendersJSONSafely) {
  EXPECT_EQ(mcp::jsonText(json::array()), "[]");
  EXPECT_EQ(mcp::jsonText(json("plain")), "plain");
  EXPECT_EQ(mcp::jsonText(json{{"b", 1}, {"a", std::nan("")}}), "{\n  \"a\": null,\n  \"b\": 1\n}");
  // Bytes that are not UTF-8 never cost the reply.
  auto line = mcp::protocolLine(json{{"text", std::string("caf\xe9")}});
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "{\"text\":\"caf\xef\xbf\xbd\"}\n");
}

// The request line fuzzer's seeds (requests, notifications, batches, odd ids) keep its checks.
TEST(MCPRequestLineFuzzCorpus, SeedsKeepTheirChecks) {
  auto inputs = testing::corpusInputs("mcp_request_line");
  for (const auto& input : inputs) fuzz::mcpRequestLine(input);
  EXPECT_GT(inputs.size(), 5u);
}

}  // namespace
}  // namespace halcyte::testing
