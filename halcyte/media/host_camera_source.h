#pragma once

// The host's cameras for code that must not see Qt Multimedia's headers.

#include <memory>

#include "BrowserBridges/webcam/camera_source.h"

namespace halcyte {

// A QtCameraSource.
std::unique_ptr<CameraSource> makeHostCameraSource();

}  // namespace halcyte
