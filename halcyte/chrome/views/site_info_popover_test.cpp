/*
 * Drives the popover through its public accessors while the test itself decides when each
 * certificate fetch is answered. answerFetches installs a model callback that records the
 * requested origin and parks a coroutine; reply resumes one parked fetch and runs the executor, so
 * the popover has taken in the result before the expectations run. A test that leaves
 * answerFetches out covers the popover with no way to inspect certificates. SetUp has to register
 * the generated root first, because the secure verdicts depend on it.
 */
#include "halcyte/chrome/views/site_info_popover.h"

#include <utility>

#include <QApplication>
#include <QClipboard>
#include <QLabel>

#include "Platform/core/task.h"
#include "halcyte/chrome/views/chrome_view_test_support.h"
#include "testing/test_certificates.h"

namespace halcyte::testing {
namespace {

class SiteInfoPopoverTest : public ChromeFixture {
 protected:
  std::vector<std::string> origins;
  std::vector<std::function<void(std::vector<std::string>)>> replies;
  // The one root the profile is given in SetUp. Leaves issued from it verify; a leaf issued from
  // any other generated root does not.
  TestCertificate root = makeTestCertificate({{{"CN", "Profile Root"}}, "", true}, nullptr);

  void SetUp() override {
    show();
    chrome->setCustomRootCertificates({root.certificatePEM});
  }
  // Call this before building a popover: the fetch starts inside the constructor, and the callback
  // must already be in place.
  void answerFetches() {
    model->setFetchCertificate([this](std::string origin) -> Task<std::vector<std::string>> {
      origins.push_back(origin);
      auto waiting = awaitCallback<std::vector<std::string>>(
          executor, [this](std::function<void(std::vector<std::string>)> resume) { replies.push_back(resume); });
      co_return co_await waiting;
    });
  }
  std::string leaf(const std::string& name, const TestCertificate& issuer, const std::string& names) {
    return certificateDER(makeTestCertificate({{{"O", "Leaf Org"}, {"CN", name}}, names, false}, &issuer).certificatePEM);
  }
  void reply(std::size_t index, std::vector<std::string> blobs) {
    // The slot is left null, so a fetch cannot be answered twice and TearDown skips it. at()
    // throws if the popover never asked for that fetch.
    std::exchange(replies.at(index), nullptr)(std::move(blobs));
    executor.runPending();
  }
  // A fetch the test left waiting is answered, so that its coroutine ends.
  void TearDown() override {
    for (auto& resume : replies) {
      if (resume) std::exchange(resume, nullptr)({});
    }
    // Popovers local to a test body are gone by now, so these late replies also exercise a fetch
    // that outlives its popover.
    executor.runPending();
    ChromeFixture::TearDown();
  }
};

TEST_F(SiteInfoPopoverTest, ConnectionClassesWithoutACertificate) {
  using Security = SiteInfoPopover::Security;
  struct Case {
    std::string url;
    Security security;
    QString symbol;
    QString title;
  };
  // No fetch callback is installed here, so the https case settles on unknown inside the
  // constructor instead of staying at checking.
  const std::vector<Case> cases = {
      {"http://a.test/", Security::notSecure, "exclamationmark.triangle.fill", "Connection is not secure"},
      {"about:blank", Security::notSecure, "exclamationmark.triangle.fill", "Connection is not secure"},
      {"not a url", Security::unavailable, "questionmark.circle.fill", "Connection details unavailable"},
      {"", Security::unavailable, "questionmark.circle.fill", "Connection details unavailable"},
      {"https://a.test/", Security::unknown, "questionmark.circle.fill", "Connection security unknown"},
  };
  for (const auto& c : cases) {
    SiteInfoPopover popover(context(), c.url, "");
    EXPECT_EQ(popover.security(), c.security) << c.url;
    EXPECT_EQ(popover.securitySymbol(), c.symbol) << c.url;
    EXPECT_EQ(popover.securityTitle(), c.title) << c.url;
  }
  SiteInfoPopover noCallback(context(), "https://a.test/", "");
  EXPECT_EQ(noCallback.certificateError(), std::optional<std::string>("Certificate inspection isn’t available."));
}

TEST_F(SiteInfoPopoverTest, SecureOnlyWhenTheChainVerifiesForTheHost) {
  answerFetches();
  auto stranger = makeTestCertificate({{{"CN", "Stranger"}}, "", true}, nullptr);
  using Security = SiteInfoPopover::Security;
  struct Case {
    const char* what;
    std::string url;
    std::vector<std::string> chain;
    Security security;
    std::string issuer;
  };
  // The second and third cases each change one thing from the first: the issuer, then the host in
  // the URL. The third chain leads to the profile's root, yet it is untrusted because the leaf
  // names a.test and the page is b.test.
  const std::vector<Case> cases = {
      {"trusted", "https://a.test/x", {leaf("a.test", root, "DNS:a.test")}, Security::secure, "Profile Root"},
      {"untrusted root", "https://a.test/x", {leaf("a.test", stranger, "DNS:a.test")}, Security::untrusted, "Stranger"},
      {"wrong host", "https://b.test/x", {leaf("a.test", root, "DNS:a.test")}, Security::untrusted, "Profile Root"},
  };
  for (const auto& c : cases) {
    // Emptied so that index 0 is this case's fetch and not the previous one's.
    replies.clear();
    SiteInfoPopover popover(context(), c.url, "Title");
    EXPECT_EQ(popover.security(), Security::checking) << c.what;
    EXPECT_EQ(popover.securityTitle(), "Checking the connection…");
    reply(0, c.chain);
    EXPECT_EQ(popover.security(), c.security) << c.what;
    EXPECT_FALSE(popover.loadingCertificate());
    ASSERT_TRUE(popover.certificateSummary());
    // The leaf carries both an organisation and a common name; the summary has to show the common
    // name.
    EXPECT_EQ(popover.certificateSummary()->subject, "a.test");
    EXPECT_EQ(popover.certificateSummary()->issuer, c.issuer) << c.what;
    if (c.security == Security::untrusted) {
      EXPECT_TRUE(popover.securityDetail().contains(QString::fromStdString(popover.chainTrust()->reason))) << c.what;
    }
  }
}

TEST_F(SiteInfoPopoverTest, FetchFailuresAndUnparsableBlobs) {
  answerFetches();
  std::string good = leaf("a.test", root, "DNS:a.test");
  struct Case {
    const char* what;
    std::vector<std::string> chain;
    std::optional<std::string> error;
    std::size_t parsed;
  };
  // An empty reply counts as a failed fetch, while blobs that all fail to parse give a different
  // message. In the last case the junk is skipped and the remaining certificate is enough to open
  // the chain dialog.
  const std::vector<Case> cases = {
      {"empty list", {}, "Couldn’t fetch the certificate chain.", 0},
      {"nothing parses", {"junk", std::string(3, '\0')}, "Couldn’t parse the certificate.", 0},
      {"first junk, second good", {"junk", good}, std::nullopt, 1},
  };
  for (const auto& c : cases) {
    replies.clear();
    SiteInfoPopover popover(context(), "https://a.test/", "");
    reply(0, c.chain);
    EXPECT_EQ(popover.certificateError(), c.error) << c.what;
    EXPECT_EQ(popover.certificateChain().size(), c.parsed) << c.what;
    EXPECT_EQ(popover.openCertificatePanel() != nullptr, c.parsed > 0) << c.what;
    if (c.parsed == 0) {
      EXPECT_EQ(popover.security(), SiteInfoPopover::Security::unknown) << c.what;
    }
  }
}

TEST_F(SiteInfoPopoverTest, TheOriginKeepsAPortAndTheSchemeAsSpelled) {
  answerFetches();
  SiteInfoPopover a(context(), "https://a.test:8443/x?y", "");
  SiteInfoPopover b(context(), "HTTPS://b.test/", "");
  SiteInfoPopover c(context(), "https://c.test:443/", "");
  // Path and query are dropped, 8443 stays, and 443 goes because it is the https default. The
  // upper-case scheme is passed on unchanged.
  EXPECT_EQ(origins, (std::vector<std::string>{"https://a.test:8443", "HTTPS://b.test", "https://c.test"}));
}

TEST_F(SiteInfoPopoverTest, ANavigationMidFetchDropsTheOldPagesCertificate) {
  answerFetches();
  SiteInfoPopover popover(context(), "https://a.test/", "A");
  popover.setPage("https://b.test/", "B");
  EXPECT_EQ(popover.security(), SiteInfoPopover::Security::checking);
  // Both fetches are outstanding at once: the navigation starts a second one without waiting for
  // the first.
  ASSERT_EQ(replies.size(), 2u);
  reply(0, {leaf("a.test", root, "DNS:a.test")});  // the first page's reply comes last-but-one
  EXPECT_FALSE(popover.certificateSummary()) << "a's certificate never shows under b's URL";
  // The dropped reply must not end the loading state either, since that now belongs to the second
  // page.
  EXPECT_TRUE(popover.loadingCertificate());
  reply(1, {leaf("b.test", root, "DNS:b.test")});
  ASSERT_TRUE(popover.certificateSummary());
  EXPECT_EQ(popover.certificateSummary()->subject, "b.test");
  EXPECT_EQ(popover.security(), SiteInfoPopover::Security::secure);

  // Back to http: the certificate state is cleared at once.
  popover.setPage("http://b.test/", "B");
  EXPECT_FALSE(popover.certificateSummary());
  EXPECT_TRUE(popover.certificateChain().empty());
}

TEST_F(SiteInfoPopoverTest, CopyURLCopiesTheWholeURL) {
  // A known value first, so text left on the clipboard from elsewhere cannot make the check pass.
  QGuiApplication::clipboard()->setText("before");
  SiteInfoPopover popover(context(), "http://a.test/p?q=1#f", "");
  popover.copyURL();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "http://a.test/p?q=1#f");
}

TEST_F(SiteInfoPopoverTest, GuestTextLosesForbiddenScalars) {
  // U+202E reverses the display order, so without filtering this URL would look as if it ended in
  // exe.png. The title loses a zero-width space and a control character, which leaves exactly
  // "Title".
  SiteInfoPopover popover(context(), "http://a.test/\u202Egnp.exe", "Ti\u200Btle\u0007");
  auto labels = popover.findChildren<QLabel*>();
  bool sawTitle = false;
  for (auto* label : labels) {
    EXPECT_FALSE(label->text().contains(QChar(0x202E)));
    EXPECT_FALSE(label->text().contains(QChar(0x200B)));
    sawTitle = sawTitle || label->text() == "Title";
  }
  EXPECT_TRUE(sawTitle);
  EXPECT_EQ(popover.url(), "http://a.test/\u202Egnp.exe") << "the stored value stays raw";
}

}  // namespace
}  // namespace halcyte::testing
