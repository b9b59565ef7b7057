#pragma once

// Random bytes from OpenSSL's generator for callers that can refuse to go on
// (a session that cannot be keyed is simply not started): absent when the
// generator fails, never partly filled.

#include <cstddef>
#include <optional>
#include <string>

namespace halcyte {

std::optional<std::string> randomBytesIfAvailable(std::size_t length);

}  // namespace halcyte
