/*
 * Quotes text for a POSIX shell in one pass.
 */
#include "SandboxEngine/base/shell_escape.h"

namespace halcyte {

std::string shellEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '\'';
  for (char c : s) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so they close, \' follows, and they reopen.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

}  // namespace halcyte
