#pragma once

// The errors of the face-swap feature, with their user-facing texts.

#include <exception>
#include <string>

namespace halcyte {

class FaceSwapError : public std::exception {
 public:
  enum class Code { modelNotFound, downloadFailed, invalidSourceImage, noFaceDetected };

  static FaceSwapError modelNotFound(std::string detail) { return {Code::modelNotFound, std::move(detail)}; }
  static FaceSwapError downloadFailed(std::string detail) { return {Code::downloadFailed, std::move(detail)}; }
  static FaceSwapError invalidSourceImage() { return {Code::invalidSourceImage, {}}; }
  static FaceSwapError noFaceDetected() { return {Code::noFaceDetected, {}}; }

  Code code() const { return code_; }
  const std::string& detail() const { return detail_; }
  std::string description() const {
    switch (code_) {
      case Code::modelNotFound:
        return "Model not found: " + detail_;
      case Code::downloadFailed:
        return "Model download failed: " + detail_;
      case Code::invalidSourceImage:
        return "Could not decode the source face image";
      case Code::noFaceDetected:
        return "No face detected in the source image";
    }
    return {};
  }
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  FaceSwapError(Code code, std::string detail) : code_(code), detail_(std::move(detail)), what_(description()) {}

  Code code_;
  std::string detail_;
  std::string what_;
};

}  // namespace halcyte
