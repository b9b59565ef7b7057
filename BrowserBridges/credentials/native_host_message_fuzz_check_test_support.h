#pragma once

// The checks the native host message fuzzer runs on each input, shared with
// the unit test that replays its seed corpus: the bytes go, as the password
// helper could answer, through the frame body reader and, when they are a
// message, through the password exchange's readers of messages 1 and 3 and
// of the sealed messages (in both text modes). No input may crash, and a
// message read is a JSON object.

#include <string_view>

namespace halcyte::fuzz {

void nativeHostMessage(std::string_view bytes);

}  // namespace halcyte::fuzz
