// The application's services for the webcam views: a Qt camera of the
// view's own, the host's device lists and microphone meter, the file
// dialog and the process's model download.

#include "halcyte/media/qt_camera_source.h"
#include "halcyte/media/webcam_effects_view.h"

namespace halcyte {

WebcamEffectsEnvironment WebcamEffectsEnvironment::application(MainExecutor& main, AlertPresenter& alerts) {
  WebcamEffectsEnvironment environment;
  environment.preview.main = &main;
  environment.preview.camera = std::make_shared<QtCameraSource>();
  environment.preview.devices = HostMediaDevices::shared();
  environment.preview.meter = makeQtMicrophoneMeter();
  environment.alerts = &alerts;
  environment.filePicker = ImageFilePicker::dialog();
  environment.downloader = FaceSwapModelDownloader::shared(main);
  return environment;
}

}  // namespace halcyte
