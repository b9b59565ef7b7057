#pragma once

// The webcam effects editor: the profile's camera picture twice side by
// side ("What you see", mirrored like a looking-glass, and "What they
// see"), each with the effect overlays laid over it, and four sections that
// edit one WebcamEffects value in place: "City & Time" (a city name and one
// of 20 time zones), "Name Badge", "Logo" and "Face Swap" (with the photo
// and the one-time model download). 620 × 680.
//
// Every control writes the bound value at once and reports it through
// onEffectsChanged; the host persists or forwards it. The value is
// snapshotted each time the editor opens: "Cancel" writes the snapshot
// back (so a host that forwards edits also forwards the restore) and
// closes, "Done" only closes.
//
// The face-swap engine is built on a worker from the photo whenever face
// swap or the photo changes and installed on the main thread as the
// preview's frame processor; a build that a later change made stale is
// dropped. Image and engine errors appear in one "Image Error" sheet. Main
// thread.

#include <QWidget>
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "BrowserBridges/webcam/face_swap_engine.h"
#include "SandboxEngine/vmconfig/webcam_effects.h"
#include "halcyte/app-state/alert_presenter.h"
#include "halcyte/media/face_swap_model_downloader.h"
#include "halcyte/media/image_file_picker.h"
#include "halcyte/media/media_preview_model.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

namespace halcyte {

class PreviewPicture;

struct WebcamEffectsEnvironment {
  MediaPreviewServices preview;
  AlertPresenter* alerts = nullptr;
  std::shared_ptr<ImageFilePicker> filePicker;
  std::shared_ptr<FaceSwapModelDownloader> downloader;
  // Builds an engine from a face photo on a worker thread; throws
  // FaceSwapError or InferenceError. None: FaceSwapEngine itself.
  std::function<std::shared_ptr<FaceSwapEngine>(const std::string& photo)> makeEngine;

  // The application's: the Qt camera, the host's devices and meter, the
  // file dialog and the shared model download
  // (halcyte/media/webcam_effects_environment.cpp).
  static WebcamEffectsEnvironment application(MainExecutor& main, AlertPresenter& alerts);
};

class WebcamEffectsView final : public QWidget {
 public:
  static constexpr int kWidth = 620;
  static constexpr int kHeight = 680;

  struct City {
    const char* name;
    const char* zone;
  };
  static const std::array<City, 20> kCities;

  WebcamEffectsView(WebcamEffectsEnvironment environment, WebcamEffects effects,
                    std::optional<std::string> webcamDeviceID, std::function<void()> onDismiss,
                    QWidget* parent = nullptr);
  ~WebcamEffectsView() override;

  // The binding: the value being edited, and its writes back to the host.
  const WebcamEffects& effects() const { return effects_; }
  std::function<void(const WebcamEffects&)> onEffectsChanged;

  // The actions of the editor's controls.
  void setCityName(const std::string& name);
  void setTimeZoneIdentifier(const std::string& zone);
  void setDisplayName(const std::string& name);
  void setDisplayTitle(const std::string& title);
  void pickLogo();
  void removeLogo();
  void setFaceSwapEnabled(bool enabled);
  void pickFaceSwapImage();
  void removeFaceSwapImage();
  void cancel();
  void done();

  // A city's row in the time-zone picker: "Tokyo (JST)", the zone's
  // abbreviation at `moment`, or the zone identifier when there is none.
  static QString cityLabel(const City& city, std::chrono::system_clock::time_point moment);

  bool isDownloadingModels() const { return isDownloadingModels_; }
  double downloadProgress() const { return downloadProgress_; }
  const std::optional<std::string>& downloadError() const { return downloadError_; }
  const std::optional<std::string>& imageError() const { return imageError_; }
  bool hasFaceSwapEngine() const { return faceSwapEngine_ != nullptr; }
  MediaPreviewModel& preview() { return *preview_; }
  PreviewPicture* mirroredPane() const { return mirroredPane_; }
  PreviewPicture* receivedPane() const { return receivedPane_; }
  QComboBox* timeZonePicker() const { return zonePicker_; }
  QCheckBox* faceSwapToggle() const { return faceSwapToggle_; }
  QLineEdit* cityField() const { return cityField_; }
  QWidget* downloadRow() const { return downloadRow_; }
  QLabel* downloadErrorLabel() const { return downloadErrorLabel_; }
  QLabel* modelsUnavailableLabel() const { return modelsUnavailableLabel_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void write(const WebcamEffects& next);
  void refreshControls();
  void updateFaceSwapProcessor();
  void askToDownloadModels();
  void startModelDownload();
  void showImageError(const std::string& message);
  QWidget* buildSections(QWidget* parent);

  WebcamEffectsEnvironment environment_;
  WebcamEffects effects_;
  WebcamEffects snapshot_;
  std::optional<std::string> webcamDeviceID_;
  std::function<void()> onDismiss_;
  std::unique_ptr<MediaPreviewModel> preview_;

  bool isDownloadingModels_ = false;
  double downloadProgress_ = 0;
  std::optional<std::string> downloadError_;
  std::optional<std::string> imageError_;
  std::shared_ptr<FaceSwapEngine> faceSwapEngine_;
  std::uint64_t engineGeneration_ = 0;
  bool appeared_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  PreviewPicture* mirroredPane_ = nullptr;
  PreviewPicture* receivedPane_ = nullptr;
  QLineEdit* cityField_ = nullptr;
  QComboBox* zonePicker_ = nullptr;
  QLineEdit* nameField_ = nullptr;
  QLineEdit* titleField_ = nullptr;
  QLabel* logoThumbnail_ = nullptr;
  QPushButton* logoRemove_ = nullptr;
  QPushButton* logoChoose_ = nullptr;
  QCheckBox* faceSwapToggle_ = nullptr;
  QWidget* faceRow_ = nullptr;
  QLabel* faceThumbnail_ = nullptr;
  QPushButton* faceRemove_ = nullptr;
  QPushButton* faceChoose_ = nullptr;
  QWidget* downloadRow_ = nullptr;
  QProgressBar* downloadBar_ = nullptr;
  QLabel* downloadErrorLabel_ = nullptr;
  QLabel* modelsUnavailableLabel_ = nullptr;
};

}  // namespace halcyte
