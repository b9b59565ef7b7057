#pragma once

// Turns an image file chosen in the effects editor into the PNG bytes the
// effects store, with the checks that keep a profile's images small:
//   - logo: at most 10 MiB of file; any height of 257 pixels or more is
//     scaled to 256 high (width in proportion, rounded); never widened;
//   - face photo: at most 50 MiB of file and 4096 pixels a side, never
//     scaled.
// Files are decoded with QImageReader, the format taken from the content
// (a mislabelled file is read for what it is, a non-image refused). The
// dimensions are read from the header before anything is decoded, so a
// header claiming a huge picture is refused without decoding it. Every
// failure is one of the editor's "Image Error" texts. Any thread.

#include <cstdint>
#include <filesystem>
#include <string>

#include "Platform/core/result.h"

namespace halcyte::ImageImport {

inline constexpr std::uintmax_t kMaxLogoBytes = 10485760;
inline constexpr std::uintmax_t kMaxFacePhotoBytes = 52428800;
inline constexpr int kLogoHeight = 256;
inline constexpr int kMaxFacePhotoSide = 4096;

// The stored PNG bytes, or the text to show.
Result<std::string, std::string> importLogo(const std::filesystem::path& file);
Result<std::string, std::string> importFacePhoto(const std::filesystem::path& file);

}  // namespace halcyte::ImageImport
