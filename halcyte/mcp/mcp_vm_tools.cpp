// The debug tools that look inside a session's VM through the automation
// API's exec route (one shell command line each), and the two app tools that
// show the API's health and state objects.

#include "Platform/core/encoding.h"
#include "SandboxEngine/base/shell_escape.h"
#include "halcyte/mcp/mcp_error.h"
#include "halcyte/mcp/mcp_results.h"
#include "halcyte/mcp/mcp_server_impl.h"

namespace halcyte {

using nlohmann::json;

namespace {

// Joins the sections whose name equals `check`, or all of them for "all". A `check` that names no
// section gives an empty command.
std::string networkCommand(const std::string& check) {
  // The checked endpoints are public and well known; only the sections asked for run.
  static const std::pair<const char*, const char*> kSections[] = {
      {"dns", "echo '=== DNS ===' && cat /etc/resolv.conf && nslookup example.com 2>&1 | head -10"},
      {"connectivity",
       "echo '=== CONNECTIVITY ===' && (wget -q --spider http://example.com/ >/dev/null 2>&1 && echo OK || echo "
       "FAILED)"},
      {"proxy", "echo '=== PROXY ===' && ps aux | grep -E 'squid|proxychains' | grep -v grep"},
      {"ports", "echo '=== PORTS ===' && netstat -tlnp 2>/dev/null || ss -tlnp"},
  };
  std::string command;
  for (const auto& [name, section] : kSections) {
    if (check != name && check != "all") continue;
    // " ; " runs the next section even when the one before failed, so a VM without DNS still
    // reports its ports.
    if (!command.empty()) command += " ; ";
    command += section;
  }
  return command;
}

// The content travels as Base64, whose alphabet has no single quote, so newlines, quotes and
// binary bytes pass through the shell unchanged. Path and mode are free text and go through
// shellEscape instead. "&&" lets chmod run only when the decode into the file succeeded.
std::string writeFileCommand(const std::string& path, const std::string& content, const std::string& mode) {
  return "echo '" + base64Encode(content) + "' | base64 -d > " + shellEscape(path) + " && chmod " +
         shellEscape(mode) + " " + shellEscape(path);
}

}  // namespace

namespace {

// Returns the API's answer as it came; callers pass it to throwOnError before they read the
// output. A missing sessionId becomes an empty path segment, "/sessions//exec", and is left for
// the API to answer.
json exec(MCPServerImpl& server, const json& args, const std::string& command, std::int64_t timeout) {
  std::string session = mcp::stringArgument(args, "sessionId").value_or("");
  return server.apiCall("POST", "/sessions/" + session + "/exec", json{{"command", command}, {"timeout", timeout}});
}

// Covers only a call that the API itself answered with an error. A command that ran and failed is
// told by exitCode, which this does not look at.
void throwOnError(const json& answer) {
  if (auto error = mcp::stringArgument(answer, "error")) throw MCPError::apiFailed(*error);
}

}  // namespace

// A non-zero exit code is no exception here but part of the text. With stdout "a", stderr "b" and
// code 1 the text is "a", the stderr separator, "b", then the exit code line; with stderr alone
// the separator is left out.
json MCPServerImpl::toolVMExec(const json& args) {
  json answer = exec(*this, args, mcp::stringArgument(args, "command").value_or(""),
                     mcp::integerArgument(args, "timeout").value_or(30));
  throwOnError(answer);
  std::string output;
  if (auto out = mcp::stringArgument(answer, "stdout"); out && !out->empty()) output += *out;
  if (auto err = mcp::stringArgument(answer, "stderr"); err && !err->empty()) {
    if (!output.empty()) output += "\n--- stderr ---\n";
    output += *err;
  }
  if (output.empty()) output = "(no output)";
  auto code = answer.find("exitCode");
  output += "\n--- exit code: " + (code != answer.end() ? mcp::jsonText(*code) : std::string("?")) + " ---";
  return mcp::text(output);
}

json MCPServerImpl::toolVMReadFile(const json& args) {
  json answer = exec(*this, args, "cat " + shellEscape(mcp::stringArgument(args, "path").value_or("")), 10);
  throwOnError(answer);
  // Success needs a JSON integer 0, so 0.0 does not pass. The lookup with [] comes second because
  // it would insert a null into the answer if exitCode were missing.
  if (mcp::integerArgument(answer, "exitCode") == 0 && answer["exitCode"].is_number_integer())
    return mcp::text(mcp::stringArgument(answer, "stdout").value_or("(empty)"));
  auto error = mcp::stringArgument(answer, "stderr");
  throw MCPError::apiFailed(error && !error->empty() ? *error : "read failed");
}

json MCPServerImpl::toolVMWriteFile(const json& args) {
  std::string path = mcp::stringArgument(args, "path").value_or("");
  std::string content = mcp::stringArgument(args, "content").value_or("");
  std::string mode = mcp::stringArgument(args, "mode").value_or("644");
  json answer = exec(*this, args, writeFileCommand(path, content, mode), 10);
  throwOnError(answer);
  // A failed decode, redirect or chmod is a failed write.
  if (!(mcp::integerArgument(answer, "exitCode") == 0 && answer["exitCode"].is_number_integer())) {
    auto error = mcp::stringArgument(answer, "stderr");
    throw MCPError::apiFailed(error && !error->empty() ? *error : "write failed");
  }
  // The size is that of the content as given, not of its longer Base64 form.
  return mcp::text("Wrote " + std::to_string(content.size()) + " bytes to " + path);
}

json MCPServerImpl::toolVMProcesses(const json& args) {
  std::string command = "ps aux";
  // The first grep carries the filter in its own command line and would list itself; the second
  // drops that line. shellEscape keeps the filter one argument, but grep still reads it as a
  // pattern.
  if (auto filter = mcp::stringArgument(args, "filter")) command += " | grep -i " + shellEscape(*filter) + " | grep -v grep";
  json answer = exec(*this, args, command, 10);
  throwOnError(answer);
  // The exit code is not checked: grep ends with 1 when no line matches, and an empty list is a
  // valid answer.
  return mcp::text(mcp::stringArgument(answer, "stdout").value_or("(no processes)"));
}

json MCPServerImpl::toolVMNetwork(const json& args) {
  json answer = exec(*this, args, networkCommand(mcp::stringArgument(args, "check").value_or("all")), 15);
  throwOnError(answer);
  return mcp::text(mcp::stringArgument(answer, "stdout").value_or("(no output)"));
}

json MCPServerImpl::toolAppHealth(const json&) { return mcp::text(mcp::jsonText(apiCall("GET", "/health"))); }

json MCPServerImpl::toolAppState(const json&) { return mcp::text(mcp::jsonText(apiCall("GET", "/app/state"))); }

}  // namespace halcyte
