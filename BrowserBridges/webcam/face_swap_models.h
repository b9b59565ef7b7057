#pragma once

// The two face-swap model files and their download: an embedding model
// ("w600k_r50.onnx") and a swapper model ("inswapper_128.onnx") in
// <storage root>/Models. Each file's location, size and SHA-256 are pinned
// together (build settings for the application, their own for tests); a
// download is checked against both before it replaces the file, so a
// wrong or tampered file never reaches the parsers and the inference
// runtime.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace halcyte {

class HTTPClient;

struct ModelFile {
  std::string fileName;
  std::string url;        // empty: no location was configured for this build
  std::uint64_t size = 0;  // bytes
  std::string sha256;     // lower-case hex
};

struct ModelSource {
  ModelFile arcface;
  ModelFile inswapper;
  // The locations and pins this build was configured with.
  static ModelSource pinned();
};

namespace FaceSwapModels {

inline constexpr const char* kArcfaceFileName = "w600k_r50.onnx";
inline constexpr const char* kInswapperFileName = "inswapper_128.onnx";

// <storage root>/Models; not created here. Any thread.
std::filesystem::path modelsDirectory();
// Both files exist in `directory` (only existence is checked). Any thread.
bool modelsExist(const std::filesystem::path& directory = modelsDirectory());

// Both files of `source` have a location, a size and a checksum: a
// download can start. Any thread.
bool hasDownloadLocations(const ModelSource& source);

// Fetches both files, one after the other, replacing existing ones. Blocks:
// run it on a worker thread. `progress` (any thread) runs from 0 to 0.5
// during the first file, to 1.0 during the second, never backwards, and
// ends with exactly 1.0. Throws FaceSwapError::downloadFailed for a status
// other than 200 ("HTTP 404 for w600k_r50.onnx"), a missing location or a
// file whose size or checksum differs from its pin; HTTPError for transfer
// failures; std::filesystem::filesystem_error for file failures. A failed
// file never leaves anything at its destination or beside it; a failure on
// the second file keeps the first.
void downloadModels(const std::function<void(double)>& progress, HTTPClient& client,
                    const ModelSource& source = ModelSource::pinned(),
                    const std::filesystem::path& directory = modelsDirectory());

}  // namespace FaceSwapModels

}  // namespace halcyte
