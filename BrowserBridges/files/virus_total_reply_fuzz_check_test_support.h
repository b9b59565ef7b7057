#pragma once

// The checks the malware-scan reply fuzzer runs on each input, shared with
// the unit test that replays its seed corpus: the bytes go, as the service
// (or a hop in between) could answer, through the readers of a file report,
// an analysis and an upload's answer. No input may crash, and every verdict
// read has engines behind it: 0 <= positives <= total, a threat only with
// positives, a clean result only without.

#include <string_view>

namespace halcyte::fuzz {

void virusTotalReply(std::string_view bytes);

}  // namespace halcyte::fuzz
