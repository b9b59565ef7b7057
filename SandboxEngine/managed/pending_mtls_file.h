#pragma once

// Where a new mTLS leaf's certificate or CA waits beside the file in place
// until it is renamed over it.

#include <filesystem>

namespace halcyte {

inline std::filesystem::path pendingMTLSFile(const std::filesystem::path& inPlace) {
  return std::filesystem::path(inPlace.string() + ".new");
}

}  // namespace halcyte
