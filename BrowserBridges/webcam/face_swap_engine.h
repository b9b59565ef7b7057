#pragma once

// Replaces the face seen by the camera with the face of a photo. Built once
// from the photo: it opens the embedding and swapper models, finds the face
// in the photo, computes its embedding and turns it into the swapper's
// source latent with the latent matrix stored in the swapper model. Then
// processFrame() swaps the face of one frame: five landmarks, an aligned
// 128 × 128 crop, the swapper, colour transfer to the frame, a feathered
// mask, and the result painted back into the frame.
//
// Construction is slow (a background thread). An engine is used by one
// thread at a time and has no lock. Coordinates are top-left, y down;
// tensors are float32 NCHW with planes R, G, B. "[FaceSwap]" lines are
// printed whatever HALCYTE_DEBUG says.

#include <QImage>
#include <QPainter>
#include <QTransform>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "BrowserBridges/webcam/bgra_frame.h"
#include "BrowserBridges/webcam/face_landmarker.h"
#include "BrowserBridges/webcam/inference_session.h"

namespace halcyte {

class FaceSwapEngine {
 public:
  // What the engine is built from; the defaults are the application's.
  struct Setup {
    std::filesystem::path modelsDirectory;                    // empty: FaceSwapModels::modelsDirectory()
    std::shared_ptr<FaceLandmarker> landmarker;               // none: dlib
    std::function<std::unique_ptr<InferenceSession>(const std::filesystem::path&)> openSession;  // none: OpenCV
  };

  // Photos: at most 50 MiB of data and 4096 pixels a side (bounds on what a
  // profile's photo can make us decode), reduced to 1024 on the longer side.
  static constexpr std::size_t kMaxPhotoBytes = 52428800;
  static constexpr int kMaxPhotoSide = 4096;
  static constexpr int kPhotoThumbnailSide = 1024;
  static constexpr int kEmbeddingSize = 112;
  static constexpr int kCropSize = 128;
  static constexpr float kColorTransferStrength = 0.6f;

  // The five-point alignment template for 112- and 128-pixel faces.
  static const FaceLandmarks kTemplate112;
  static const FaceLandmarks kTemplate128;

  // Throws FaceSwapError (modelNotFound, invalidSourceImage, noFaceDetected)
  // or InferenceError (a model the runtime cannot load or run).
  explicit FaceSwapEngine(const std::string& sourceImageData, Setup setup = {});

  // `painter` draws on `frame`'s own memory (a QImage over its pixels).
  // True when a swapped face was drawn; false (frame untouched) on any
  // failure.
  bool processFrame(QPainter& painter, BGRAFrame& frame);

  const std::vector<float>& sourceEmbedding() const { return sourceEmbedding_; }
  bool usesNeg1to1() const { return useNeg1to1_; }
  int swapCount() const { return swapCount_; }

  // Least-squares rotation, uniform scale and translation from one point
  // list to another; none for lists of different or too small length, or a
  // degenerate layout.
  static std::optional<QTransform> estimateSimilarityTransform(std::span<const QPointF> from,
                                                               std::span<const QPointF> to);
  // A square BGRA byte image to an RGB tensor and back (non-finite values
  // become 0).
  static std::vector<float> bgraToNCHW_RGB_neg1to1(std::span<const std::uint8_t> bgra, int size);
  static std::vector<float> bgraToNCHW_RGB_01(std::span<const std::uint8_t> bgra, int size);
  static std::vector<std::uint8_t> nchwRGB_neg1to1_toBGRA(std::span<const float> tensor, int size);
  static std::vector<std::uint8_t> nchwRGB01_toBGRA(std::span<const float> tensor, int size);
  // Moves the colour statistics of `to` towards those of `from`.
  static void transferColor(std::span<const std::uint8_t> from, std::span<std::uint8_t> to, int size, float strength);
  // Premultiplies by an elliptical mask that fades out towards the edges.
  static void applyAlphaMask(std::span<std::uint8_t> bgra, int size);
  // The frame's BGRA pixels under the inverse of `transform` for each pixel
  // of a crop (all zero outside the frame); none when the frame has no
  // pixels or the inverse does not map the crop to usable coordinates.
  static std::optional<std::vector<std::uint8_t>> extractAlignedFace(const BGRAFrame& frame,
                                                                     const QTransform& transform, int cropSize);
  // The photo, decoded, oriented and reduced; none (with a log line) when
  // it is empty, too large or undecodable.
  static std::optional<QImage> decodePhoto(const std::string& data);

 private:
  std::vector<float> runEmbedding(const QImage& photo, const FaceLandmarks& landmarks);
  std::optional<std::vector<float>> runSwapper(const std::vector<float>& target);

  std::shared_ptr<FaceLandmarker> landmarker_;
  std::unique_ptr<InferenceSession> arcfaceSession_;
  std::unique_ptr<InferenceSession> inswapperSession_;
  std::vector<float> sourceEmbedding_;
  int swapCount_ = 0;
  bool useNeg1to1_ = false;
};

}  // namespace halcyte
