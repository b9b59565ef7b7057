#pragma once

// The checks the MCP request line fuzzer runs on each input, shared with the
// unit test that replays its seed corpus: a client's line goes through the
// server's request reader, and what it reads is answered as the server
// answers (the id echoed in a protocol line). No input may crash, and a
// reply line is one line.

#include <string_view>

namespace halcyte::fuzz {

void mcpRequestLine(std::string_view bytes);

}  // namespace halcyte::fuzz
