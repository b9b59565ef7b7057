// FaceLandmarker over dlib: the HOG frontal face detector (no model file)
// finds the face, and the 68-point shape predictor places its landmarks.
// The five alignment points come from the 68 as the alignment template
// expects them: the centres of the two eyes, the lowest point of the nose
// ridge, and the outer lips' first and middle points (the mouth corners).

#include <dlib/image_processing.h>
#include <dlib/image_processing/frontal_face_detector.h>

#include <mutex>

#include "BrowserBridges/webcam/face_landmarker.h"
#include "Platform/core/log.h"

namespace halcyte {
namespace {

// Shipped by Debian's libdlib-data.
constexpr const char* kPredictorPath = "/usr/share/dlib/shape_predictor_68_face_landmarks.dat";
// Detection runs on an image no wider than this (HOG cost grows with the
// area; a face in a webcam picture stays well above the detector's 80-pixel
// minimum), and the landmarks are placed on the full image.
constexpr int kDetectionWidth = 640;

// Indices of the 68-point layout.
constexpr int kImageLeftEye[] = {36, 37, 38, 39, 40, 41};
constexpr int kImageRightEye[] = {42, 43, 44, 45, 46, 47};
constexpr int kNoseRidgeFirst = 27, kNoseRidgeLast = 30;
constexpr int kOuterLipsFirst = 48, kOuterLipsCount = 12;

class DlibFaceLandmarker final : public FaceLandmarker {
 public:
  std::optional<FaceLandmarks> landmarks(const QImage& image) override {
    if (image.isNull()) return std::nullopt;
    QImage gray = image.convertToFormat(QImage::Format_Grayscale8);
    dlib::array2d<unsigned char> full(gray.height(), gray.width());
    for (int y = 0; y < gray.height(); ++y) {
      const uchar* row = gray.constScanLine(y);
      for (int x = 0; x < gray.width(); ++x) full[y][x] = row[x];
    }
    double scale = 1.0;
    dlib::array2d<unsigned char> small;
    const dlib::array2d<unsigned char>* detectOn = &full;
    if (gray.width() > kDetectionWidth) {
      scale = static_cast<double>(gray.width()) / kDetectionWidth;
      small.set_size(static_cast<long>(gray.height() / scale), kDetectionWidth);
      dlib::resize_image(full, small);
      detectOn = &small;
    }
    std::vector<dlib::rectangle> faces = detector_(*detectOn);
    if (faces.empty()) return std::nullopt;
    const dlib::rectangle& found = faces.front();  // only the first face is used
    dlib::rectangle box(static_cast<long>(found.left() * scale), static_cast<long>(found.top() * scale),
                        static_cast<long>(found.right() * scale), static_cast<long>(found.bottom() * scale));
    if (!loadPredictor()) return std::nullopt;
    dlib::full_object_detection shape = predictor_(full, box);
    if (shape.num_parts() != 68) return std::nullopt;
    auto point = [&](int i) { return QPointF(shape.part(i).x(), shape.part(i).y()); };
    auto mean = [&](const int* indices, int count) {
      QPointF sum;
      for (int i = 0; i < count; ++i) sum += point(indices[i]);
      return sum / count;
    };
    int nose = kNoseRidgeFirst;
    for (int i = kNoseRidgeFirst + 1; i <= kNoseRidgeLast; ++i)
      if (point(i).y() > point(nose).y()) nose = i;  // the lowest; the first of equal ones
    return FaceLandmarks{mean(kImageLeftEye, 6), mean(kImageRightEye, 6), point(nose), point(kOuterLipsFirst),
                         point(kOuterLipsFirst + kOuterLipsCount / 2)};
  }

 private:
  bool loadPredictor() {
    std::call_once(loaded_, [this] {
      try {
        dlib::deserialize(kPredictorPath) >> predictor_;
        predictorReady_ = true;
      } catch (const std::exception& error) {
        logLine("FaceSwap", std::string("cannot load the landmark model: ") + error.what());
      }
    });
    return predictorReady_;
  }

  dlib::frontal_face_detector detector_ = dlib::get_frontal_face_detector();
  std::once_flag loaded_;
  bool predictorReady_ = false;
  dlib::shape_predictor predictor_;
};

}  // namespace

std::shared_ptr<FaceLandmarker> makeDlibFaceLandmarker() { return std::make_shared<DlibFaceLandmarker>(); }

}  // namespace halcyte
