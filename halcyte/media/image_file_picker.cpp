/*
 * Builds one name filter for a modal file dialog, from a fixed list of common types plus the
 * formats Qt's image reader reports, and turns the chosen name into a path. The file's content is
 * not looked at here.
 */
#include "halcyte/media/image_file_picker.h"

#include <QFileDialog>
#include <QImageReader>
#include <QStringList>

namespace halcyte {
namespace {

class DialogImageFilePicker final : public ImageFilePicker {
 public:
  std::optional<std::filesystem::path> chooseImage(Purpose purpose, QWidget* parent) override {
    QStringList patterns{"*.png", "*.jpg", "*.jpeg", "*.heic", "*.heif"};
    if (purpose == Purpose::logo) patterns << "*.svg";
    // Any other image the decoder reads.
    for (const QByteArray& format : QImageReader::supportedImageFormats()) {
      const QString pattern = "*." + QString::fromLatin1(format).toLower();
      // The reader may report SVG itself, so leaving it out of the fixed list is not enough for a
      // face photo.
      if (purpose == Purpose::facePhoto && (pattern == "*.svg" || pattern == "*.svgz")) continue;
      // Formats such as png are in the fixed list already; each pattern is kept once.
      if (!patterns.contains(pattern)) patterns << pattern;
    }
    const QString file =
        QFileDialog::getOpenFileName(parent, QString(), QString(), "Images (" + patterns.join(' ') + ")");
    if (file.isEmpty()) return std::nullopt;
    return std::filesystem::path(file.toStdString());
  }
};

}  // namespace

std::shared_ptr<ImageFilePicker> ImageFilePicker::dialog() { return std::make_shared<DialogImageFilePicker>(); }

}  // namespace halcyte
