/*
 * Runs importVPNConfiguration and importClientCertificate on real files in a temporary directory,
 * with a scripted chooser in place of a file dialog. Each case sets the chooser's next answer,
 * calls the import and compares the optional result, where an empty optional means nothing was
 * imported. The requests the chooser recorded are then checked for their filters and for single
 * selection.
 */
#include "halcyte/profile-settings/vpn_file_imports.h"

#include <gtest/gtest.h>

#include <fstream>

#include "Platform/core/encoding.h"
#include "testing/test_support.h"

namespace halcyte {
namespace {

// Returns the queued choice (none: cancelled) and records each request.
class ImportFixtureChooser final : public FileChooser {
 public:
  std::vector<std::filesystem::path> choose(const Request& request) override {
    requests.push_back(request);
    return next;
  }
  std::vector<std::filesystem::path> next;
  std::vector<Request> requests;
};

TEST(VPNFileImports, ConfigurationsAreTakenExactlyOrNotAtAll) {
  testing::TempDir dir;
  auto write = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(dir / name, std::ios::binary) << bytes;
    // The stream above is a temporary, so the file is flushed and closed before its path is handed
    // back.
    return dir / name;
  };
  // Leading spaces, a CRLF and a doubled final newline would each be lost to trimming or newline
  // conversion, so equality shows that the bytes came through untouched.
  const std::string conf = "  [Interface]\r\nPrivateKey = abc=\n\n";
  struct Row {
    const char* name;
    std::vector<std::filesystem::path> chosen;
    std::optional<std::string> text;
  };
  // The size limit is inclusive: 1,048,576 bytes are accepted and 1,048,577 are not. An empty file
  // gives an empty string, which differs from no result.
  std::vector<Row> rows = {
      {"a configuration", {write("wg0.conf", conf)}, conf},
      {"an empty file", {write("empty.conf", "")}, std::string()},
      {"cancelled", {}, std::nullopt},
      {"not UTF-8", {write("latin1.conf", "caf\xe9")}, std::nullopt},
      {"binary", {write("bin.conf", std::string("\x00\x01\xff", 3))}, std::nullopt},
      {"over 1 MiB", {write("big.conf", std::string((1u << 20) + 1, 'a'))}, std::nullopt},
      {"exactly 1 MiB", {write("max.conf", std::string(1u << 20, 'a'))}, std::string(1u << 20, 'a')},
      {"gone before reading", {dir / "gone.conf"}, std::nullopt},
      {"a folder", {dir.path()}, std::nullopt},
  };
  ImportFixtureChooser chooser;
  for (const auto& row : rows) {
    chooser.next = row.chosen;
    EXPECT_EQ(importVPNConfiguration(chooser, VPNConfigurationKind::wireGuard), row.text) << row.name;
  }
  EXPECT_EQ(chooser.requests[0].nameFilters, std::vector<std::string>{"WireGuard configuration (*.conf)"});
  EXPECT_FALSE(chooser.requests[0].allowsMultipleSelection);
  // The chooser still answers with the folder from the last row; only the recorded filter matters
  // here.
  importVPNConfiguration(chooser, VPNConfigurationKind::openVPN);
  EXPECT_EQ(chooser.requests.back().nameFilters, std::vector<std::string>{"OpenVPN configuration (*.ovpn)"});
}

TEST(VPNFileImports, AClientCertificateIsItsBytesAsBase64) {
  testing::TempDir dir;
  // The explicit length keeps the zero bytes; without it the string would end after three bytes.
  const std::string bytes("\x30\x82\x01\x00\xff\x00", 6);
  std::ofstream(dir / "client.p12", std::ios::binary) << bytes;
  std::ofstream(dir / "big.pfx", std::ios::binary) << std::string((1u << 20) + 1, 'x');
  ImportFixtureChooser chooser;
  chooser.next = {dir / "client.p12"};
  auto imported = importClientCertificate(chooser);
  ASSERT_TRUE(imported);
  EXPECT_EQ(imported->fileName, "client.p12");
  EXPECT_EQ(imported->base64, base64Encode(bytes));
  EXPECT_EQ(chooser.requests[0].nameFilters, std::vector<std::string>{"Client certificate (*.p12 *.pfx)"});
  for (auto chosen : {std::vector<std::filesystem::path>{}, {dir / "big.pfx"}, {dir / "gone.p12"}}) {
    chooser.next = chosen;
    EXPECT_FALSE(importClientCertificate(chooser));
  }
}

}  // namespace
}  // namespace halcyte
