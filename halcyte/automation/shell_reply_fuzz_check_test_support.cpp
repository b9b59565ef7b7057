#include "halcyte/automation/shell_reply_fuzz_check_test_support.h"

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "Platform/core/outside_json.h"
#include "halcyte/automation/shell_exec_channel.h"

namespace halcyte::fuzz {

void shellReply(std::string_view bytes) {
  auto reply = parseShellReply(bytes);
  if (!reply) return;
  if (jsonNestedDeeperThan(bytes, kMaxShellReplyNesting)) std::abort();
  // The route's answer: the strings came out of JSON, so they print again.
  nlohmann::json answer{{"exitCode", reply->exitCode}, {"stderr", reply->standardError}, {"stdout", reply->standardOutput}};
  (void)answer.dump();
}

}  // namespace halcyte::fuzz
