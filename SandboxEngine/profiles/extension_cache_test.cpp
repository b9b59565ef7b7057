/*
 * Checks the extension cache in two halves. The first calls its static functions on byte strings,
 * either zips from the test data folder or packages that crx() builds around them. The second goes
 * through download, cachedPath, extractName and clearCache with a real curl client against a test
 * HTTP server, each test having its own temporary root. Failures reach the tests in two ways: the
 * parsing functions return an error code, while download throws ExtensionCacheError.
 */
#include "SandboxEngine/profiles/extension_cache.h"

#include <gtest/gtest.h>

#include "Platform/core/paths.h"
#include "SandboxEngine/profiles/curated_extensions.h"
#include "testing/http_test_server.h"
#include "testing/test_support.h"

namespace halcyte {
namespace {
namespace fs = std::filesystem;

using Code = ExtensionCacheError::Code;
const std::string kID = "ddkjiahejlhfcafbddmgiahcphecmpfh";

std::string fixture(const std::string& name) {
  return *readFile(::halcyte::testing::sourceDirectory() / "SandboxEngine/profiles/testdata/extensions" / name);
}

// A CRX3 package: magic, version 3, header length, a header, then the zip.
std::string crx(const std::string& zip, std::uint32_t headerLength = 8) {
  std::string package = "Cr24";
  // Both numbers are written low byte first whatever the host's byte order: version 3 becomes 03
  // 00 00 00 at offset 4, and a header length of 8 becomes 08 00 00 00 at offset 8.
  for (std::uint32_t value : {3u, headerLength})
    for (int shift = 0; shift < 32; shift += 8) package += char((value >> shift) & 0xff);
  package += std::string(headerLength, 'h');
  return package + zip;
}

// IDs are exactly 32 letters from a to p.
TEST(ExtensionCache, ValidatesExtensionIDs) {
  EXPECT_TRUE(ExtensionCache::isValidExtensionID(kID));
  // Each entry breaks one rule: a last letter q, just past p; 31 letters; upper case; a path as
  // long as a real ID, which a length check alone would let through; and the empty string.
  for (const char* bad : {"ddkjiahejlhfcafbddmgiahcphecmpfq", "ddkjiahejlhfcafbddmgiahcphecmpf",
                          "DDKJIAHEJLHFCAFBDDMGIAHCPHECMPFH", "../../../../../../../../etc/pass", ""})
    EXPECT_FALSE(ExtensionCache::isValidExtensionID(bad)) << bad;
  for (const auto& curated : CuratedExtensions::all()) {
    EXPECT_TRUE(ExtensionCache::isValidExtensionID(curated.extensionID));
    EXPECT_TRUE(curated.enabled && curated.curated);
  }
  EXPECT_EQ(CuratedExtensions::all().size(), 2u);
  EXPECT_EQ(&CuratedExtensions::all(), &CuratedExtensions::all());
}

// The zip part starts after the declared header; short or overlong headers are invalid; plain zips pass.
TEST(ExtensionCache, ExtractsTheZipFromAPackage) {
  std::string zip = fixture("named.zip");
  EXPECT_EQ(*ExtensionCache::extractZipFromCRX(crx(zip)), zip);
  EXPECT_EQ(*ExtensionCache::extractZipFromCRX(zip), zip);
  // Sixteen bytes that are neither a package nor a zip are refused, so letting plain zips pass is
  // not a fallback for unknown data.
  EXPECT_EQ(ExtensionCache::extractZipFromCRX(std::string(16, 'x')).error(), Code::invalidCRX);
  EXPECT_EQ(ExtensionCache::extractZipFromCRX(crx("")).error(), Code::invalidCRX);  // 20 bytes, 12 + 8 = 20
  std::string huge = crx(zip);
  // Bytes 8 to 11 hold the header length. With 0xffffffff there, adding the 12 fixed bytes in 32
  // bits would wrap round to 11 and look like a valid offset, so the sum needs a wider type or a
  // check first.
  huge.replace(8, 4, "\xff\xff\xff\xff");
  EXPECT_EQ(ExtensionCache::extractZipFromCRX(huge).error(), Code::invalidCRX);
}

// Only the top-level manifest.json counts; its name is returned as written.
TEST(ExtensionCache, ReadsTheManifestName) {
  struct Case {
    const char* file;
    std::optional<std::string> name;
  };
  // A missing manifest and a manifest without a name both count as a successful read with no name,
  // and a localisation placeholder comes back unresolved.
  for (const auto& [file, name] : {Case{"named.zip", "Tab Tamer"}, Case{"localized.zip", "__MSG_extName__"},
                                   Case{"no_manifest.zip", std::nullopt}, Case{"nameless.zip", std::nullopt}}) {
    auto read = ExtensionCache::readNameFromManifest(fixture(file));
    ASSERT_TRUE(read.ok()) << file;
    EXPECT_EQ(*read, name) << file;
  }
  // A manifest that is present but malformed is an error, unlike a missing one; bytes that are no
  // zip at all give no name and no error.
  EXPECT_EQ(ExtensionCache::readNameFromManifest(fixture("bad_manifest.zip")).error(), Code::invalidCRX);
  EXPECT_EQ(*ExtensionCache::readNameFromManifest("not a zip at all, just text"), std::nullopt);
}

class ExtensionDownloadTest : public ::testing::Test {
 protected:
  std::unique_ptr<HTTPClient> http_ = makeCurlHTTPClient();
  testing::HTTPTestServer server_;
  testing::TempDir root_;
  // Built from the three members above it, so it has to stay declared after them; it is then also
  // destroyed before the client it refers to.
  ExtensionCache cache_{root_.path(), *http_, server_.baseURL()};
  const std::string updatePath_ = "/service/update2/crx";
};

// The update service's redirect is followed and the package kept exactly as received.
TEST_F(ExtensionDownloadTest, DownloadsThroughTheRedirect) {
  std::string package = crx(fixture("named.zip"));
  server_.serve(updatePath_, [this](const testing::HTTPTestServer::Request& request) {
    // The "=" and "&" inside x are percent-encoded, so the server sees one x parameter holding
    // "id=...&uc" rather than a separate uc parameter.
    EXPECT_EQ(request.target, updatePath_ + "?response=redirect&prodversion=130.0&acceptformat=crx3&x=id%3D" + kID + "%26uc");
    auto response = testing::HTTPTestServer::Response::text(302, "");
    response.headers.push_back({"Location", server_.url("files/ext.crx")});
    return response;
  });
  server_.serve("/files/ext.crx", testing::HTTPTestServer::Response::text(200, package));

  fs::path path = cache_.download(kID);
  EXPECT_EQ(path, root_.path() / "extensions" / kID / "extension.crx");
  // The file holds the whole package, header included, so extractName below has to strip the
  // header itself before it reads the manifest.
  EXPECT_EQ(*readFile(path), package);
  EXPECT_EQ(cache_.cachedPath(kID), path);
  EXPECT_EQ(cache_.extractName(kID), "Tab Tamer");

  cache_.clearCache(kID);
  EXPECT_FALSE(fs::exists(root_.path() / "extensions" / kID));
  EXPECT_EQ(cache_.extractName(kID), std::nullopt);
}

// A final answer other than a non-empty 200 is downloadFailed and leaves no package.
TEST_F(ExtensionDownloadTest, RejectsFailedAnswers) {
  server_.serve(updatePath_, testing::HTTPTestServer::Response::text(200, ""));
  try {
    cache_.download(kID);
    FAIL() << "no error";
  } catch (const ExtensionCacheError& error) {
    EXPECT_EQ(error.code(), Code::downloadFailed);
    EXPECT_EQ(error.description(), "Failed to download extension");
  }
  server_.serve(updatePath_, testing::HTTPTestServer::Response::text(404, "no such extension"));
  EXPECT_THROW(cache_.download(kID), ExtensionCacheError);
  // The ID's folder outlives a failed download. The emptiness check below relies on that, since
  // opening a directory_iterator on a missing folder throws.
  EXPECT_TRUE(fs::is_directory(root_.path() / "extensions" / kID));
  EXPECT_EQ(cache_.cachedPath(kID), std::nullopt);
  // A default-constructed iterator is the end iterator, so equality means the folder has no
  // entries.
  EXPECT_EQ(fs::directory_iterator(root_.path() / "extensions" / kID), fs::directory_iterator());  // no scratch file
}

// An invalid ID is refused before any file or request.
TEST_F(ExtensionDownloadTest, InvalidIDTouchesNothing) {
  // Joined to the root's "extensions" folder, this would resolve to "escape" beside the root,
  // outside the cache.
  const std::string bad = "../../escape";
  try {
    cache_.download(bad);
    FAIL() << "no error";
  } catch (const ExtensionCacheError& error) {
    EXPECT_EQ(error.code(), Code::invalidExtensionID);
  }
  EXPECT_EQ(cache_.cachedPath(bad), std::nullopt);
  EXPECT_EQ(cache_.extractName(bad), std::nullopt);
  // Unlike download, clearCache and the two lookups above do not throw on an invalid ID.
  cache_.clearCache(bad);
  cache_.clearCache(kID);  // never downloaded: nothing happens
  EXPECT_FALSE(fs::exists(root_.path() / "extensions"));
  EXPECT_EQ(server_.requests().size(), 0u);
}

}  // namespace
}  // namespace halcyte
