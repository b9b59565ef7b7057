// halcyte_golden_compare <actual.png> <golden path relative to the source tree>:
// the golden-image comparison for tests that render through the real
// executable. Exit 0 on a match, 1 with the reason on standard error.

#include <QGuiApplication>
#include <QImage>
#include <cstdio>

#include "testing/golden_image.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: halcyte_golden_compare <actual.png> <golden>\n");
    return 2;
  }
  QImage actual(QString::fromLocal8Bit(argv[1]));
  if (actual.isNull()) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  auto result = halcyte::testing::matchesGolden(actual, QString::fromLocal8Bit(argv[2]));
  if (!result) std::fprintf(stderr, "%s\n", result.message());
  return result ? 0 : 1;
}
