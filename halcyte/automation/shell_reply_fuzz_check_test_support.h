#pragma once

// The check the shell reply fuzzer runs on each input, shared with the unit
// test that replays its seed corpus: a guest shell agent's reply bytes go
// through the reply parser. Nothing may crash, and what parses nests within
// the limit and makes the route's JSON answer.

#include <string_view>

namespace halcyte::fuzz {

void shellReply(std::string_view bytes);

}  // namespace halcyte::fuzz
