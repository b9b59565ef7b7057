/*
 * Finds the first graph in a model's bytes, then walks that graph's own fields to gather the names
 * of its inputs, outputs and initializers. One position moves through nested ranges of the same
 * span, and each read is bounded by the end of the message around it. A field that does not parse
 * at either level ends the whole read with no result.
 */
#include "BrowserBridges/webcam/onnx_graph_signature.h"

#include <algorithm>
#include <set>

#include "BrowserBridges/webcam/onnx_wire.h"

namespace halcyte {
namespace {

using namespace onnx_wire;

// A key holds the field number above three bits of wire type: the byte 0x3A is 7 * 8 + 2, so field
// 7, length-delimited.
constexpr std::uint64_t kModelGraph = 7;
constexpr std::uint64_t kGraphInitializer = 5;
constexpr std::uint64_t kGraphInput = 11;
constexpr std::uint64_t kGraphOutput = 12;
constexpr std::uint64_t kValueInfoName = 1;
constexpr std::uint64_t kTensorName = 8;

// The first length-delimited field `number` of the message [begin, end), as
// text; none when the message does not parse or lacks it.
std::optional<std::string> stringField(Bytes data, std::size_t begin, std::size_t end, std::uint64_t number) {
  std::size_t pos = begin;
  while (pos < end) {
    auto key = readKey(data, pos, end);
    if (!key) return std::nullopt;
    if (key->field == number && key->wire == lengthDelimited) {
      auto field = readLengthDelimited(data, pos, end);
      if (!field || !field->fits) return std::nullopt;
      return std::string(reinterpret_cast<const char*>(data.data() + field->range.begin), field->range.size());
    }
    if (!skipPayload(data, pos, end, key->wire)) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<OnnxGraphSignature> readOnnxGraphSignature(std::span<const std::uint8_t> model) {
  Bytes data = model;
  std::optional<Range> graph;
  std::size_t pos = 0;
  while (pos < data.size() && !graph) {
    auto key = readKey(data, pos, data.size());
    if (!key) return std::nullopt;
    if (key->field == kModelGraph && key->wire == lengthDelimited) {
      auto field = readLengthDelimited(data, pos, data.size());
      if (!field || !field->fits) return std::nullopt;
      graph = field->range;
    } else if (!skipPayload(data, pos, data.size(), key->wire)) {
      return std::nullopt;
    }
  }
  if (!graph) return std::nullopt;

  OnnxGraphSignature signature;
  std::vector<std::string> declaredInputs;
  std::set<std::string> initializers;
  pos = graph->begin;
  while (pos < graph->end) {
    auto key = readKey(data, pos, graph->end);
    if (!key) return std::nullopt;
    if (key->wire == lengthDelimited &&
        (key->field == kGraphInput || key->field == kGraphOutput || key->field == kGraphInitializer)) {
      auto field = readLengthDelimited(data, pos, graph->end);
      if (!field || !field->fits) return std::nullopt;
      const Range r = field->range;
      // The reader leaves pos at the start of the payload. Without this jump the walk would go on
      // inside the nested message and take its fields for the graph's.
      pos = r.end;
      if (key->field == kGraphInitializer) {
        // An entry whose name is absent or unreadable is left out; it does not fail the graph.
        if (auto name = stringField(data, r.begin, r.end, kTensorName)) initializers.insert(*name);
      } else if (auto name = stringField(data, r.begin, r.end, kValueInfoName)) {
        (key->field == kGraphInput ? declaredInputs : signature.outputs).push_back(*name);
      }
      continue;
    }
    if (!skipPayload(data, pos, graph->end, key->wire)) return std::nullopt;
  }
  // The filter waits for the end of the walk because an initializer may be stored after the input
  // that shares its name.
  for (auto& name : declaredInputs)
    if (!initializers.count(name)) signature.inputs.push_back(std::move(name));
  return signature;
}

}  // namespace halcyte
