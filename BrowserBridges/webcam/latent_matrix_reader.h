#pragma once

// Reads the swapper model's latent matrix, the float tensor stored as the
// graph initializer named "buff2fs", straight from the model file's bytes:
// find the name, walk the model down to the initializer holding it and
// decode its values; if that walk fails, scan backwards from the name for a
// large data block. Every length is checked against what remains of its
// enclosing field, so a truncated or hostile file yields none, never a read
// outside it. Reasons are logged as "[FaceSwap] emap..." lines, never raised.
//
// Pure functions of the bytes; any thread.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

namespace halcyte {

namespace latent_matrix {
// A decoded data block holds 1 to 2 MiB: the real matrix is 512 × 512
// float32 values (1 MiB), and the cap bounds what a hostile file can make
// us allocate.
inline constexpr std::size_t kMaxDataBytes = 2097152;
// The backward scan looks this far before the name...
inline constexpr std::size_t kBackwardScanBytes = 2097152;
// ...and takes only blocks longer than this, so that small fields that
// happen to carry the tag byte are passed over.
inline constexpr std::uint64_t kMinScannedBlockBytes = 50000;
// ONNX's FLOAT16 data type; every other value is read as float32.
inline constexpr std::uint64_t kFloat16 = 10;

using Bytes = std::span<const std::uint8_t>;

// The whole-file steps, over the bytes of a model file.
std::optional<std::vector<float>> extractEmapFromBytes(Bytes data);
std::optional<std::vector<float>> extractEmapViaHierarchy(Bytes data, std::size_t nameOffset);
std::optional<std::vector<float>> extractEmapBackwardScan(Bytes data, std::size_t nameOffset);
// One TensorProto's bytes [begin, end).
std::optional<std::vector<float>> parseTensorFloats(Bytes data, std::size_t begin, std::size_t end);
// `dataType` 10 decodes binary16 values; anything else float32.
std::optional<std::vector<float>> extractFloats(Bytes data, std::size_t begin, std::size_t end,
                                                std::uint64_t dataType);
// IEEE 754 binary16 to float32, exactly (subnormals, infinities, NaN).
float halfToFloat(std::uint16_t half);
}  // namespace latent_matrix

// The latent matrix of the swapper model at `modelFile`, as a flat list of
// float32 values; none when the file cannot be read or holds no decodable
// "buff2fs" tensor.
std::optional<std::vector<float>> extractEmap(const std::filesystem::path& modelFile);

}  // namespace halcyte
