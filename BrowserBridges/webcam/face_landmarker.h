#pragma once

// Finds the five alignment points of the first face in an image: left eye,
// right eye, nose tip, first and second mouth point, in image pixels with
// the origin at the top left ("left" is the image's left). Used by one
// thread at a time.

#include <QImage>
#include <QPointF>
#include <array>
#include <memory>
#include <optional>

namespace halcyte {

using FaceLandmarks = std::array<QPointF, 5>;

class FaceLandmarker {
 public:
  virtual ~FaceLandmarker() = default;
  // None when the image shows no face.
  virtual std::optional<FaceLandmarks> landmarks(const QImage& image) = 0;
};

// dlib's frontal face detector with the 68-point shape predictor of
// Debian's libdlib-data (loaded on the first face found).
std::shared_ptr<FaceLandmarker> makeDlibFaceLandmarker();

}  // namespace halcyte
