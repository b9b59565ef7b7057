/*
 * Tests how Provisioner::fetch replaces the stored kernel and initrd with a downloaded pair.
 * ImageInstallWorld supplies the storage folder, the client and a server that records requests,
 * and each test offers boot files through a RemoteBaseImage. The pair is all or nothing: a problem
 * with either file leaves both old ones in place. Failures are reported as a progress line rather
 * than thrown.
 */
#include "SandboxEngine/image/provisioner.h"

#include <gtest/gtest.h>

#include "Platform/core/paths.h"
#include "SandboxEngine/image/image_install_test_support.h"

namespace halcyte {
namespace {

using testing::ImageInstallWorld;

struct ProvisionerFetch : ::testing::Test {
  ImageInstallWorld world;
  std::vector<std::string> lines;

  void SetUp() override {
    // Known old contents let each test tell a replaced file from a kept one.
    ASSERT_TRUE(writeFileAtomically(kernel(), "old kernel"));
    ASSERT_TRUE(writeFileAtomically(initrd(), "old initrd"));
  }
  std::filesystem::path kernel() const { return world.storage / "provisioner-vmlinuz"; }
  std::filesystem::path initrd() const { return world.storage / "provisioner-initrd"; }
  // A missing file reads as "<missing>", so a comparison fails with a readable text.
  std::string read(const std::filesystem::path& path) const { return readFile(path).valueOr("<missing>"); }

  RemoteBaseImage image(std::vector<RemoteBaseImage::BootFile> boot) {
    RemoteBaseImage result;
    result.boot = std::move(boot);
    return result;
  }
  void fetch(const RemoteBaseImage& from) {
    Provisioner::fetch(*world.client, from, kernel(), initrd(), [&](const std::string& line) { lines.push_back(line); });
  }
};

TEST_F(ProvisionerFetch, ReplacesBothFilesAndLeavesNoPartialFile) {
  fetch(image({ImageInstallWorld::bootFile("provisioner-vmlinuz", world.serveArtifact("p/k.gz", "new kernel")),
               ImageInstallWorld::bootFile("provisioner-initrd", world.serveArtifact("p/i.gz", "new initrd"))}));
  EXPECT_EQ(read(kernel()), "new kernel");
  EXPECT_EQ(read(initrd()), "new initrd");
  // Downloads pass through partial files, which must be gone on success and on failure.
  EXPECT_TRUE(world.partialFiles().empty());
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.front().starts_with("Downloading customization tools (1 of 2) (")) << lines.front();
}

// The second file fails its digest: the old pair stays, the first file's
// partial copy goes, and the reason is reported.
TEST_F(ProvisionerFetch, AMismatchOnTheSecondFileKeepsTheOldPair) {
  auto second = world.serveArtifact("p/i.gz", "new initrd");
  // Has the full 64 digits of a SHA-256, so the digest is well formed and only the comparison
  // fails.
  second.sha256 = std::string(64, '0');
  fetch(image({ImageInstallWorld::bootFile("provisioner-vmlinuz", world.serveArtifact("p/k.gz", "new kernel")),
               ImageInstallWorld::bootFile("provisioner-initrd", second)}));
  EXPECT_EQ(read(kernel()), "old kernel");
  EXPECT_EQ(read(initrd()), "old initrd");
  EXPECT_TRUE(world.partialFiles().empty());
  ASSERT_FALSE(lines.empty());
  // The last line is checked, since progress lines of the downloads may come before it.
  EXPECT_TRUE(lines.back().starts_with("Couldn't download the customization tools (Checksum invalid: p/i.gz: expected 000"))
      << lines.back();
  EXPECT_TRUE(lines.back().ends_with(") \u2014 fetching them from the fallback source instead.")) << lines.back();
}

TEST_F(ProvisionerFetch, NoOfferMeansNoRequestAndNoMessage) {
  // The kernel is really served, so an empty request list shows that half a pair is not even
  // tried.
  auto kernelOnly = image({ImageInstallWorld::bootFile("provisioner-vmlinuz", world.serveArtifact("p/k.gz", "k"))});
  fetch(kernelOnly);
  fetch(RemoteBaseImage{});
  EXPECT_TRUE(lines.empty());
  EXPECT_TRUE(world.server.requests().empty());
  EXPECT_EQ(read(kernel()), "old kernel");
}

TEST_F(ProvisionerFetch, AnUnsupportedCompressionIsReportedWithoutNetworkAccess) {
  auto kernelFile = world.serveArtifact("p/k.gz", "k");
  // Only the kernel's entry is changed; one unsupported file must stop the fetch before either is
  // requested.
  kernelFile.compression = "xz";
  fetch(image({ImageInstallWorld::bootFile("provisioner-vmlinuz", kernelFile),
               ImageInstallWorld::bootFile("provisioner-initrd", world.serveArtifact("p/i.gz", "i"))}));
  EXPECT_EQ(lines, std::vector<std::string>{"Couldn't download the customization tools (Unsupported image compression "
                                            "\u201cxz\u201d.) \u2014 fetching them from the fallback source instead."});
  EXPECT_TRUE(world.server.requests().empty());
}

}  // namespace
}  // namespace halcyte
