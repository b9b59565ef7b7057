/*
 * Feeds a table of argument lists to filterAppleArguments and compares what remains, order
 * included, with the expected list.
 */
#include "halcyte/commands/argument_filter.h"

#include <gtest/gtest.h>

namespace halcyte {
namespace {

using Args = std::vector<std::string>;

TEST(ArgumentFilter, DropsAppleArgumentsWithTheirFollower) {
  struct Case {
    const char* what;
    Args in;
    Args out;
  };
  // In the row with -AppleA and -AppleB the second is swallowed as the follower of the first, so
  // init stays; were it tested for the prefix too, init would be dropped with it.
  const Case cases[] = {
      {"nothing to drop", {"init", "--os", "linux"}, {"init", "--os", "linux"}},
      {"empty", {}, {}},
      {"a pair before the command", {"-AppleLanguages", "(en)", "init"}, {"init"}},
      {"the follower is dropped unexamined", {"-AppleA", "-AppleB", "init"}, {"init"}},
      {"a trailing one goes alone", {"init", "-AppleX"}, {"init"}},
      {"only the prefix counts", {"-Apple", "x", "-AppleX=1", "y", "run"}, {"run"}},
      {"the test is case-sensitive", {"-applefoo", "init"}, {"-applefoo", "init"}},
      {"not a prefix in the middle", {"--no-Apple", "init"}, {"--no-Apple", "init"}},
      {"the follower may be a command", {"-AppleX", "init", "run"}, {"run"}},
      {"pairs before the renderer", {"-AppleX", "v", "__shot-ui", "welcome", "a.png"}, {"__shot-ui", "welcome", "a.png"}},
  };
  for (const auto& c : cases) EXPECT_EQ(filterAppleArguments(c.in), c.out) << c.what;
}

}  // namespace
}  // namespace halcyte
