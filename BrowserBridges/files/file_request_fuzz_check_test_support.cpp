/*
 * Aborts the process when guest bytes break a rule the file picker or the phishing relay relies
 * on, so a fuzzer or a corpus replay sees a failed check as a crash.
 */
#include "BrowserBridges/files/file_request_fuzz_check_test_support.h"

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "BrowserBridges/files/file_picker_bridge.h"
#include "BrowserBridges/files/phishing_analysis_bridge.h"
#include "BrowserBridges/tabs-input/guest_json_line.h"

namespace halcyte::fuzz {
namespace {

void checkAccept(std::string_view accept) {
  for (const auto& type : FilePickerBridge::parseAcceptAttribute(accept)) {
    if (type.name.empty()) std::abort();
    for (const auto& glob : type.globPatterns)
      if (glob.empty()) std::abort();
  }
}

}  // namespace

void fileRequest(std::string_view bytes) {
  checkAccept(bytes);
  (void)FilePickerBridge::mimeType(std::filesystem::path(std::string(bytes)));

  // The bytes are parsed a second time below under the relay's own nesting limit, so a line
  // refused here still gets the relay's checks.
  if (auto pick = parseGuestJSONObject(bytes, FilePickerBridge::kMaxNestingDepth)) {
    auto accept = pick->find("accept");
    if (accept != pick->end() && accept->is_string()) checkAccept(accept->get_ref<const std::string&>());
  }
  // A relay request's payload and nonce go on to the service as JSON text:
  // what the guest line reader takes must print.
  if (auto message = parseGuestJSONObject(bytes, PhishingAnalysisBridge::kMaxNestingDepth)) {
    for (const char* key : {"payload", "nonce"}) {
      auto member = message->find(key);
      if (member == message->end()) continue;
      try {
        (void)member->dump();
      } catch (const nlohmann::json::exception&) {
        // dump() throws on a string that is not valid UTF-8, so reaching this means the line
        // reader let one through.
        std::abort();
      }
    }
  }
}

}  // namespace halcyte::fuzz
