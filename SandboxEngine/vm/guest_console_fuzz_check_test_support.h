#pragma once

// The checks the guest console fuzzer runs on each input, shared with the
// unit test that replays its seed corpus. The input is a console's bytes,
// cut into reads by its first bytes; they go through the console decoder and
// into the serial waiter, with marker waits, line waits and the network
// probe pending, and through the boot prompt scan. No input may crash; the
// decoder's text is UTF-8 and the same however the bytes were cut; a boot
// prompt is seen in the read that completes it; the waiter's buffer stays
// within its bounds; a wait that completes has its marker in the text; the
// network probe's diagnosis names a marker the text holds.

#include <string_view>

namespace halcyte::fuzz {

void guestConsole(std::string_view bytes);

}  // namespace halcyte::fuzz
