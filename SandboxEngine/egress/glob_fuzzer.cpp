// Runs both glob dialects over arbitrary pattern and subject bytes: neither may
// crash, hang or read out of bounds, whatever the input.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "SandboxEngine/egress/glob.h"
#include "SandboxEngine/egress/rego_glob.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);  // bytes viewed as text
  size_t split = input.find('\n');
  if (split == std::string_view::npos) split = input.size() / 2;
  std::string_view pattern = input.substr(0, split);
  std::string_view subject = input.substr(std::min(split + 1, input.size()));
  halcyte::RegoGlob::match(pattern, {}, subject);
  halcyte::RegoGlob::match(pattern, {U'/'}, subject);
  halcyte::RegoGlob::match(pattern, {U'.', U'-', U':'}, subject);
  halcyte::Glob::match(pattern, subject, std::nullopt, false);
  halcyte::Glob::match(pattern, subject, U'.', true);
  halcyte::Glob::match(pattern, subject, U'/', false);
  return 0;
}
