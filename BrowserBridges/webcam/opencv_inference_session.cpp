// InferenceSession over OpenCV's DNN module. ONNX Runtime is not packaged
// for the distribution; OpenCV reads ONNX graphs and runs them on the CPU,
// so there is no accelerator to choose (HALCYTE_NO_COREML changes nothing).

#include <opencv2/core/utils/logger.hpp>
#include <opencv2/dnn.hpp>

#include "BrowserBridges/webcam/inference_session.h"
#include "BrowserBridges/webcam/mapped_file.h"
#include "BrowserBridges/webcam/onnx_graph_signature.h"

namespace halcyte {
namespace {

class OpenCVInferenceSession final : public InferenceSession {
 public:
  OpenCVInferenceSession(cv::dnn::Net net, OnnxGraphSignature signature)
      : net_(std::move(net)), signature_(std::move(signature)) {}

  const std::vector<std::string>& inputNames() const override { return signature_.inputs; }

  std::vector<float> run(const std::vector<std::pair<std::string, InferenceTensor>>& feeds) override {
    try {
      for (const auto& [name, tensor] : feeds) {
        // The Mat only borrows the values for the call; setInput copies them.
        cv::Mat blob(static_cast<int>(tensor.shape.size()), tensor.shape.data(), CV_32F,
                     const_cast<float*>(tensor.values.data()));
        net_.setInput(blob, name);
      }
      cv::Mat out = signature_.outputs.empty() ? net_.forward() : net_.forward(signature_.outputs.front());
      if (out.empty()) return {};
      if (!out.isContinuous()) out = out.clone();
      if (out.depth() != CV_32F) out.convertTo(out, CV_32F);
      const float* begin = out.ptr<float>();
      return std::vector<float>(begin, begin + out.total() * out.channels());
    } catch (const cv::Exception& error) {
      throw InferenceError(error.what());
    }
  }

 private:
  cv::dnn::Net net_;
  OnnxGraphSignature signature_;
};

}  // namespace

std::unique_ptr<InferenceSession> openInferenceSession(const std::filesystem::path& model) {
  auto file = MappedFile::open(model);
  if (!file) throw InferenceError("cannot read model file " + model.string());
  auto signature = readOnnxGraphSignature(file->bytes());
  if (!signature) throw InferenceError("not an ONNX model: " + model.string());
  try {
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);  // errors arrive as exceptions
    cv::dnn::Net net = cv::dnn::readNetFromONNX(model.string());
    if (net.empty()) throw InferenceError("OpenCV could not load " + model.string());
    net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    return std::make_unique<OpenCVInferenceSession>(std::move(net), std::move(*signature));
  } catch (const cv::Exception& error) {
    throw InferenceError(error.what());
  }
}

}  // namespace halcyte
