/*
 * Aborts the process when a parser's result breaks its rule, so a fuzzer and a plain test run both
 * notice. The target list is parsed for crashes only.
 */
#include "halcyte/mcp/devtools_answer_fuzz_check_test_support.h"

#include <cstdlib>
#include <string>

#include "halcyte/automation/browser_endpoint.h"
#include "halcyte/mcp/cdp_connection.h"

namespace halcyte::fuzz {

void devtoolsAnswer(std::string_view bytes) {
  const std::string text(bytes);
  if (auto reply = readCDPReply(text); reply && !reply->error && !reply->result.is_object()) std::abort();
  (void)readCDPTargetList(text);

  const std::string base = "ws://127.0.0.1:9/sessions/S";
  std::string endpoint = automation::browserWSEndpointOf(bytes, base);
  // Must come before the substr below, which throws when the endpoint is shorter than the base; a
  // shorter endpoint already compares unequal here.
  if (endpoint.compare(0, base.size(), base) != 0) std::abort();
  std::string_view path = std::string_view(endpoint).substr(base.size());
  if (!path.empty() && path[0] != '/') std::abort();
  for (char c : path) {
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F || c == '?' || c == '#')
      std::abort();
  }
}

}  // namespace halcyte::fuzz
