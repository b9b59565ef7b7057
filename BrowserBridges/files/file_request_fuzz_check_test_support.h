#pragma once

// The checks the file request fuzzer runs on each input, shared with the
// unit test that replays its seed corpus: a guest line goes through what the
// file picker reads of it (the line within the picker's nesting limit, and
// a pick's accept attribute, as the panel's allowed types) and through what
// the phishing relay reads of it and of the service's answers (the line, or
// an answer, within the relay's limit, and an analysis payload as the body
// the relay sends on). The bytes also go to the accept parser and the MIME
// lookup whole. No input may crash; every allowed type has a name and no
// empty pattern; a payload read always serialises.

#include <string_view>

namespace halcyte::fuzz {

void fileRequest(std::string_view bytes);

}  // namespace halcyte::fuzz
