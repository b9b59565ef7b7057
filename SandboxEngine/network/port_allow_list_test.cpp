#include "SandboxEngine/network/port_allow_list.h"

#include <gtest/gtest.h>

namespace halcyte {
namespace {

// The grammar: ports, ranges, "+", spaces; every malformed piece contributes
// nothing while the valid pieces around it still count.
TEST(PortAllowList, ParsesPortsAndRangesAndSkipsMalformedPieces) {
  struct Case {
    const char* text;
    std::vector<PortRange> expected;
  };
  const std::vector<Case> cases = {
      {"80,443,8000-8100", {{80, 80}, {443, 443}, {8000, 8100}}},
      {" 80 , 90 - 95 ,, ", {{80, 80}, {90, 95}}},
      {"+80", {{80, 80}}},
      {"0", {{0, 0}}},
      {"65535", {{65535, 65535}}},
      {"5-3", {}},
      {"65536", {}},
      {"1-2-3", {}},
      {"-80", {}},
      {"80-", {}},
      {"http", {}},
      {"", {}},
      {"22,x,5-3,443", {{22, 22}, {443, 443}}},
  };
  for (const Case& c : cases) EXPECT_EQ(PortAllowList::parsePortRanges(c.text), c.expected) << '"' << c.text << '"';
}

// The bitmap holds exactly the listed ports, including both ends of the
// port space.
TEST(PortAllowList, AllowsExactlyTheListedPorts) {
  PortAllowList list(PortAllowList::parsePortRanges("0,80,8000-8100,65535"));
  for (int port : {0, 80, 8000, 8050, 8100, 65535}) EXPECT_TRUE(list.allows(static_cast<std::uint16_t>(port))) << port;
  for (int port : {1, 79, 81, 7999, 8101, 65534}) EXPECT_FALSE(list.allows(static_cast<std::uint16_t>(port))) << port;
  EXPECT_EQ(list.describe(), "0, 80, 8000-8100, 65535");
  EXPECT_FALSE(PortAllowList().allows(443));
}

}  // namespace
}  // namespace halcyte
