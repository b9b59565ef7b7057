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

// The components view: each part where the text has it, the path decoded,
// and text that is no absolute URL refused.
TEST(ParseURLComponents, SplitsAnAbsoluteURL) {
  auto full = parseURLComponents("HTTPS://u:p@Example.com:8443/a%20b/../c?x=1#f");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->scheme, "https");
  EXPECT_EQ(full->user, "u");
  EXPECT_EQ(full->password, "p");
  EXPECT_EQ(full->port, 8443);
  EXPECT_EQ(full->path, "/a b/../c");
  EXPECT_EQ(full->query, "x=1");
  EXPECT_EQ(full->fragment, "f");

  auto bare = parseURLComponents("http://h");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->host, "h");
  EXPECT_EQ(bare->path, "/");
  EXPECT_FALSE(bare->user || bare->password || bare->port || bare->query || bare->fragment);
  EXPECT_FALSE(parseURLComponents("http://h/?")->query);

  EXPECT_EQ(parseURLComponents("file:///etc/hosts")->host, "");
  for (const char* bad : {"", "about:blank", "example.com", "http://exa mple.com/", "http://", "://h"})
    EXPECT_FALSE(parseURLComponents(bad)) << bad;
  // No authority, or an empty one, names no host: libcurl alone would read "p" as one.
  for (const char* hostless : {"https:///p", "https:/p", "HTTP:///p?q#f", "https://user@/p"})
    EXPECT_FALSE(parseURLComponents(hostless)) << hostless;
  EXPECT_EQ(parseURLComponents("https://u@[::1]:8443/p")->host, "[::1]");
}

}  // namespace
}  // namespace halcyte
