// Replays the fuzzers' seed corpora through the same checks on every build.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "SandboxEngine/egress/egress_fuzz_checks_test_support.h"

namespace halcyte {
namespace {

// Looks below HALCYTE_SOURCE_DIR, or the working directory when it is unset. A broken invariant
// aborts the process instead of failing an expectation, so later seeds and tests do not run.
void replay(const std::string& name, void (*check)(std::string_view)) {
  const char* source = std::getenv("HALCYTE_SOURCE_DIR");
  std::filesystem::path dir = std::filesystem::path(source ? source : ".") / "testing" / "corpus" / name;
  // Returns from replay here, before the directory iterator would throw on the path.
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  int inputs = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    // Binary mode keeps CR LF pairs intact on platforms that translate line ends.
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    // The string is a temporary that ends with this statement, so a check must not keep its view.
    check(bytes.str());
    ++inputs;
  }
  // An empty directory would otherwise pass without checking anything.
  EXPECT_GT(inputs, 0);
}

TEST(EgressCorpusTest, HTTPHeadSeedsKeepTheirInvariants) { replay("http_head", &fuzz::httpHead); }
TEST(EgressCorpusTest, CanonicalizeSeedsKeepTheirInvariants) { replay("canonicalize", &fuzz::canonicalize); }
TEST(EgressCorpusTest, GlobSeedsKeepTheirInvariants) { replay("glob", &fuzz::glob); }
TEST(EgressCorpusTest, SandboxRequestSeedsKeepTheirInvariants) { replay("sandbox_request", &fuzz::sandboxRequest); }
TEST(EgressCorpusTest, UpgradeDetailSeedsKeepTheirInvariants) { replay("upgrade_detail", &fuzz::upgradeDetail); }

}  // namespace
}  // namespace halcyte
