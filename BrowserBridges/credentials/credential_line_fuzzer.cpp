// Feeds arbitrary guest bytes through the credential channel's line framing,
// request parsing, name rules and the text it logs of a request: no line may
// crash it, a parsed request has its type and id, and what is logged stays
// within its bound.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "BrowserBridges/credentials/credential_bridge.h"
#include "BrowserBridges/credentials/credential_request_line.h"
#include "SandboxEngine/bridges/line_framer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halcyte;
  // SAFETY: the fuzzer's bytes are read as characters, never written.
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  LineFramer framer(CredentialBridge::kMaxPendingBytes);
  std::vector<std::string> lines;
  framer.append(bytes.substr(0, size / 2), lines);
  framer.append(bytes.substr(size / 2), lines);
  for (const auto& line : lines) {
    auto request = credential_line::parseRequestLine(line);
    if (!request) continue;
    if (!request->message.is_object()) std::abort();
    std::string logged = credential_line::loggable("received: " + request->type + " requestId=" + request->requestId);
    auto domain = request->message.find("domain");
    auto username = credential_line::loginName(request->message, "username");
    if (domain != request->message.end() && CredentialBridge::isValidDomain(*domain) && username) {
      logged = credential_line::loggable("password_save for " + domain->get<std::string>() + "/" + *username);
      if (username->find('\0') != std::string::npos || domain->get<std::string>().find('\0') != std::string::npos)
        std::abort();
    }
    if (logged.size() > credential_line::kMaxLoggedBytes + 3) std::abort();
  }
  return 0;
}
