/*
 * Feeds one input through the request reader and the reply writer, aborting when a rule breaks so
 * that the fuzzer records a crash; rejected lines end the check early.
 */
#include "halcyte/mcp/mcp_request_line_fuzz_check_test_support.h"

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "halcyte/mcp/mcp_results.h"
#include "halcyte/mcp/mcp_server_impl.h"

namespace halcyte::fuzz {

void mcpRequestLine(std::string_view bytes) {
  auto request = parseMCPRequestLine(bytes);
  if (!request) return;
  if (!request->params.is_object()) std::abort();
  nlohmann::json reply{{"jsonrpc", "2.0"}, {"error", {{"code", -32601}, {"message", "Method not found: " + request->method}}}};
  if (request->id) reply["id"] = *request->id;
  auto line = mcp::protocolLine(reply);
  // An absent line is accepted; a present one must hold exactly one line feed, at its end.
  if (line && (line->empty() || line->back() != '\n' || line->find('\n') != line->size() - 1)) std::abort();
}

}  // namespace halcyte::fuzz
