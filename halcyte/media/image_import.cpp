/*
 * Both imports take the same path: check the file's size, let the reader recognise the format,
 * look at the header's dimensions, decode, look at the decoded dimensions, and encode as PNG. The
 * second look is there for images whose header gives no size. A logo that is too tall is shrunk,
 * while a face photo that is too big is refused. No state is kept between calls.
 */
#include "halcyte/media/image_import.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <cmath>
#include <system_error>

namespace halcyte::ImageImport {
namespace {

constexpr std::uintmax_t kMebibyte = 1048576;

// The file's size; none when it cannot be read (the import then goes on).
std::optional<std::uintmax_t> fileSize(const std::filesystem::path& file) {
  // With an error_code the lookup reports failure instead of throwing, so a missing file gets past
  // this step and is refused by the reader.
  std::error_code error;
  auto size = std::filesystem::file_size(file, error);
  if (error) return std::nullopt;
  return size;
}

std::optional<std::string> pngRepresentation(const QImage& image) {
  if (image.isNull()) return std::nullopt;
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  if (!image.save(&buffer, "PNG")) return std::nullopt;
  return bytes.toStdString();
}

// Has to run before the reader is first asked about the file, as it decides how the format is
// found. The auto transform applies the orientation stored in the file, as with a photo taken
// sideways.
void configure(QImageReader& reader) {
  reader.setDecideFormatFromContent(true);
  reader.setAutoTransform(true);
}

}  // namespace

Result<std::string, std::string> importLogo(const std::filesystem::path& file) {
  // The figure shown is rounded down: 10485761 bytes is one over the limit and still reads as 10
  // MB.
  if (auto size = fileSize(file); size && *size > kMaxLogoBytes)
    return fail("Logo file is too large (" + std::to_string(*size / kMebibyte) + " MB). Maximum is 10 MB.");

  QImageReader reader(QString::fromStdString(file.string()));
  configure(reader);
  const char* openFailure = "Could not open this file.";
  if (!reader.canRead()) return fail(std::string(openFailure));
  const QSize header = reader.size();
  if (header.isValid() && header.height() > kLogoHeight) {
    // Decoded straight to the stored size (vector logos are rendered at it).
    const int width = static_cast<int>(std::lround(double(kLogoHeight) / header.height() * header.width()));
    // A 1×2000 image gives 256 / 2000 × 1 = 0.128, which rounds to 0, so no column of pixels would
    // be left.
    if (width <= 0) return fail(std::string("Could not process this image."));
    reader.setScaledSize(QSize(width, kLogoHeight));
  }
  QImage image = reader.read();
  if (image.isNull()) return fail(std::string(openFailure));
  if (image.height() > kLogoHeight) {
    // The header gave no size: scale what was decoded.
    const int width = static_cast<int>(std::lround(double(kLogoHeight) / image.height() * image.width()));
    if (width <= 0) return fail(std::string("Could not process this image."));
    // The proportion is already in `width`, so the scaler is told to use both numbers as they are.
    image = image.scaled(width, kLogoHeight, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  }
  auto png = pngRepresentation(image);
  if (!png) return fail(std::string("Could not process this image."));
  return *png;
}

Result<std::string, std::string> importFacePhoto(const std::filesystem::path& file) {
  if (auto size = fileSize(file); size && *size > kMaxFacePhotoBytes)
    return fail("Image file is too large (" + std::to_string(*size / kMebibyte) + " MB). Maximum is 50 MB.");

  const std::string openFailure = "Could not open this file. It may be corrupted or in an unsupported format.";
  auto tooLarge = [](QSize size) {
    return "Image is too large (" + std::to_string(size.width()) + "×" + std::to_string(size.height()) +
           " pixels). Maximum is 4096×4096.";
  };
  // The limit is inclusive and applies to each side by itself: 4096×4096 passes, 4097×10 does not.
  auto withinLimit = [](QSize size) { return size.width() <= kMaxFacePhotoSide && size.height() <= kMaxFacePhotoSide; };

  QImageReader reader(QString::fromStdString(file.string()));
  configure(reader);
  if (!reader.canRead()) return fail(openFailure);
  const QSize header = reader.size();
  if (header.isValid() && !withinLimit(header)) return fail(tooLarge(header));
  QImage image = reader.read();
  if (image.isNull()) return fail(openFailure);
  // Without a size in the header the check above is skipped, so the decoded picture is measured
  // here.
  if (!withinLimit(image.size())) return fail(tooLarge(image.size()));
  auto png = pngRepresentation(image);
  if (!png) return fail(std::string("Could not process this image. Try a different file."));
  return *png;
}

}  // namespace halcyte::ImageImport
