/*
 * Pulls one float tensor out of an ONNX file by reading its protobuf bytes directly. The file is
 * mapped, the name marker is searched for, and its offset then serves both routes: the walk
 * through the model uses it to recognise the enclosing initializer, the fallback scan uses it as
 * the point to search back from. Both routes end in extractFloats, which enforces the size cap and
 * copies the values out, so the result does not depend on the mapping. The walks share one
 * pattern: a cursor is passed by reference to the wire helpers, which move it past what they read,
 * and an empty optional means failure.
 */
#include "BrowserBridges/webcam/latent_matrix_reader.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <string_view>

#include "BrowserBridges/webcam/mapped_file.h"
#include "BrowserBridges/webcam/onnx_wire.h"
#include "Platform/core/log.h"

namespace halcyte {
namespace latent_matrix {
namespace {

using namespace onnx_wire;

constexpr std::string_view kLatentMatrixReaderTag = "FaceSwap";

// The TensorProto name field (key 0x42: field 8, wire type 2) of length 7
// holding "buff2fs".
constexpr std::uint8_t kNameMarker[] = {0x42, 0x07, 'b', 'u', 'f', 'f', '2', 'f', 's'};

// ONNX field numbers.
constexpr std::uint64_t kModelGraph = 7;
constexpr std::uint64_t kGraphInitializer = 5;
constexpr std::uint64_t kTensorDataType = 2;
constexpr std::uint64_t kTensorFloatData = 4;
constexpr std::uint64_t kTensorRawData = 9;

void latentMatrixReaderLog(const std::string& message) { logLine(kLatentMatrixReaderTag, message); }

// Formats a half-open byte range for the log: 5 and 9 give "5..<9".
std::string span(std::size_t begin, std::size_t end) { return std::to_string(begin) + "..<" + std::to_string(end); }

// Putting the value together byte by byte works at unaligned addresses and on hosts of either byte
// order. The caller guarantees four readable bytes.
std::uint32_t readLE32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

// Moves the sign from bit 15 to bit 31 and widens the mantissa from 10 to 23 bits, hence the shift
// by 13. For 0x3c00 the exponent is 15, and 15 + 112 = 127 is the float32 exponent of 1.0.
float halfToFloat(std::uint16_t half) {
  std::uint32_t sign = static_cast<std::uint32_t>(half & 0x8000) << 16;
  std::uint32_t exponent = (half >> 10) & 0x1f;
  std::uint32_t mantissa = half & 0x3ff;
  std::uint32_t bits;
  if (exponent == 0x1f) {
    bits = sign | 0x7f800000 | (mantissa << 13);  // infinity or NaN (payload kept)
  } else if (exponent != 0) {
    bits = sign | ((exponent + 112) << 23) | (mantissa << 13);  // rebias 15 -> 127
  } else if (mantissa == 0) {
    bits = sign;  // signed zero
  } else {
    // Subnormal: normalise the mantissa; every binary16 subnormal is a
    // normal float32.
    int shift = 0;
    // Ends because the mantissa is not zero here. For 0x0001 it takes ten shifts to reach 0x400,
    // so the exponent becomes 113 - 10 = 103 and the value 2^-24.
    while ((mantissa & 0x400) == 0) {
      mantissa <<= 1;
      ++shift;
    }
    // The leading one is implicit in a normal float32, so it is dropped.
    mantissa &= 0x3ff;
    bits = sign | (static_cast<std::uint32_t>(113 - shift) << 23) | (mantissa << 13);
  }
  return std::bit_cast<float>(bits);
}

std::optional<std::vector<float>> extractFloats(Bytes data, std::size_t begin, std::size_t end,
                                                std::uint64_t dataType) {
  // A reversed range counts as zero bytes instead of wrapping around to a huge unsigned number.
  std::size_t count = end > begin ? end - begin : 0;
  // Together these checks put both ends of the range inside the data before a pointer is formed,
  // and bound the allocation below.
  if (count < 1 || count > kMaxDataBytes || end > data.size()) {
    latentMatrixReaderLog("emap: rejected tensor data " + std::to_string(count) + " bytes (limit " + std::to_string(kMaxDataBytes) +
        ")");
    return std::nullopt;
  }
  const std::uint8_t* p = data.data() + begin;
  std::vector<float> values;
  if (dataType == kFloat16) {
    values.resize(count / 2);  // an odd last byte is ignored
    for (std::size_t i = 0; i < values.size(); ++i)
      values[i] = halfToFloat(static_cast<std::uint16_t>(p[2 * i] | p[2 * i + 1] << 8));
    latentMatrixReaderLog("emap: converted " + std::to_string(values.size()) + " float16 values");
  } else {
    values.resize(count / 4);  // trailing bytes are ignored
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = std::bit_cast<float>(readLE32(p + 4 * i));
    latentMatrixReaderLog("emap: extracted " + std::to_string(values.size()) + " float32 values");
  }
  return values;
}

// Only notes where the data lies while walking and decodes afterwards, since the data type may
// follow the data and raw_data takes precedence wherever it stands. A malformed field ends the
// walk, but what was noted before it is still used.
std::optional<std::vector<float>> parseTensorFloats(Bytes data, std::size_t begin, std::size_t end) {
  end = std::min(end, data.size());
  std::optional<std::uint64_t> dataType;
  std::optional<Range> floatData, rawData;
  std::size_t pos = begin;
  while (pos < end) {
    auto key = readKey(data, pos, end);
    if (!key) break;
    if (key->wire == lengthDelimited && (key->field == kTensorFloatData || key->field == kTensorRawData)) {
      auto& slot = key->field == kTensorFloatData ? floatData : rawData;
      auto field = readLengthDelimited(data, pos, end);
      if (!field) break;
      if (field->fits) {
        // The cursor stands right after the length, so the payload has to be stepped over here. A
        // repeated field overwrites the earlier range.
        slot = field->range;
        pos = field->range.end;
      } else {
        slot.reset();  // a field reaching past the tensor is forgotten; go on after its length
      }
      continue;
    }
    if (key->wire == varint && key->field == kTensorDataType) {
      auto value = readVarint(data, pos, end);
      if (!value) break;
      dataType = *value;
      continue;
    }
    // The key has already been consumed, so the loop still advances.
    if (key->wire == 3 || key->wire == 4 || key->wire == 6 || key->wire == 7) continue;  // no payload to skip
    if (!skipPayload(data, pos, end, key->wire)) break;
  }
  latentMatrixReaderLog("emap/tensor: data_type=" + (dataType ? std::to_string(*dataType) : std::string("-1")) +
      " float_data=" + std::to_string(floatData ? floatData->size() : 0) +
      "B raw_data=" + std::to_string(rawData ? rawData->size() : 0) + "B");
  // An empty raw_data falls through to float_data. A missing data type counts as 1, which decodes
  // as float32.
  if (rawData && rawData->size() > 0) return extractFloats(data, rawData->begin, rawData->end, dataType.value_or(1));
  // The type is fixed at 1: float_data is read as float32 even when the tensor declares float16.
  if (floatData && floatData->size() > 0) return extractFloats(data, floatData->begin, floatData->end, 1);
  latentMatrixReaderLog("emap/tensor: no data fields found");
  return std::nullopt;
}

// Descends from the model to its first graph field and on to the initializer whose byte range
// contains nameOffset. Tensor names are not parsed; containment alone picks the tensor.
std::optional<std::vector<float>> extractEmapViaHierarchy(Bytes data, std::size_t nameOffset) {
  const std::size_t size = data.size();
  std::optional<Range> graph;
  std::size_t pos = 0;
  while (pos < size) {
    // readKey moves the cursor, so the key's own position is kept for the log.
    std::size_t keyAt = pos;
    auto key = readKey(data, pos, size);
    if (key && key->field == kModelGraph && key->wire == lengthDelimited) {
      auto field = readLengthDelimited(data, pos, size);
      // Unlike an initializer that does not fit, a graph that does not fit ends the walk, and the
      // caller turns to the backward scan.
      if (!field || !field->fits) {
        latentMatrixReaderLog("emap/hier: bad graph length");
        return std::nullopt;
      }
      graph = field->range;
      break;
    }
    if (!key || !skipPayload(data, pos, size, key->wire)) {
      latentMatrixReaderLog("emap/hier: skip failed at model field " + std::to_string(key ? key->field : 0) + " wire " +
          std::to_string(key ? key->wire : 0) + " offset " + std::to_string(keyAt));
      return std::nullopt;
    }
  }
  if (!graph) {
    latentMatrixReaderLog("emap/hier: graph field not found");
    return std::nullopt;
  }
  latentMatrixReaderLog("emap/hier: graph at " + span(graph->begin, graph->end));

  pos = graph->begin;
  while (pos < graph->end) {
    auto key = readKey(data, pos, graph->end);
    if (key && key->field == kGraphInitializer && key->wire == lengthDelimited) {
      auto field = readLengthDelimited(data, pos, graph->end);
      if (!field) {
        latentMatrixReaderLog("emap/hier: skip failed at graph field " + std::to_string(key->field) + " wire " +
            std::to_string(key->wire));
        return std::nullopt;
      }
      if (!field->fits) continue;  // not taken; the walk goes on right after its length
      const Range tensor = field->range;
      // Half-open test: an offset equal to tensor.end belongs to whatever follows.
      if (nameOffset >= tensor.begin && nameOffset < tensor.end) {
        latentMatrixReaderLog("emap/hier: tensor at " + span(tensor.begin, tensor.end) + " (" + std::to_string(tensor.size()) +
            " bytes)");
        // None from here also sends the caller on to the backward scan.
        return parseTensorFloats(data, tensor.begin, tensor.end);
      }
      pos = tensor.end;
      continue;
    }
    if (!key || !skipPayload(data, pos, graph->end, key->wire)) {
      latentMatrixReaderLog("emap/hier: skip failed at graph field " + std::to_string(key ? key->field : 0) + " wire " +
          std::to_string(key ? key->wire : 0));
      return std::nullopt;
    }
  }
  latentMatrixReaderLog("emap/hier: no initializer contains name offset " + std::to_string(nameOffset));
  return std::nullopt;
}

// Needs no intact structure: it looks for a key byte followed by a plausible length. The tags are
// field * 8 + 2, so 4 gives 0x22 and 9 gives 0x4A. The whole window is searched for float_data
// before raw_data is tried, and within one tag the block starting nearest to the name wins.
std::optional<std::vector<float>> extractEmapBackwardScan(Bytes data, std::size_t nameOffset) {
  nameOffset = std::min(nameOffset, data.size());
  const std::size_t lower = nameOffset > kBackwardScanBytes ? nameOffset - kBackwardScanBytes : 0;
  for (std::uint8_t tag : {std::uint8_t{0x22}, std::uint8_t{0x4A}}) {  // float_data, raw_data
    // Runs from nameOffset - 1 down to lower + 1. Comparing before decrementing keeps the unsigned
    // index from wrapping inside the body, which is not entered at all for an offset of 0 or 1.
    for (std::size_t i = nameOffset; i-- > lower + 1;) {
      if (data[i] != tag) continue;
      std::size_t p = i + 1;
      auto length = readVarint(data, p, nameOffset);  // must end before the name
      // The length is compared with the bytes remaining, because adding a huge length to p could
      // overflow. Exactly 50000 bytes is still too short.
      if (!length || *length <= kMinScannedBlockBytes || *length > data.size() - p) continue;
      char hex[3];
      std::snprintf(hex, sizeof hex, "%02X", tag);
      latentMatrixReaderLog("emap/backward: found tag 0x" + std::string(hex) + " at " + std::to_string(i) + ", " +
          std::to_string(*length) + " bytes");
      // The first plausible block decides the result, even when extractFloats rejects it for its
      // size. The data type is not known here, so float32 is assumed.
      return extractFloats(data, p, p + static_cast<std::size_t>(*length), 1);
    }
  }
  latentMatrixReaderLog("emap/backward: no large data block found");
  return std::nullopt;
}

std::optional<std::vector<float>> extractEmapFromBytes(Bytes data) {
  auto found = std::search(data.begin(), data.end(), std::begin(kNameMarker), std::end(kNameMarker));
  if (found == data.end()) {
    latentMatrixReaderLog("emap: 'buff2fs' not found in model (" + std::to_string(data.size()) + " bytes)");
    return std::nullopt;
  }
  // Points at the field's key byte, two bytes before the text of the name.
  auto nameOffset = static_cast<std::size_t>(found - data.begin());
  latentMatrixReaderLog("emap: found 'buff2fs' at byte " + std::to_string(nameOffset));
  if (auto values = extractEmapViaHierarchy(data, nameOffset)) return values;
  latentMatrixReaderLog("emap: hierarchical parse failed, trying backward scan");
  return extractEmapBackwardScan(data, nameOffset);
}

}  // namespace latent_matrix

// The mapping stays in scope until the values have been copied out of it.
std::optional<std::vector<float>> extractEmap(const std::filesystem::path& modelFile) {
  auto file = MappedFile::open(modelFile);
  if (!file) {
    logLine("FaceSwap", "emap: could not read model file");
    return std::nullopt;
  }
  return latent_matrix::extractEmapFromBytes(file->bytes());
}

}  // namespace halcyte
