#pragma once

// The modal file picker of the settings editor's imports (configuration
// files, the IKEv2 client certificate, root certificates), and the read of a
// chosen file. The application's chooser is a QFileDialog; tests return
// fixture paths.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "Platform/core/result.h"

namespace halcyte {

class FileChooser {
 public:
  struct Request {
    // Name filters as a file dialog shows them: "WireGuard configuration (*.conf)".
    std::vector<std::string> nameFilters;
    bool allowsMultipleSelection = false;
  };

  virtual ~FileChooser() = default;

  // Runs the picker modally. The chosen files in the order given; none when
  // the user cancelled.
  virtual std::vector<std::filesystem::path> choose(const Request& request) = 0;
};

// Imported files are configuration texts and certificates of a few KiB; a
// larger file is refused as one that cannot be read.
inline constexpr std::uint64_t kImportFileCapBytes = 1u << 20;

struct ChosenFileError {
  std::string description;  // user-facing
};

// The whole file, refused when it cannot be opened or read, is no regular
// file, or holds more than `cap` bytes.
Result<std::string, ChosenFileError> readChosenFile(const std::filesystem::path& path,
                                                    std::uint64_t cap = kImportFileCapBytes);

}  // namespace halcyte
