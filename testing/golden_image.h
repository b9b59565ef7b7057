#pragma once

// Compares a rendered image with a PNG golden in the source tree. Pixels
// count as equal when every channel is within `channelTolerance`; up to
// `pixelBudget` pixels may differ. On a mismatch the actual image and a diff
// (differing pixels in red) are written under the build tree's
// "golden-failures" folder. With HALCYTE_UPDATE_GOLDENS=1 the golden is
// rewritten from the actual image and the comparison passes.

#include <gtest/gtest.h>

#include <QImage>
#include <QString>

namespace halcyte::testing {

struct GoldenTolerance {
  int channelTolerance = 3;
  int pixelBudget = 40;
};

// `golden` is relative to the source tree (for example
// "halcyte/setup/goldens/starting-light.png").
::testing::AssertionResult matchesGolden(const QImage& actual, const QString& golden,
                                         GoldenTolerance tolerance = {});

}  // namespace halcyte::testing
