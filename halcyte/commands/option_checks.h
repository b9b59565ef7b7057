#pragma once

// Checks of option values as the user typed them. The parser runs them before
// it converts a value, so a refusal is its validation error (status 64 with
// the usage) and names the option and the text typed, not a converted number.

#include <CLI/CLI.hpp>
#include <cstdint>
#include <string>

namespace halcyte {

// A whole number from `least` to `most`, in decimal digits only: no sign, no
// hexadecimal or octal spelling. `limit` says what sets the most ("the
// host's processors").
CLI::Validator wholeNumber(std::uint64_t least, std::uint64_t most, const std::string& limit);

// A folder to work in: not empty, and neither the path nor its nearest
// existing parent a file or a symbolic link to a missing target. A path that begins with '~' is taken as written (a
// folder named '~' in the current directory); `option` is named in a note on
// standard error that the shell did not expand it.
CLI::Validator folderPath(const std::string& option);

// A file to read: not empty, with the same note for a leading '~'.
CLI::Validator filePath(const std::string& option);

// The processors the host has online: the most `--cpus` may ask for.
std::uint64_t hostProcessorCount();

}  // namespace halcyte
