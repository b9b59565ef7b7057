#include "SandboxEngine/managed/any_codable.h"

#include <gtest/gtest.h>

namespace halcyte {
namespace {

// Each JSON kind decodes to itself and encodes back to the same plain value.
TEST(AnyCodable, RoundTripsEveryKind) {
  struct Case {
    const char* text;
    AnyCodable::Kind kind;
  };
  for (auto [text, kind] : {Case{"null", AnyCodable::Kind::null}, Case{"true", AnyCodable::Kind::boolean},
                            Case{"-42", AnyCodable::Kind::integer}, Case{"2.5", AnyCodable::Kind::number},
                            Case{"\"héllo\"", AnyCodable::Kind::string}, Case{"[1,\"a\",null]", AnyCodable::Kind::array},
                            Case{"{\"a\":{\"b\":[false]}}", AnyCodable::Kind::object}}) {
    auto value = AnyCodable::parse(text);
    ASSERT_TRUE(value.ok()) << text;
    EXPECT_EQ(value->kind(), kind) << text;
    EXPECT_EQ(value->dump(), nlohmann::json::parse(text).dump()) << text;
  }
  EXPECT_EQ(AnyCodable::parse("18446744073709551615")->kind(), AnyCodable::Kind::number);
  EXPECT_EQ(AnyCodable::parse("7")->integerValue(), 7);
  EXPECT_EQ(AnyCodable::parse("7")->doubleValue(), 7.0);
  EXPECT_EQ(AnyCodable::parse("\"7\"")->integerValue(), std::nullopt);

  std::map<std::string, AnyCodable> settings{{"enableGPU", true}, {"audioVolume", 40}, {"homePage", "https://x"}};
  EXPECT_EQ(toJSONObject(settings).dump(), R"({"audioVolume":40,"enableGPU":true,"homePage":"https://x"})");
  EXPECT_EQ(AnyCodable(settings).objectValue(), settings);
}

// Text that is not JSON, binary values and hostile nesting are refused.
TEST(AnyCodable, RefusesWhatIsNotAPlainJSONValue) {
  EXPECT_EQ(AnyCodable::parse("{").error(), AnyCodable::DecodeError::notJSON);
  EXPECT_EQ(AnyCodable::fromJSON(nlohmann::json::binary({1, 2})).error(), AnyCodable::DecodeError::unsupported);
  std::string deep(AnyCodable::maxDepth + 1, '[');
  deep += std::string(AnyCodable::maxDepth + 1, ']');
  EXPECT_EQ(AnyCodable::parse(deep).error(), AnyCodable::DecodeError::unsupported);
  std::string fits(AnyCodable::maxDepth, '[');
  fits += std::string(AnyCodable::maxDepth, ']');
  EXPECT_TRUE(AnyCodable::parse(fits).ok());
}

}  // namespace
}  // namespace halcyte
