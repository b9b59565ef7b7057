#pragma once

// The bodies of the egress fuzz targets, shared with the test that replays the
// seed corpora on every build. Each runs one input through a reader of
// untrusted bytes and aborts when an invariant of its output breaks.

#include <string_view>

namespace halcyte::fuzz {

void httpHead(std::string_view input);
void canonicalize(std::string_view input);
void glob(std::string_view input);
// A request against a fixed sandbox policy: a host selector byte, then the
// method and the target on their own lines, header lines up to an empty
// line, and the body.
void sandboxRequest(std::string_view input);
// A request head against the same policy's upgrade check.
void upgradeDetail(std::string_view input);

}  // namespace halcyte::fuzz
