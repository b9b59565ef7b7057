#pragma once

#include <string>
#include <string_view>

namespace halcyte {

// `s` as one single-quoted POSIX shell word: every ' becomes '\'' and the
// whole is wrapped in single quotes. Quoting twice nests a command inside
// another command's argument.
std::string shellEscape(std::string_view s);

}  // namespace halcyte
