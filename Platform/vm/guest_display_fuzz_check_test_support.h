#pragma once

// The checks the guest display fuzzer runs on each input, shared with the
// unit test that replays its seed corpus. The input is a run of the display
// peer's calls (scanout, update, cursor, a disable in between), each with its
// numbers and its pixel bytes; each goes through the checks the D-Bus client
// applies and, when taken, through the row packing and into the display as
// the client hands it over. No input may crash or read past its bytes, and
// the frame and cursor always hold width x height pixels.

#include <string_view>

namespace halcyte::fuzz {

void guestDisplay(std::string_view bytes);

}  // namespace halcyte::fuzz
