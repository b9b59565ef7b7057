/*
 * Runs one table of texts through both the reader and the stripper, so that each row shows where
 * the two agree and where only the stripper acts, then checks bytes that are not UTF-8.
 */
#include "SandboxEngine/image/trailing_percent.h"

#include <gtest/gtest.h>

namespace halcyte {
namespace {

TEST(TrailingPercentTest, ReadsAndStripsTheFinalPercentage) {
  struct Case {
    const char* text;
    std::optional<double> fraction;
    const char* stripped;
  };
  const Case cases[] = {
      {"Downloading image (1.2 GB)… 42%", 0.42, "Downloading image (1.2 GB)…"},
      {"Expanding image… 150%", 1.0, "Expanding image…"},
      {"Expanding image… 0%", 0.0, "Expanding image…"},
      {"Done 42 %", std::nullopt, "Done 42 %"},
      {"Done x%", std::nullopt, "Done x%"},
      {"%", std::nullopt, "%"},
      {"42%", 0.42, ""},
      {"no percent", std::nullopt, "no percent"},
      // Arabic-Indic digits are numeric characters but not a decimal integer.
      {"Fortschritt \xd9\xa4\xd9\xa2%", std::nullopt, "Fortschritt"},
      // Too large for 64 bits: stripped, but no fraction.
      {"Step 99999999999999999999%", std::nullopt, "Step"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Exact comparison works because 42 / 100.0 rounds to the same double as the literal 0.42.
    EXPECT_EQ(trailingPercent(c.text), c.fraction);
    EXPECT_EQ(strippingTrailingPercent(c.text), c.stripped);
  }
}

TEST(TrailingPercentTest, InvalidUtf8BeforeThePercentIsNotNumeric) {
  // The byte 0xff never occurs in UTF-8, so the run is empty and the text stays whole.
  EXPECT_EQ(trailingPercent("abc\xff%"), std::nullopt);
  EXPECT_EQ(strippingTrailingPercent("abc\xff%"), "abc\xff%");
}

}  // namespace
}  // namespace halcyte
