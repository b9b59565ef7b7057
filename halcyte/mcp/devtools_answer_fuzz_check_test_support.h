#pragma once

// The checks the DevTools answer fuzzer runs on each input, shared with the
// unit test that replays its seed corpus: the bytes go, as a guest browser
// (or a hop in between) could send them, through the MCP client's reader of
// DevTools messages and of the /json/list target list, and, as the answer
// to /json/version, through the automation server's endpoint lookup. No input
// may crash; a reply is an error or an object; the endpoint is the base URL,
// or the base URL and a path of visible ASCII that starts with '/'.

#include <string_view>

namespace halcyte::fuzz {

void devtoolsAnswer(std::string_view bytes);

}  // namespace halcyte::fuzz
