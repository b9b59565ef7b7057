#pragma once

// Where the system keeps its files, and atomic replacement of a file.

#include <filesystem>
#include <string_view>

#include "Platform/core/result.h"

namespace halcyte {

// $XDG_DATA_HOME/halcyte (default ~/.local/share/halcyte): the storage root
// for images, profiles, state files and caches. Not created here.
std::filesystem::path storageRoot();

// $XDG_CONFIG_HOME/halcyte (default ~/.config/halcyte): the user defaults.
std::filesystem::path configDirectory();

// A private (0700) directory for sockets and per-session scratch files:
// $XDG_RUNTIME_DIR/halcyte, or /tmp/halcyte-<uid> when there is no runtime
// directory. Created on demand; refused when it exists with another owner or
// wider permissions.
Result<std::filesystem::path, SystemError> runtimeDirectory();
// Where runtimeDirectory() is; not created here.
std::filesystem::path runtimeDirectoryPath();

// $TMPDIR, or /tmp.
std::filesystem::path temporaryDirectory();

// Creates `path` (and missing parents) with `mode` for the last component, and
// checks that an existing directory belongs to this user; tightens its mode.
Result<void, SystemError> ensurePrivateDirectory(const std::filesystem::path& path, unsigned mode = 0700);

// Replaces `path` with `contents` so that readers see the old or the new file,
// never a mixture: a temporary file in the same directory is written, synced
// and renamed over `path`, and the directory is synced.
Result<void, SystemError> writeFileAtomically(const std::filesystem::path& path, std::string_view contents,
                                              unsigned mode = 0644);

// Reads a whole file; a missing file is an error with ENOENT.
Result<std::string, SystemError> readFile(const std::filesystem::path& path);

// Syncs a directory so that a rename or a new entry in it survives a crash.
Result<void, SystemError> syncDirectory(const std::filesystem::path& path);

}  // namespace halcyte
