/*
 * Checks the latent matrix reader on ONNX files assembled byte by byte. The string helpers nest,
 * from varint to key to length-prefixed field to tensor to whole model, so a case can damage
 * exactly one layer. Since both of the reader's routes return the same kind of list, the tests
 * also look at the captured log to tell which route ran and why it stopped. Truncation tests then
 * feed every prefix of generated and stored files, and the last test uses the same helpers on the
 * graph signature reader.
 */
#include "BrowserBridges/webcam/latent_matrix_reader.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>

#include "BrowserBridges/webcam/onnx_graph_signature.h"
#include "Platform/core/log.h"
#include "testing/test_support.h"

namespace halcyte {
namespace {

using namespace latent_matrix;

// Protocol Buffers bytes, built by hand as an ONNX file lays them out.
std::string varint(std::uint64_t value) {
  std::string out;
  // Writes seven bits per byte, lowest first, with the top bit set on all bytes but the last: 512
  // becomes 0x80 0x04. Testing at the end makes zero come out as one byte rather than none.
  do {
    std::uint8_t byte = value & 0x7f;
    value >>= 7;
    if (value) byte |= 0x80;
    out.push_back(static_cast<char>(byte));
  } while (value);
  return out;
}
// Field 8 with wire type 2 gives 8 * 8 + 2 = 66, or 0x42, the first byte of the marker the reader
// searches for.
std::string key(int field, int wire) { return varint(static_cast<std::uint64_t>(field) * 8 + wire); }
// lengthField(8, "buff2fs") therefore yields exactly that marker: 0x42, 0x07 and the seven
// letters.
std::string lengthField(int field, const std::string& payload) {
  return key(field, 2) + varint(payload.size()) + payload;
}
// The values repeat after a thousand steps: with base 0.5 they run from 0.5 to 999.5 and start
// over. They are copied in host byte order, which matches the reader's on a little-endian machine.
std::string float32Bytes(std::size_t count, float base = 0.5f) {
  std::string out(count * 4, '\0');
  for (std::size_t i = 0; i < count; ++i) {
    float value = base + static_cast<float>(i % 1000);
    std::memcpy(&out[i * 4], &value, 4);
  }
  return out;
}
// A TensorProto named "buff2fs" (or `name`) with the given data fields.
std::string tensor(std::optional<int> dataType, const std::string& dataFields, const std::string& name = "buff2fs") {
  // The reader skips this field; the number of values comes from the data's length, so 512 need
  // not agree with it.
  std::string out = key(1, 0) + varint(512);  // dims
  if (dataType) out += key(2, 0) + varint(static_cast<std::uint64_t>(*dataType));
  // The name goes last, which places the data before it, where the backward scan looks.
  return out + dataFields + lengthField(8, name);
}
// A ModelProto: ir_version, a producer name, then the graph with a node and
// a second initializer before the one given.
std::string model(const std::string& buff2fs) {
  // "weights" is as long as "buff2fs", so only the letters tell the two initializers apart, and
  // the walk has to step over the first to reach the second.
  std::string graph = lengthField(1, "node bytes") + lengthField(2, "main") +
                      lengthField(5, tensor(1, lengthField(9, float32Bytes(2)), "weights")) +
                      lengthField(5, buff2fs) + lengthField(11, lengthField(1, "target"));
  return key(1, 0) + varint(8) + lengthField(2, "producer") + lengthField(7, graph);
}
// A view without ownership: the string must outlive every use of the result.
Bytes bytesOf(const std::string& s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// Each data field and type, through the hierarchical walk.
TEST(LatentMatrixReader, DecodesEachDataFieldAndType) {
  // 524288 bytes make 262144 half floats, or 512 × 512. With the low byte zero and the high byte
  // 0x3c, each reads as 0x3c00.
  std::string half(524288, '\0');
  for (std::size_t i = 0; i < half.size(); i += 2) half[i + 1] = 0x3c;  // 1.0
  struct Case {
    const char* name;
    std::string file;
    std::size_t count;
    float first;
    const char* logged;
  } cases[] = {
      {"raw float32", model(tensor(1, lengthField(9, float32Bytes(262144)))), 262144, 0.5f,
       "emap: extracted 262144 float32 values"},
      {"raw without data_type", model(tensor(std::nullopt, lengthField(9, float32Bytes(8)))), 8, 0.5f,
       "data_type=-1 float_data=0B raw_data=32B"},
      {"raw float16", model(tensor(10, lengthField(9, half))), 262144, 1.0f, "emap: converted 262144 float16 values"},
      {"float_data", model(tensor(1, lengthField(4, float32Bytes(6, 2.0f)))), 6, 2.0f,
       "data_type=1 float_data=24B raw_data=0B"},
      {"float_data of a float16 tensor stays float32", model(tensor(10, lengthField(4, float32Bytes(3)))), 3, 0.5f,
       "extracted 3 float32 values"},
      {"raw_data wins over float_data",
       model(tensor(1, lengthField(9, float32Bytes(5, 7.0f)) + lengthField(4, float32Bytes(3)))), 5, 7.0f,
       "raw_data=20B"},
      {"a later raw_data replaces an earlier one",
       model(tensor(1, lengthField(9, float32Bytes(5)) + lengthField(9, float32Bytes(2, 9.0f)))), 2, 9.0f,
       "raw_data=8B"},
  };
  // A capture per case keeps one case's log lines from satisfying the next one's checks.
  for (const auto& c : cases) {
    LogCapture log;
    auto values = extractEmapFromBytes(bytesOf(c.file));
    // Stops the test here, because the lines below dereference the result.
    ASSERT_TRUE(values) << c.name << "\n" << log.text();
    EXPECT_EQ(values->size(), c.count) << c.name;
    EXPECT_EQ(values->front(), c.first) << c.name;
    EXPECT_TRUE(log.contains(c.logged)) << c.name << "\n" << log.text();
    EXPECT_TRUE(log.contains("emap/hier: tensor at ")) << c.name;
    // With the tensor line present and this word absent, the values must have come from the walk
    // and not from the fallback.
    EXPECT_FALSE(log.contains("backward")) << c.name;
  }
}

// Files the hierarchical walk cannot read, and what becomes of them.
TEST(LatentMatrixReader, FallsBackToTheBackwardScanOrGivesNone) {
  // Four bytes per value: 20,000 values exceed the scan's 50,000-byte minimum, while the 12,000
  // used for the short blocks make 48,000 and stay below it.
  const std::string big = float32Bytes(20000);  // 80,000 bytes: over the scan's minimum
  const std::string name = lengthField(8, "buff2fs");
  // A graph whose length points past the end, with the data before the name.
  std::string pastEnd = key(7, 2) + varint(1u << 30) + key(5, 2) + varint(big.size() + 20) + lengthField(4, big) + name;
  // An eleven-byte varint as the first key.
  std::string longVarint = std::string(10, '\xff') + "\x01" + lengthField(9, big) + name;
  // Only short blocks before the name: the scan passes over them.
  std::string shortBlocks = std::string("\x01\x02") + lengthField(9, float32Bytes(12000)) +
                            lengthField(4, float32Bytes(100)) + name;
  // The fallback finds nothing either: the field's key lies over 3,000,000 bytes before the name,
  // outside the scan's window of 2,097,152, and the filler matches neither tag.
  std::string overLimit = model(tensor(1, lengthField(9, std::string(3000000, 'x'))));
  // Some expected numbers follow from the layout. Without a marker the file has 7 + 8 = 15 bytes.
  // For the marker outside every initializer, two bytes of graph key and length and a three-byte
  // field come first, so the name starts at offset 5.
  struct Case {
    const char* name;
    std::string file;
    std::optional<std::size_t> count;
    // Each fragment must occur somewhere in the log; their order is not checked.
    std::vector<const char*> logged;
  } cases[] = {
      {"graph past the end", pastEnd, 20000,
       {"emap/hier: bad graph length", "hierarchical parse failed, trying backward scan",
        "emap/backward: found tag 0x22 at "}},
      {"over-long varint", longVarint, 20000,
       {"emap/hier: skip failed at model field 0 wire 0 offset 0", "emap/backward: found tag 0x4A at "}},
      {"short blocks only", shortBlocks, std::nullopt, {"emap/backward: no large data block found"}},
      {"block over the limit", overLimit, std::nullopt,
       {"emap: rejected tensor data 3000000 bytes (limit 2097152)"}},
      {"no marker", std::string("\x3a\x05hello", 7) + lengthField(8, "buff2f"), std::nullopt,
       {"emap: 'buff2fs' not found in model (15 bytes)"}},
      {"no graph", key(1, 0) + varint(7) + name, std::nullopt, {"emap/hier: graph field not found"}},
      {"marker outside every initializer", key(7, 2) + varint(name.size() + 3) + lengthField(2, "x") + name,
       std::nullopt, {"emap/hier: no initializer contains name offset 5", "no large data block found"}},
      {"tensor without data", model(tensor(1, "")), std::nullopt, {"emap/tensor: no data fields found"}},
      {"raw_data past the tensor",
       model(tensor(1, key(9, 2) + varint(400) + float32Bytes(2)) /* the length runs on */), std::nullopt,
       {"raw_data=0B"}},
  };
  for (const auto& c : cases) {
    LogCapture log;
    auto values = extractEmapFromBytes(bytesOf(c.file));
    // Compares presence first and stops on a mismatch, so the expected count is read only where
    // one exists.
    ASSERT_EQ(values.has_value(), c.count.has_value()) << c.name << "\n" << log.text();
    if (values) {
      EXPECT_EQ(values->size(), *c.count) << c.name;
    }
    for (const char* line : c.logged) EXPECT_TRUE(log.contains(line)) << c.name << ": " << line << "\n" << log.text();
  }
}

// Covers each branch of the conversion, with both ends of the subnormal range and the smallest
// normal value beside them. 0x3555 has exponent 13 and mantissa 341, so it is (1 + 341/1024) / 4 =
// 0.333251953125.
TEST(LatentMatrixReader, ConvertsFloat16Exactly) {
  struct Case {
    std::uint16_t half;
    float value;
  } cases[] = {
      {0x0000, 0.0f},       {0x3c00, 1.0f},         {0xc000, -2.0f},
      {0x7bff, 65504.0f},   {0x0001, std::ldexp(1.0f, -24)}, {0x03ff, 1023 * std::ldexp(1.0f, -24)},
      {0x0400, std::ldexp(1.0f, -14)}, {0x7c00, INFINITY}, {0xfc00, -INFINITY},
      {0x3555, 0.333251953125f},
  };
  for (const auto& c : cases) EXPECT_EQ(halfToFloat(c.half), c.value) << std::hex << c.half;
  // Negative zero compares equal to zero, so its sign needs a check of its own.
  EXPECT_TRUE(std::signbit(halfToFloat(0x8000)) && halfToFloat(0x8000) == 0.0f);
  EXPECT_TRUE(std::isnan(halfToFloat(0x7e00)));
  // The smallest payload, with the sign set: losing that one bit would turn the NaN into an
  // infinity.
  EXPECT_TRUE(std::isnan(halfToFloat(0xfc01)));
}

// Every prefix of a model is read without going outside it.
TEST(LatentMatrixReader, EveryTruncationOfAModelStaysInsideTheBytes) {
  // Kept small because every length is tried, and the work grows with the square of the size.
  std::string file = model(tensor(1, lengthField(4, float32Bytes(40))));
  // Starts with no bytes at all and ends with the complete file.
  for (std::size_t length = 0; length <= file.size(); ++length) {
    std::string prefix = file.substr(0, length);
    prefix.shrink_to_fit();  // so that the sanitizer sees a read past the prefix
    LogCapture quiet;
    (void)extractEmapFromBytes(bytesOf(prefix));
    (void)readOnnxGraphSignature(bytesOf(prefix));
  }
}

TEST(LatentMatrixReader, ReadsAModelFileAndReportsAnUnreadableOne) {
  testing::TempDir dir;
  // The temporary stream closes at the end of this statement, so the file is complete before it is
  // opened for reading.
  std::ofstream(dir / "model.onnx", std::ios::binary) << model(tensor(1, lengthField(9, float32Bytes(4))));
  LogCapture log;
  // Sixteen bytes of raw_data give four float32 values.
  EXPECT_EQ(extractEmap(dir / "model.onnx")->size(), 4u);
  EXPECT_FALSE(extractEmap(dir / "missing.onnx"));
  EXPECT_TRUE(log.contains("[FaceSwap] emap: could not read model file\n"));
}

// The fuzzer's seeds, replayed here: whole, and cut at every length.
TEST(LatentMatrixReader, ReadsTheSeedCorpusAndEveryPrefixOfIt) {
  const auto corpus = testing::sourceDirectory() / "testing/corpus/latent_matrix_reader";
  int files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(corpus)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    LogCapture quiet;
    auto values = extractEmapFromBytes(bytesOf(bytes));
    // These two seeds have known contents, the numbers 0 to 11 in either encoding. For the others,
    // only reading without a fault counts.
    if (entry.path().filename() == "raw_float16.onnx" || entry.path().filename() == "raw_float32.onnx") {
      ASSERT_TRUE(values) << entry.path();
      EXPECT_EQ(*values, (std::vector<float>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11})) << entry.path();
    }
    // The full length is left out because the whole file was read just above.
    for (std::size_t length = 0; length < bytes.size(); ++length) {
      std::string prefix = bytes.substr(0, length);
      prefix.shrink_to_fit();
      (void)extractEmapFromBytes(bytesOf(prefix));
      (void)readOnnxGraphSignature(bytesOf(prefix));
    }
  }
  // Without this, an empty corpus folder would pass with nothing tested.
  EXPECT_GT(files, 0);
}

TEST(OnnxGraphSignature, ListsInputsThatAreNotInitializersAndTheOutputs) {
  // "weight" is declared both as an initializer and as an input, so it must drop out of the
  // inputs, while "target" and "source" keep their declared order.
  std::string graph = lengthField(5, lengthField(8, "weight")) + lengthField(11, lengthField(1, "target")) +
                      lengthField(11, lengthField(1, "weight")) + lengthField(11, lengthField(1, "source")) +
                      lengthField(12, lengthField(1, "output"));
  std::string file = key(1, 0) + varint(8) + lengthField(7, graph);
  auto signature = readOnnxGraphSignature(bytesOf(file));
  ASSERT_TRUE(signature);
  EXPECT_EQ(signature->inputs, (std::vector<std::string>{"target", "source"}));
  EXPECT_EQ(signature->outputs, (std::vector<std::string>{"output"}));
  // The graph claims 50 bytes and only five follow, which must give none rather than a partial
  // signature.
  EXPECT_FALSE(readOnnxGraphSignature(bytesOf(key(7, 2) + varint(50) + "short")));
}

}  // namespace
}  // namespace halcyte
