/*
 * Normalises the rendered image, then either saves it as the golden or compares the two pixel by
 * pixel. The update branch returns before the golden is read, so it also creates one that does not
 * exist yet. In a comparison, a missing golden or a different size fails at once without a diff
 * image, and only equal sizes reach the pixel loop.
 */
#include "testing/golden_image.h"

#include <QDir>
#include <QFileInfo>
#include <algorithm>
#include <cstdlib>

#include "testing/built_paths.h"

namespace halcyte::testing {
namespace {

// A variable that is set but empty counts as unset, so the path compiled into the build is used.
QString treeDir(const char* variable, const char* fallback) {
  const char* value = std::getenv(variable);
  return QString::fromUtf8(value != nullptr && *value != '\0' ? value : fallback);
}

}  // namespace

::testing::AssertionResult matchesGolden(const QImage& actual, const QString& golden, GoldenTolerance tolerance) {
  QString goldenPath = treeDir("HALCYTE_SOURCE_DIR", built::kSourceDir) + "/" + golden;
  // The pixel loop reads scan lines as QRgb, which needs 32-bit ARGB pixels; the golden is
  // converted likewise.
  QImage got = actual.convertToFormat(QImage::Format_ARGB32);
  got.setDevicePixelRatio(1);

  if (qEnvironmentVariable("HALCYTE_UPDATE_GOLDENS") == "1") {
    QDir().mkpath(QFileInfo(goldenPath).path());
    if (!got.save(goldenPath, "PNG")) return ::testing::AssertionFailure() << "cannot write " << goldenPath.toStdString();
    return ::testing::AssertionSuccess();
  }

  QString failures = treeDir("HALCYTE_BINARY_DIR", built::kBinaryDir) + "/golden-failures/";
  // Only the file name is kept: "halcyte/setup/goldens/starting-light.png" gives "starting-light",
  // so goldens sharing a name in different folders write to the same failure files.
  QString stem = QFileInfo(golden).completeBaseName();
  auto fail = [&](const std::string& why, const QImage* diff) {
    QDir().mkpath(failures);
    got.save(failures + stem + ".actual.png", "PNG");
    if (diff != nullptr) diff->save(failures + stem + ".diff.png", "PNG");
    return ::testing::AssertionFailure() << golden.toStdString() << ": " << why << " (actual image in "
                                         << failures.toStdString() << "; HALCYTE_UPDATE_GOLDENS=1 rewrites it)";
  };

  QImage want(goldenPath);
  if (want.isNull()) return fail("golden missing or unreadable", nullptr);
  want = want.convertToFormat(QImage::Format_ARGB32);
  if (want.size() != got.size()) {
    return fail("size " + std::to_string(got.width()) + "x" + std::to_string(got.height()) + ", golden " +
                    std::to_string(want.width()) + "x" + std::to_string(want.height()),
                nullptr);
  }

  QImage diff(got.size(), QImage::Format_ARGB32);
  diff.fill(Qt::transparent);
  int differing = 0, worst = 0;
  for (int y = 0; y < got.height(); ++y) {
    auto* a = reinterpret_cast<const QRgb*>(got.constScanLine(y));
    auto* b = reinterpret_cast<const QRgb*>(want.constScanLine(y));
    auto* d = reinterpret_cast<QRgb*>(diff.scanLine(y));
    for (int x = 0; x < got.width(); ++x) {
      // The largest single channel difference decides, not the sum: 10,20,30 against 12,20,26 at
      // equal alpha gives 4, which is over the default tolerance of 3.
      int delta = std::max({std::abs(qRed(a[x]) - qRed(b[x])), std::abs(qGreen(a[x]) - qGreen(b[x])),
                            std::abs(qBlue(a[x]) - qBlue(b[x])), std::abs(qAlpha(a[x]) - qAlpha(b[x]))});
      worst = std::max(worst, delta);
      if (delta > tolerance.channelTolerance) {
        ++differing;
        d[x] = qRgba(255, 0, 0, 255);
      } else {
        // Matching pixels show the golden as faint grey, so the red ones can be placed in the
        // picture.
        d[x] = qRgba(qGray(b[x]), qGray(b[x]), qGray(b[x]), 60);
      }
    }
  }
  // The budget is inclusive: with the default, 40 differing pixels pass and 41 fail.
  if (differing > tolerance.pixelBudget) {
    return fail(std::to_string(differing) + " pixels differ (budget " + std::to_string(tolerance.pixelBudget) +
                    ", largest channel difference " + std::to_string(worst) + ")",
                &diff);
  }
  return ::testing::AssertionSuccess();
}

}  // namespace halcyte::testing
