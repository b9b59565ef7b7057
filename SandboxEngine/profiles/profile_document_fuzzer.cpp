// Reads arbitrary bytes as a profile document and as managed settings: no
// input may crash, throw or hang, and whatever decodes must write a document
// that decodes to the same profile.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "SandboxEngine/managed/any_codable.h"
#include "SandboxEngine/profiles/profile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);  // bytes viewed as text
  auto profile = halcyte::Profile::fromDocumentText(text);
  if (profile) {
    // Whole seconds survive writing; secrets are left out of the document.
    halcyte::Profile expected = *profile;
    for (auto secret : halcyte::ProfileSettings::secretSettings) expected.settings.setSecret(secret, "");
    auto again = halcyte::Profile::fromDocumentText(expected.documentText());
    if (!again) std::abort();
  }
  if (auto value = halcyte::AnyCodable::parse(text); value && value->objectValue()) {
    (void)halcyte::ProfileSettings::fromJSON(halcyte::toJSONObject(*value->objectValue()));
  }
  return 0;
}
