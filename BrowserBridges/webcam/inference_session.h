#pragma once

// One loaded neural-network model, run on the CPU. The face-swap engine
// feeds its inputs by their declared names and reads its first declared
// output. Used by one thread at a time.

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace halcyte {

// A model that cannot be loaded or run; the text is the runtime's own.
class InferenceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct InferenceTensor {
  std::vector<int> shape;     // NCHW or [1, C]
  std::vector<float> values;  // the product of the shape
};

class InferenceSession {
 public:
  virtual ~InferenceSession() = default;

  // The graph's inputs in declaration order (initializers left out).
  virtual const std::vector<std::string>& inputNames() const = 0;

  // One run; the first declared output's values, flattened. Throws
  // InferenceError.
  virtual std::vector<float> run(const std::vector<std::pair<std::string, InferenceTensor>>& feeds) = 0;
};

// Opens a model file with OpenCV's DNN module (ONNX, CPU). Throws
// InferenceError with OpenCV's text when the model cannot be loaded.
std::unique_ptr<InferenceSession> openInferenceSession(const std::filesystem::path& model);

}  // namespace halcyte
