#include "SandboxEngine/bridges/line_framer.h"

#include <gtest/gtest.h>

namespace halcyte {
namespace {

using Lines = std::vector<std::string>;

TEST(LineFramer, CutsLinesAcrossAndWithinReads) {
  LineFramer framer(1024);
  Lines lines;
  ASSERT_TRUE(framer.append("{\"a\"", lines));
  ASSERT_TRUE(framer.append(":1}", lines));
  EXPECT_TRUE(lines.empty());
  ASSERT_TRUE(framer.append("\r\n\n\nsecond\nthi", lines));
  EXPECT_EQ(lines, (Lines{"{\"a\":1}\r", "second"}));
  EXPECT_EQ(framer.bufferedBytes(), 3u);
}

// Exactly the cap is held; one byte more is refused even when it is the line
// feed that would complete a line, and the held bytes are dropped.
TEST(LineFramer, HoldsExactlyTheCap) {
  LineFramer framer(8);
  Lines lines;
  ASSERT_TRUE(framer.append("12345", lines));
  ASSERT_TRUE(framer.append("678", lines));
  EXPECT_EQ(framer.bufferedBytes(), 8u);
  EXPECT_FALSE(framer.append("\n", lines));
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(framer.bufferedBytes(), 0u);

  LineFramer oneRead(8);
  EXPECT_FALSE(oneRead.append("ab\ncdefghi", lines)) << "the cap is checked before lines are taken out";
  EXPECT_TRUE(lines.empty());
}

}  // namespace
}  // namespace halcyte
