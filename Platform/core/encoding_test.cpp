/*
 * Pins the text encodings and identifiers down with round trips, fixed expected values and lists
 * of malformed input. The tests share no state. Decoders and parsers report bad text as an absent
 * or false result, which the loops over bad strings check one by one, adding the failing string to
 * the message.
 */
#include "Platform/core/encoding.h"

#include <gtest/gtest.h>

#include "Platform/core/iso8601.h"
#include "Platform/core/random.h"
#include "Platform/core/uuid.h"
#include "Platform/crypto/sha256.h"

namespace halcyte {
namespace {

TEST(Base64, RoundTripsEveryLengthAndRejectsMalformedText) {
  // Lengths 0 to 39 cover each remainder modulo 3, so output with none, one and two padding
  // characters is exercised.
  for (std::size_t n = 0; n < 40; ++n) {
    std::string bytes = randomBytes(n);
    auto decoded = base64Decode(base64Encode(bytes));
    ASSERT_TRUE(decoded) << n;
    EXPECT_EQ(*decoded, bytes);
  }
  EXPECT_EQ(base64Encode("hello"), "aGVsbG8=");
  // Missing padding, whitespace, misplaced padding and foreign characters are refused rather than
  // skipped.
  for (const char* bad : {"aGVsbG8", "aGVs bG8=", "aGVsbG8=\n", "a===", "aG=sbG8=", "aGVs*G8=", "=aGV"}) {
    EXPECT_FALSE(base64Decode(bad)) << bad;
  }
}

TEST(Hex, DecodesEitherCaseAndRejectsOddOrNonHex) {
  EXPECT_EQ(hexEncode("\x01\xab\xff"), "01abff");
  EXPECT_EQ(hexDecode("01ABff"), std::string("\x01\xab\xff"));
  EXPECT_FALSE(hexDecode("abc"));
  EXPECT_FALSE(hexDecode("zz"));
}

TEST(UTF8, AcceptsWellFormedAndRejectsOverlongsSurrogatesAndTruncation) {
  EXPECT_TRUE(isValidUTF8("plain ascii"));
  EXPECT_TRUE(isValidUTF8("gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80"));
  // In order: an overlong form, a surrogate, a value past U+10FFFF, a truncated sequence, a lone
  // continuation byte and a byte that UTF-8 never uses.
  for (const char* bad : {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\x80", "\xFF"}) {
    EXPECT_FALSE(isValidUTF8(bad)) << bad;
  }
}

TEST(UUID, ParsesEitherCaseAndPrintsCanonicalUpperCase) {
  auto id = UUID::parse("123e4567-e89b-42d3-a456-426614174000");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->string(), "123E4567-E89B-42D3-A456-426614174000");
  EXPECT_EQ(UUID::parse(id->string()), id);
  for (const char* bad : {"", "123e4567e89b42d3a456426614174000", "123e4567-e89b-42d3-a456-42661417400g",
                          "{123e4567-e89b-42d3-a456-426614174000}"}) {
    EXPECT_FALSE(UUID::parse(bad)) << bad;
  }
  auto random = UUID::random();
  EXPECT_NE(random, UUID::random());
  // The high four bits of byte 6 hold the UUID version, 4 for random ones.
  EXPECT_EQ(random.bytes()[6] >> 4, 4);
}

TEST(SHA256, MatchesKnownDigestsInOneShotAndStreamingForms) {
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  SHA256Hasher hasher;
  // Splitting "abc" across two updates must not change its digest.
  hasher.update("a");
  hasher.update("bc");
  auto digest = hasher.finish();
  EXPECT_EQ(hexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size())),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(ISO8601, ParsesZonesAndFractionsAndRejectsOtherText) {
  EXPECT_EQ(parseISO8601("1970-01-01T00:00:00Z"), 0.0);
  EXPECT_EQ(parseISO8601("2026-12-15T18:20:11Z"), 1797358811.0);
  EXPECT_EQ(parseISO8601("2026-12-15T20:20:11+02:00"), 1797358811.0);
  EXPECT_DOUBLE_EQ(*parseISO8601("2026-12-15T18:20:11.5Z"), 1797358811.5);
  // The fraction is dropped, not rounded: .9 still prints second 11.
  EXPECT_EQ(formatISO8601(1797358811.9), "2026-12-15T18:20:11Z");
  for (const char* bad : {"2026-12-15", "2026-12-15 18:20:11Z", "2026-02-30T00:00:00Z", "2026-12-15T18:20:11",
                          "yesterday", "2026-12-15T18:20:11Zjunk"}) {
    EXPECT_FALSE(parseISO8601(bad)) << bad;
  }
}

}  // namespace
}  // namespace halcyte
