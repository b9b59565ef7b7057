#pragma once

// The boot prompts on a serial console, looked for across reads that may cut
// a prompt in two. Only the end of the text that a cut prompt may begin in
// is kept between reads, so a guest that prints without end before its
// prompt costs neither memory nor a search of all it printed.

#include <string>
#include <string_view>

namespace halcyte {

class BootPromptScan {
 public:
  // The prompts that end the boot; the root prompt is the longer.
  static constexpr std::string_view kRootPrompt = "localhost:~#";
  static constexpr std::string_view kLoginPrompt = "login:";
  static_assert(kRootPrompt.size() >= kLoginPrompt.size());

  // True when `text`, read after everything fed before, completes a prompt
  // (the first time or again).
  bool feed(std::string_view text);

 private:
  std::string carried_;  // shorter than the root prompt
};

}  // namespace halcyte
