/*
 * Returns a new QtCameraSource, owned by the caller, on each call.
 */
#include "halcyte/media/host_camera_source.h"

#include "halcyte/media/qt_camera_source.h"

namespace halcyte {

std::unique_ptr<CameraSource> makeHostCameraSource() { return std::make_unique<QtCameraSource>(); }

}  // namespace halcyte
