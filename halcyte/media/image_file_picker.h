#pragma once

// The open panel of the effects editor's imports: one file, no folders,
// of the image types the import reads. Modal; none when the user cancels.
// The application's is a QFileDialog; tests script the choice.

#include <filesystem>
#include <memory>
#include <optional>

class QWidget;

namespace halcyte {

class ImageFilePicker {
 public:
  enum class Purpose {
    logo,       // PNG, JPEG, HEIC, SVG and any other image
    facePhoto,  // PNG, JPEG, HEIC and any other image (no SVG)
  };

  virtual ~ImageFilePicker() = default;
  virtual std::optional<std::filesystem::path> chooseImage(Purpose purpose, QWidget* parent) = 0;

  static std::shared_ptr<ImageFilePicker> dialog();
};

}  // namespace halcyte
