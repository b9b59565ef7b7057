// The enrolment commands as `halcyte` processes against a fake control plane
// on the loopback server, over a scratch storage root and the test session's
// keyring: their output lines and exit statuses, from a first enrolment to
// the removal of the last.

#include "halcyte/commands/enrollment_commands.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "Platform/core/subprocess.h"
#include "Platform/keychain/secret_service_keychain.h"
#include "testing/built_paths.h"
#include "testing/fake_control_plane.h"
#include "testing/test_support.h"

namespace halcyte {
namespace {

// Enrolments made within one second list in either order: compare line sets.
std::vector<std::string> sortedLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

struct CommandRun {
  int status = -1;
  std::string out, err;
};

class EnrollmentCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!SecretServiceKeychain::available()) GTEST_SKIP() << "no Secret Service on this session bus";
  }
  CommandRun halcyte(std::vector<std::string> arguments, std::vector<std::string> environment = {}) {
    std::vector<std::string> argv = {"env", "-u", "HALCYTE_MANAGED_URL", "XDG_DATA_HOME=" + (home / "data").string(),
                                     "XDG_CONFIG_HOME=" + (home / "config").string()};
    argv.insert(argv.end(), environment.begin(), environment.end());
    argv.push_back(built::kHalcyteExecutable);
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    auto output = runSubprocess(argv, {}, std::chrono::seconds(60));
    EXPECT_TRUE(output.ok());
    if (!output.ok()) return {};
    // The sync's own "[ManagedProfileSync] …" diagnostics share standard output; the commands' lines are the rest.
    std::string lines, text = output->standardOutput;
    for (std::size_t start = 0; start < text.size();) {
      std::size_t end = std::min(text.find('\n', start), text.size());
      if (text.compare(start, 20, "[ManagedProfileSync]") != 0) lines += text.substr(start, end - start + 1);
      start = end + 1;
    }
    return {output->status.exitCode, lines, output->standardError};
  }
  testing::TempDir home;
};

TEST_F(EnrollmentCommandsTest, EnrolListAndUnenrolWithTheirLinesAndStatuses) {
  testing::FakeControlPlane acme;
  testing::FakeControlPlane::Profile secure;
  secure.assets = {{"logo.png", "PNG"}, {"policy.json", "{}"}};
  secure.mtls = true;
  acme.profiles = {secure};
  testing::FakeControlPlane globex;
  globex.orgSlug = "globex";
  globex.installIdPrefix = "globex-";
  globex.userEmail = "grace@globex.test";

  auto run = halcyte({"list-enrollments"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "No managed enrollments.\n");

  run = halcyte({"enroll", acme.code, "--server", acme.baseURL(), "--device-name", "CI box"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "Enrolling against " + acme.baseURL() + " as CI box\u2026\n"
                     "Enrolled. Received 1 managed profile(s):\n"
                     "  - Acme Secure  v1  mTLS=yes  assets=2\n");
  EXPECT_EQ(acme.problems(), std::vector<std::string>{});
  EXPECT_EQ(acme.signedRequests().size(), 1u);

  run = halcyte({"enroll", "wrong-code", "--server", acme.baseURL()});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out.rfind("Enrolling against " + acme.baseURL() + " as ", 0), 0u);
  EXPECT_NE(run.err.find(R"(HTTP 401: {"error":"invalid or expired enrollment code"})"), std::string::npos) << run.err;

  // A --server that names no server is refused, an empty one too; the code
  // goes nowhere (not to the default server, nor to a host named "https").
  for (std::string typed : {"not a url", "https:/127.0.0.1", "https//127.0.0.1", "", " "}) {
    run = halcyte({"enroll", globex.code, "--server", typed, "--device-name", ""},
                  {"HALCYTE_MANAGED_URL=" + globex.baseURL()});
    EXPECT_EQ(run.status, 1) << typed;
    EXPECT_EQ(run.out, "") << typed;
    EXPECT_NE(run.err.find("\u201c" + typed + "\u201d is not a server address"), std::string::npos) << run.err;
  }
  EXPECT_TRUE(globex.installs().empty());

  // Without --server the default server: here the variable's.
  run = halcyte({"enroll", globex.code, "--device-name", ""}, {"HALCYTE_MANAGED_URL=" + globex.baseURL()});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "Enrolling against " + globex.baseURL() + " as \u2026\n"
                     "Enrolled. Received 0 managed profile(s):\n"
                     "  (no profiles currently assigned to this user \u2014 ask your admin)\n");
  ASSERT_EQ(globex.installs().size(), 1u);
  EXPECT_EQ(globex.installs()[0].deviceName, "");

  run = halcyte({"list-enrollments"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(sortedLines(run.out),
            sortedLines("inst-1  org=acme  user=ada@acme.test  server=" + acme.baseURL() + "  device=CI box\n" +
                        "globex-1  org=globex  user=grace@globex.test  server=" + globex.baseURL() + "  device=\n"));

  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string out;
    std::string err;  // a fragment; empty: nothing on standard error
  } cases[] = {
      // --all beside a selector is refused before anything is removed (the next case still lists both).
      {{"unenroll", "--install", "inst-1", "--all"}, 64, "", "--install excludes --all"},
      {{"unenroll", "--all", "--org", "acme"}, 64, "", "--org excludes --all"},
      {{"unenroll"}, 1,
       "Multiple enrollments exist. Specify one:\n"
       "  --install inst-1   org=acme  user=ada@acme.test\n"
       "  --install globex-1   org=globex  user=grace@globex.test\n"
       "Or pass --all to remove every enrollment.\n",
       ""},
      {{"unenroll", "--install", "inst-9"}, 1, "", "no managed enrollment has install ID 'inst-9'"},
      {{"unenroll", "--install", "globex-1", "--org", "acme"}, 0, "Unenrolled from globex (install globex-1).\n", ""},
      // One enrolment left: a selector matching nothing still removes nothing.
      {{"unenroll", "--org", "initech"}, 1, "", "no managed enrollment belongs to org 'initech'"},
      {{"unenroll", "--all"}, 0, "All managed enrollments removed (1).\n", ""},
      {{"unenroll", "--all"}, 0, "No managed enrollments found.\n", ""},
      {{"list-enrollments"}, 0, "No managed enrollments.\n", ""},
  };
  for (const auto& c : cases) {
    run = halcyte(c.arguments);
    std::string what = c.arguments.size() > 1 ? c.arguments[1] : c.arguments[0];
    EXPECT_EQ(run.status, c.status) << what << "\n" << run.err;
    EXPECT_EQ(sortedLines(run.out), sortedLines(c.out)) << what << "\n" << run.out;
    if (c.err.empty()) {
      EXPECT_EQ(run.err, "") << what;
    } else {
      EXPECT_NE(run.err.find(c.err), std::string::npos) << what << "\n" << run.err;
    }
  }
}

TEST(RunBlocking, ReturnsTheValueOrRethrowsFromItsOwnThread) {
  auto caller = std::this_thread::get_id();
  EXPECT_NE(runBlocking<std::thread::id>([] { return std::this_thread::get_id(); }), caller);
  EXPECT_THROW(runBlocking<int>([]() -> int { throw std::runtime_error("boom"); }), std::runtime_error);
}

}  // namespace
}  // namespace halcyte
