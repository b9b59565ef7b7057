#pragma once

// The declared inputs and outputs of an ONNX model's main graph, read from
// the file's bytes with the same checked wire reader as the latent matrix:
// the inference backend does not expose the names, and the swapper's two
// inputs are fed by name. Graph inputs that are initializers (older models
// list their weights as inputs too) are left out.

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace halcyte {

struct OnnxGraphSignature {
  std::vector<std::string> inputs;   // in declaration order
  std::vector<std::string> outputs;  // in declaration order
};

// None when the bytes hold no readable graph.
std::optional<OnnxGraphSignature> readOnnxGraphSignature(std::span<const std::uint8_t> model);

}  // namespace halcyte
