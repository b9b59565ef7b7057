#pragma once

// The check the saved recording fuzzer runs on each input, shared with the
// unit test that replays its seed corpus: a file's bytes go through the
// reader File > Open Trace uses. Nothing may crash, and a recording that
// decodes holds events that encode again, its host names distinct and in order.

#include <string_view>

namespace halcyte::fuzz {

void savedRecording(std::string_view bytes);

}  // namespace halcyte::fuzz
