// Model files come from outside: the latent matrix reader and the graph
// signature reader must stay inside any bytes they are given.

#include <cstddef>
#include <cstdint>

#include "BrowserBridges/webcam/latent_matrix_reader.h"
#include "BrowserBridges/webcam/onnx_graph_signature.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  (void)halcyte::latent_matrix::extractEmapFromBytes(bytes);
  (void)halcyte::readOnnxGraphSignature(bytes);
  return 0;
}
