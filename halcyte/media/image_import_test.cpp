/*
 * Feeds files written to a temporary directory through both imports and checks the dimensions of
 * the returned PNG or the exact error text. Pictures are encoded on the spot, padded with zeros to
 * reach a byte limit, or replaced by a hand-built PNG with a proper header but no decodable
 * pixels. That last kind tells a face photo refused by its header from one that failed to decode,
 * since the two give different texts.
 */
#include "halcyte/media/image_import.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <fstream>

#include "testing/test_support.h"

namespace halcyte {
namespace {

// A picture of one colour in the given format. The colour plays no part, as the tests look at
// dimensions.
std::string encoded(int width, int height, const char* format = "PNG") {
  QImage image(width, height, QImage::Format_RGB32);
  image.fill(QColor(30, 140, 200));
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, format);
  return bytes.toStdString();
}

// The checksum PNG chunks carry, worked out bit by bit without a table. `0u - (crc & 1u)` is all
// ones when the low bit is set and 0 otherwise, so the constant is applied or masked away without
// a branch.
std::uint32_t crc32(const std::string& bytes) {
  std::uint32_t crc = 0xffffffffu;
  for (unsigned char byte : bytes) {
    crc ^= byte;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Most significant byte first, as PNG stores its integers: 256 becomes the bytes 0, 0, 1, 0.
std::string bigEndian(std::uint32_t value) {
  return {char(value >> 24), char(value >> 16), char(value >> 8), char(value)};
}

// A PNG whose header claims `width` × `height` and whose image data is a
// few bytes of nothing.
std::string headerOnlyPNG(std::uint32_t width, std::uint32_t height) {
  // A chunk is the data's length, the type, the data, and a checksum over type and data but not
  // the length. The checksum has to be right, or the reader could reject the header before its
  // dimensions count.
  auto chunk = [](const std::string& type, const std::string& data) {
    return bigEndian(static_cast<std::uint32_t>(data.size())) + type + data + bigEndian(crc32(type + data));
  };
  // The explicit length is needed because the literal holds zero bytes, at which a plain C string
  // would end.
  std::string ihdr = bigEndian(width) + bigEndian(height) + std::string("\x08\x06\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", "nothing") + chunk("IEND", "");
}

class ImageImportTest : public ::testing::Test {
 protected:
  // `paddedTo` grows the file to exactly that many bytes and never shrinks it; 0 leaves it as
  // encoded. Writing the same name again replaces the file.
  std::filesystem::path file(const std::string& name, std::string bytes, std::uintmax_t paddedTo = 0) {
    if (paddedTo > bytes.size()) bytes.resize(paddedTo, '\0');  // after the image's end: ignored by the decoder
    auto path = dir / name;
    // The temporary stream is closed at the end of this statement, so the bytes are written out
    // before the path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  static QSize storedSize(const std::string& png) {
    QImage image = QImage::fromData(QByteArray::fromStdString(png), "PNG");
    return image.size();
  }

  testing::TempDir dir;
};

TEST_F(ImageImportTest, LogoFileSizeLimitIsTenMebibytes) {
  auto atLimit = ImageImport::importLogo(file("limit.png", encoded(40, 20), 10485760));
  ASSERT_TRUE(atLimit) << atLimit.error();
  auto over = ImageImport::importLogo(file("over.png", encoded(40, 20), 10485761));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "Logo file is too large (10 MB). Maximum is 10 MB.");
}

TEST_F(ImageImportTest, TallLogosAreScaledTo256PixelsHigh) {
  struct Case {
    int width, height;
    QSize stored;
  };
  // Heights up to 256 are kept, even at 2000 wide. 514×257 becomes 256 / 257 × 514 = 512 wide, and
  // 3×1000 gives 0.768, rounded to 1.
  for (const Case& c : {Case{300, 256, {300, 256}}, Case{514, 257, {512, 256}}, Case{3, 1000, {1, 256}},
                        Case{2000, 20, {2000, 20}}}) {
    // The source is a JPEG and storedSize reads the result as a PNG, so the conversion is checked
    // along with the size.
    auto png = ImageImport::importLogo(file("logo.jpg", encoded(c.width, c.height, "JPEG")));
    ASSERT_TRUE(png) << c.width << "x" << c.height << ": " << png.error();
    EXPECT_EQ(storedSize(*png), c.stored) << c.width << "x" << c.height;
  }
  // So thin that no whole pixel is left at 256 high.
  auto thin = ImageImport::importLogo(file("thin.png", encoded(1, 2000)));
  ASSERT_FALSE(thin);
  EXPECT_EQ(thin.error(), "Could not process this image.");
}

TEST_F(ImageImportTest, SvgLogosAreRenderedAtTheStoredSize) {
  auto png = ImageImport::importLogo(
      file("logo.svg", R"(<svg xmlns="http://www.w3.org/2000/svg" width="100" height="400"><rect width="100" )"
                       R"(height="400" fill="#c00"/></svg>)"));
  ASSERT_TRUE(png) << png.error();
  // 256 / 400 × 100 = 64 pixels wide.
  EXPECT_EQ(storedSize(*png), QSize(64, 256));
}

TEST_F(ImageImportTest, FacePhotoLimitsAreFiftyMebibytesAnd4096PixelsASide) {
  auto atSize = ImageImport::importFacePhoto(file("face.png", encoded(40, 40), 52428800));
  ASSERT_TRUE(atSize) << atSize.error();
  auto overSize = ImageImport::importFacePhoto(file("face.png", encoded(40, 40), 52428801));
  ASSERT_FALSE(overSize);
  EXPECT_EQ(overSize.error(), "Image file is too large (50 MB). Maximum is 50 MB.");

  auto largest = ImageImport::importFacePhoto(file("face.png", encoded(4096, 4096)));
  ASSERT_TRUE(largest) << largest.error();
  EXPECT_EQ(storedSize(*largest), QSize(4096, 4096));  // never scaled
  // Only ten pixels high and still refused: one side over the limit is enough, however small the
  // area.
  auto wide = ImageImport::importFacePhoto(file("wide.png", encoded(4097, 10)));
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error(), "Image is too large (4097×10 pixels). Maximum is 4096×4096.");
}

TEST_F(ImageImportTest, HugeDimensionsInAHeaderAreRefusedWithoutDecoding) {
  // The file holds no pixels: decoding it would fail with the open error.
  auto face = ImageImport::importFacePhoto(file("huge.png", headerOnlyPNG(100000, 100000)));
  ASSERT_FALSE(face);
  EXPECT_EQ(face.error(), "Image is too large (100000×100000 pixels). Maximum is 4096×4096.");
  // Logos have no limit on dimensions, so this header leads to a read scaled to 256×256, which
  // finds no pixels and ends in the open text.
  auto logo = ImageImport::importLogo(file("huge.png", headerOnlyPNG(100000, 100000)));
  ASSERT_FALSE(logo);
  EXPECT_EQ(logo.error(), "Could not open this file.");
}

TEST_F(ImageImportTest, UnreadableFilesGetTheOpenTextsAndMislabelledImagesAreReadForWhatTheyAre) {
  // An empty file, plain text, and the first 12 bytes of a container with nothing after them. The
  // explicit 12 keeps the leading zero bytes, which would otherwise end the string at once.
  for (auto [name, bytes] : {std::pair{"empty.png", std::string()}, std::pair{"notes.png", std::string("not a picture")},
                             std::pair{"photo.heic", std::string("\0\0\0\x18" "ftypheic", 12)}}) {
    auto logo = ImageImport::importLogo(file(name, bytes));
    ASSERT_FALSE(logo) << name;
    EXPECT_EQ(logo.error(), "Could not open this file.") << name;
    auto face = ImageImport::importFacePhoto(file(name, bytes));
    ASSERT_FALSE(face) << name;
    EXPECT_EQ(face.error(), "Could not open this file. It may be corrupted or in an unsupported format.") << name;
  }
  // The size lookup fails for a missing file and lets it through, so the refusal comes from the
  // reader.
  EXPECT_FALSE(ImageImport::importLogo(dir / "missing.png"));

  auto mislabelled = ImageImport::importFacePhoto(file("face.jpg", encoded(30, 20, "PNG")));
  ASSERT_TRUE(mislabelled) << mislabelled.error();
  EXPECT_EQ(storedSize(*mislabelled), QSize(30, 20));
}

}  // namespace
}  // namespace halcyte
