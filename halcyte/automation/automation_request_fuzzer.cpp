// Bytes from a local client through every parser the server applies before
// routing: the body-length rule, the request parse, admission, the token
// header, the trace query and the proxy's rewrite. Nothing may crash, and the
// rewrite never lets Origin or Authorization through. The seed corpus is
// testing/corpus/automation_request, replayed by the unit tests as well.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "halcyte/automation/automation_limits.h"
#include "halcyte/automation/automation_request.h"
#include "halcyte/automation/devtools_proxy.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // SAFETY: libFuzzer hands a readable buffer of `size` bytes.
  std::string bytes(reinterpret_cast<const char*>(data), size);
  if (bytes.size() > halcyte::automation::kReceiveBufferSize) bytes.resize(halcyte::automation::kReceiveBufferSize);
  (void)halcyte::bodyBytesStillToRead(bytes);
  auto request = halcyte::parseAutomationRequest(bytes, bytes.size());
  if (!request) return 0;
  (void)halcyte::isAdmitted(request->text);
  if (auto token = halcyte::bearerToken(request->text)) (void)halcyte::constantTimeEquals(*token, "0123456789abcdef");
  (void)halcyte::parseTraceQuery(request->path);
  if (request->path.starts_with(halcyte::automation::kDevToolsPrefix)) {
    auto target = halcyte::splitDevToolsPath(request->path);
    std::string rewritten = halcyte::rewriteDevToolsRequest(request->text, request->path, target.innerPath);
    if (halcyte::headerValue(rewritten, "Authorization") || halcyte::headerValue(rewritten, "Origin")) std::abort();
  }
  return 0;
}
