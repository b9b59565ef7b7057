/*
 * Checks when a download event yields a completed share and when it yields none.
 */
#include "SandboxEngine/base/progress_event.h"

#include <gtest/gtest.h>

namespace halcyte {
namespace {

TEST(ProgressEventTest, DownloadFractionOnlyWithAKnownTotal) {
  EXPECT_EQ(ProgressEvent::download(5, 0).downloadFraction(), std::nullopt);
  EXPECT_EQ(ProgressEvent::download(10, 10).downloadFraction(), 1.0);
  EXPECT_EQ(ProgressEvent::download(12, 10).downloadFraction(), 1.0);
  EXPECT_EQ(ProgressEvent::download(1, 4).downloadFraction(), 0.25);
  // The kind decides; a percentage in the text is not parsed.
  EXPECT_EQ(ProgressEvent::message("50%").downloadFraction(), std::nullopt);
}

}  // namespace
}  // namespace halcyte
