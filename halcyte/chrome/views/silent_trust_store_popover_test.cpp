// The site-information popover while the system trust store's file does not
// answer (a pipe nobody writes for the whole silence): the loop keeps beating
// with the popover in its checking state, and once the roots arrive the page
// is called secure against them. The roots are read once for every popover.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <QApplication>
#include <QLabel>

#include "Platform/core/task.h"
#include "halcyte/chrome/system_trust_store.h"
#include "halcyte/chrome/views/chrome_view_test_support.h"
#include "halcyte/chrome/views/site_info_popover.h"
#include "testing/silent_keyring_loop.h"
#include "testing/test_certificates.h"
#include "testing/test_support.h"

namespace halcyte::testing {
namespace {

struct SilentTrustStorePopover : ChromeFixture {
  TempDir dir;
  EventLoopHeartbeat heartbeat;
  TestCertificate root = makeTestCertificate({{{"CN", "System Root"}}, "", true}, nullptr);
  std::vector<std::function<void(std::vector<std::string>)>> replies;

  void SetUp() override {
    std::filesystem::create_directories(dir / "certs");
    ASSERT_EQ(::mkfifo((dir / "roots.pem").c_str(), 0600), 0);
    ::setenv("SSL_CERT_FILE", (dir / "roots.pem").c_str(), 1);
    ::setenv("SSL_CERT_DIR", (dir / "certs").c_str(), 1);
    chrome = std::make_unique<NativeTabBarChrome>(model, ChromeEnvironment{executor, defaults, {true, {}}});
    model->setFetchCertificate([this](std::string) -> Task<std::vector<std::string>> {
      auto waiting = awaitCallback<std::vector<std::string>>(
          executor, [this](std::function<void(std::vector<std::string>)> resume) { replies.push_back(resume); });
      co_return co_await waiting;
    });
  }
  std::string leaf() {
    return certificateDER(makeTestCertificate({{{"CN", "a.test"}}, "DNS:a.test", false}, &root).certificatePEM);
  }
};

TEST_F(SilentTrustStorePopover, ChecksWithoutBlockingUntilTheRootsArriveThenReusesThem) {
  using Security = SiteInfoPopover::Security;
  SiteInfoPopover popover(context(), "https://a.test/", "A");
  ASSERT_EQ(replies.size(), 1u);
  replies[0]({leaf()});
  auto started = std::chrono::steady_clock::now();
  bool early = runBeating(heartbeat, executor, [&] {
    return popover.security() != Security::checking || std::chrono::steady_clock::now() - started >= kSilence;
  });
  ASSERT_TRUE(early);
  EXPECT_EQ(popover.security(), Security::checking) << "nothing is trusted before the roots are read";
  EXPECT_LT(heartbeat.longestGap(), kLongestAllowedGap);
  EXPECT_EQ(SystemTrustStore::loaded(), nullptr);

  // The store answers: the roots are read once, off the main sequence.
  std::thread writer([&] {
    int fd = ::open((dir / "roots.pem").c_str(), O_WRONLY);
    (void)!::write(fd, root.certificatePEM.data(), root.certificatePEM.size());
    ::close(fd);
  });
  bool checked = runBeating(heartbeat, executor, [&] { return popover.security() != Security::checking; });
  writer.join();
  ASSERT_TRUE(checked);
  EXPECT_EQ(popover.security(), Security::secure);
  ASSERT_NE(SystemTrustStore::loaded(), nullptr);
  EXPECT_EQ(SystemTrustStore::loaded()->size(), 1u);

  // A second popover and the chain dialog use the roots already read: the
  // pipe has no writer now, so any further read would hang.
  SiteInfoPopover second(context(), "https://a.test/", "A");
  ASSERT_EQ(replies.size(), 2u);
  replies[1]({leaf()});
  bool secure = runBeating(heartbeat, executor, [&] { return second.security() == Security::secure; },
                           std::chrono::seconds(5));
  EXPECT_TRUE(secure);
  auto* dialog = second.openCertificatePanel();
  ASSERT_NE(dialog, nullptr);
  auto labels = dialog->findChildren<QLabel*>();
  ASSERT_FALSE(labels.empty());
  EXPECT_EQ(labels[0]->text(), "This certificate is valid for a.test.");
}

}  // namespace
}  // namespace halcyte::testing
