/*
 * Runs one input through parseMessage and then through the SRP client's message readers, once per
 * text mode with a fresh client. Rejections are fine and their results are dropped; what counts is
 * that nothing crashes.
 */
#include "BrowserBridges/credentials/native_host_message_fuzz_check_test_support.h"

#include <cstdlib>
#include <string>

#include "BrowserBridges/credentials/native_messaging_host.h"
#include "BrowserBridges/credentials/srp_client.h"

namespace halcyte::fuzz {

void nativeHostMessage(std::string_view bytes) {
  auto message = NativeMessagingHost::parseMessage(bytes);
  if (!message) return;
  // parseMessage returns only objects, so anything else aborts, which the fuzzer reports as a
  // crash.
  if (!message->is_object()) std::abort();
  for (bool base64 : {false, true}) {
    // Fixed secrets: the same input takes the same road on every run.
    SRPClient client = SRPClient::withSecrets(std::string(SRPClient::kIdentityBytes, '\x11'),
                                              std::string(SRPClient::kPrivateBytes, '\x22'));
    client.shouldUseBase64 = base64;
    client.pin = "123456";
    (void)client.processMessage1(*message);
    (void)client.processMessage3(*message);
    for (const char* key : {"msg", "smsg", "payload"}) {
      auto member = message->find(key);
      // Absent or non-string members are skipped, because get_ref below throws on a type mismatch.
      if (member == message->end() || !member->is_string()) continue;
      const auto& text = member->get_ref<const std::string&>();
      (void)client.parseSMSG(text);
      (void)client.decrypt(client.decodeText(text));
    }
  }
}

}  // namespace halcyte::fuzz
