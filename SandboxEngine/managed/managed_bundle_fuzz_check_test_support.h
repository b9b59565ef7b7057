#pragma once

// The checks the managed-bundle fuzzer runs on each input, shared with the
// unit test that replays its seed corpus: arbitrary bytes go to every reader
// of control-plane and stored managed data (the sealed-box opening, the PEM
// and signature checks, the canonical text, the record decoders). No input
// may crash or hang, and a canonical text must parse back to itself.

#include <string_view>

namespace halcyte::fuzz {

void managedBundle(std::string_view bytes);

}  // namespace halcyte::fuzz
