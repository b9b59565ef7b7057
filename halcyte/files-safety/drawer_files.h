#pragma once

// The file-system side of the download drawer: its private folder, free
// names in a folder, and moving or copying a file in without ever replacing
// what is there. All blocking; safe on any thread.

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "Platform/core/result.h"

namespace halcyte::drawer_files {

// Makes a new drawer folder (0700) under `root`, itself made private (0700)
// and refused when it is a symbolic link, not a directory, or another
// user's. Its name, "session-<pid>-XXXXXX", is chosen by mkdtemp; folders of
// processes that have ended are removed first, those of running ones kept.
Result<std::filesystem::path, SystemError> makeDrawerFolder(const std::filesystem::path& root);

// `name` in `folder` when nothing is there, else the first free
// "<base> (<n>).<extension>" (n = 1, 2, ...; the extension is the text after
// the last dot, none for "README" or ".profile").
std::filesystem::path uniqueURL(const std::string& name, const std::filesystem::path& folder);

// Moves the file `from` into `folder` under the first free name for `name`:
// a rename, or across file systems a copy (same mode) and the original's
// removal. The file's contents never pass through memory whole.
Result<std::filesystem::path, SystemError> moveInto(const std::filesystem::path& from, const std::string& name,
                                                    const std::filesystem::path& folder);

// Copies `from` into `folder` under the first free name for `name`, with
// `mode`: written to a hidden temporary file first and renamed into place
// once complete, so no partial file ever carries the name. Nothing is left
// behind on failure.
Result<std::filesystem::path, SystemError> copyInto(const std::filesystem::path& from, const std::string& name,
                                                    const std::filesystem::path& folder, mode_t mode);

// A plain file name: not empty, ".", "..", and without '/' or NUL.
bool isPlainName(const std::string& name);

}  // namespace halcyte::drawer_files
