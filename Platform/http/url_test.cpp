#include <gtest/gtest.h>

#include "Platform/http/url.h"

namespace halcyte {
namespace {

// Reference resolution follows RFC 3986 section 5.4 (a selection of its
// examples), and text that is no URL reference gives nothing.
TEST(ResolveURLReference, FollowsRFC3986) {
  const std::string base = "http://a/b/c/d;p?q";
  const std::pair<const char*, const char*> cases[] = {
      {"g", "http://a/b/c/g"},        {"./g", "http://a/b/c/g"},         {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},           {"?y", "http://a/b/c/d;p?y"},      {"g?y", "http://a/b/c/g?y"},
      {"../g", "http://a/b/g"},       {"../../g", "http://a/g"},         {"../../../g", "http://a/g"},
      {"https://other/x", "https://other/x"},
  };
  for (const auto& [reference, expected] : cases)
    EXPECT_EQ(resolveURLReference(base, reference), expected) << reference;

  EXPECT_EQ(resolveURLReference("https://h/images/", "browser-images/img-catalog.json"),
            "https://h/images/browser-images/img-catalog.json");
  EXPECT_EQ(resolveURLReference("https://h/images", "disk.img.gz"), "https://h/disk.img.gz");
  EXPECT_FALSE(resolveURLReference(base, "has space"));
  EXPECT_FALSE(resolveURLReference("relative/base/", "g"));
  EXPECT_FALSE(resolveURLReference(base, std::string("g\0h", 3)));
}

}  // namespace
}  // namespace halcyte
