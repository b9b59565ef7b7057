/*
 * Checks the depth limit of the JSON parsing helpers at its edges: exactly at the limit, one level
 * past it, and up to a million levels. Refused text must come back as a discarded value, while the
 * cutting parser must keep the shallow members.
 */
#include "Platform/core/outside_json.h"

#include <gtest/gtest.h>

#include <string>

namespace halcyte {
namespace {

std::string nested(int levels, std::string_view inner = "") {
  return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
}

TEST(OutsideJSON, RefusesOnlyWhatNestsPastTheLimit) {
  struct Case {
    const char* name;
    std::string text;
    bool tooDeep;
    bool parses;
  };
  // The limit is 4 throughout. `tooDeep` is the scan's answer alone and `parses` the whole call's,
  // so malformed text is neither too deep nor parsed.
  const Case cases[] = {
      {"at the limit", nested(4), false, true},
      {"one deeper", nested(5), true, false},
      {"objects count as arrays do", R"({"a":{"b":[{}]}})", false, true},
      {"objects one deeper", R"({"a":{"b":[{"c":[]}]}})", true, false},
      {"brackets inside a string", R"([")" + std::string(100, '[') + R"("])", false, true},
      {"an escaped quote keeps the string open", R"(["\"[[[[[[[["])", false, true},
      {"an escaped backslash ends the string before its quote", R"(["\\",[[[[[]]]]]])", true, false},
      {"a million levels", nested(1000000), true, false},
      {"malformed", "[[1,]]", false, false},
      {"trailing bytes", "[] x", false, false},
      {"a scalar", "7", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jsonNestedDeeperThan(c.text, 4), c.tooDeep) << c.name;
    EXPECT_EQ(!parseOutsideJSON(c.text, 4).is_discarded(), c.parses) << c.name;
  }
}

TEST(OutsideJSON, KeepsTheParsersCallbackAndExceptions) {
  auto dropB = [](int, nlohmann::json::parse_event_t event, nlohmann::json& value) {
    // Returning false for a key event makes the parser drop that member.
    return event != nlohmann::json::parse_event_t::key || value != "b";
  };
  EXPECT_EQ(parseOutsideJSON(R"({"a":1,"b":2})", 4, dropB), nlohmann::json({{"a", 1}}));
  EXPECT_THROW(parseOutsideJSON("{", 4, nullptr, /*allowExceptions=*/true), nlohmann::json::parse_error);
  // Too deep is a refusal, never the parser's exception.
  EXPECT_TRUE(parseOutsideJSON(nested(100000), 4, nullptr, /*allowExceptions=*/true).is_discarded());
}

TEST(OutsideJSON, CutsWhatNestsPastTheLimitAndKeepsTheRest) {
  // Starts true to show that the call resets it.
  bool cut = true;
  EXPECT_EQ(parseOutsideJSONCutting(R"({"id":1,"r":[[]]})", 3, cut), nlohmann::json::parse(R"({"id":1,"r":[[]]})"));
  EXPECT_FALSE(cut);
  auto value = parseOutsideJSONCutting(R"({"id":1,"r":)" + nested(1000000) + "}", 3, cut);
  EXPECT_TRUE(cut);
  // With limit 3 the object, `r` and one array inside it take up the three levels, so the fourth
  // container is left out.
  EXPECT_EQ(value, nlohmann::json::parse(R"({"id":1,"r":[[]]})"));
  EXPECT_TRUE(parseOutsideJSONCutting("{", 3, cut).is_discarded());
}

}  // namespace
}  // namespace halcyte
