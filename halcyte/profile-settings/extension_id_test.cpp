/*
 * Checks how a store ID is taken from pasted text, and the trimming of white space around it.
 * Accepted and refused texts go through a table built on the configured store host, so the cases
 * hold for whatever host the build sets. Further tests cover very long input and trimming alone.
 */
#include "halcyte/profile-settings/extension_id.h"

#include <gtest/gtest.h>

#include "halcyte/profile-settings/settings_text.h"

namespace halcyte {
namespace {

const std::string kID = "ddkjiahejlhfcafbddmgiahcphecmpfh";

TEST(ExtensionID, AcceptsDetailPagesAndBareIDs) {
  const std::string host = extensionStoreHost();
  struct Row {
    std::string text;
    std::optional<std::string> id;
  };
  // Matching is by exact case, and the dot in the host is a plain character: with "a.b" as host,
  // "axb" is refused. A bare ID must be the whole trimmed text, so 33 letters fail there, while
  // after a detail path the surplus is ignored.
  std::vector<Row> rows = {
      {"https://" + host + "/detail/ublock-origin-lite/" + kID, kID},
      {"https://" + host + "/detail/ublock/" + kID + "?hl=en&utm=x#reviews", kID},
      {"  https://" + host + "/detail/x/" + kID + "aaaa", kID},  // letters after the 32 are ignored
      {"see " + host + "/detail/x/y/" + kID + " or " + host + "/detail/z/" + kID, kID},  // the later match
      {" \t" + kID + "\n", kID},
      {"\u00a0" + kID + "\u2028", kID},
      {"https://" + host + "/detail//" + kID, std::nullopt},  // no path part
      {"https://" + host + "/detail/x/" + kID.substr(0, 31), std::nullopt},
      {"https://" + host + "/detail/x/" + std::string(32, 'q'), std::nullopt},
      {"https://evil.example/detail/x/" + kID, std::nullopt},
      {"https://" + std::string(host).replace(host.find('.'), 1, "x") + "/detail/x/" + kID, std::nullopt},
      {"https://" + host + "/DETAIL/x/" + kID, std::nullopt},
      {"DDKJIAHEJLHFCAFBDDMGIAHCPHECMPFH", std::nullopt},
      {kID + "a", std::nullopt},
      {"../" + kID, std::nullopt},
      {"", std::nullopt},
      {std::string("\xff\xfe", 2) + kID, std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(parseExtensionID(row.text), row.id) << row.text;
}

TEST(ExtensionID, HostileTextIsScannedWithoutBlowingUp) {
  const std::string prefix = extensionStoreHost() + "/detail/";
  std::string repeated;
  // Each repeat starts a match that fails, since "detail" follows the path part where the ID
  // should be.
  for (int i = 0; i < 20000; ++i) repeated += prefix + "x";
  EXPECT_EQ(parseExtensionID(repeated), std::nullopt);
  EXPECT_EQ(parseExtensionID(prefix + std::string(4 << 20, 'a') + "/" + kID), kID);
}

TEST(SettingsText, TrimsWhiteSpaceAndLineBreaksOnly) {
  EXPECT_EQ(trimmedWhitespaceAndNewlines(" \t\r\n a b \v\f"), "a b");
  // These characters take two or three bytes each in UTF-8.
  EXPECT_EQ(trimmedWhitespaceAndNewlines("\u3000\u00a0x\u2029\u0085"), "x");
  EXPECT_EQ(trimmedWhitespaceAndNewlines("\u00e9"), "\u00e9") << "a letter sharing a lead byte stays";
  EXPECT_EQ(trimmedWhitespaceAndNewlines("   "), "");
}

}  // namespace
}  // namespace halcyte
