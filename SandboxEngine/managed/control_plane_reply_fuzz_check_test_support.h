#pragma once

// The checks the control plane reply fuzzer runs on each input, shared with
// the unit test that replays its seed corpus: the bytes go, as the control
// plane (or a hop in between) could answer, through the client's decoders of
// every answer and its reader of the raw manifests; each raw manifest through
// the sync's parse and signature check against the answer's own signature and
// key; and the bytes, as an opened sealed payload, through the sync's asset
// envelope reader. No input may crash or throw anything but the client's
// undecodable-answer error.

#include <string_view>

namespace halcyte::fuzz {

void controlPlaneReply(std::string_view bytes);

}  // namespace halcyte::fuzz
