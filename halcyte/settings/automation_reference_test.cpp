/*
 * Checks the copied texts of the Automation pane at two levels. The first tests call the plain
 * functions and compare whole strings, so a change to a port rule, a row's position or a command's
 * wording shows up here. The later ones go through a SettingsModel built on a fake executor, host
 * and clipboard, to confirm that the model passes the same texts and rules on. Rows are picked by
 * index, so reordering a list means updating these tests.
 */
#include "halcyte/settings/automation_reference.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "SandboxEngine/vmconfig/app_settings_keys.h"
#include "halcyte/settings/settings_model.h"
#include "halcyte/settings/settings_test_support.h"
#include "testing/fake_main_executor.h"

namespace halcyte {
namespace {

namespace AR = AutomationReference;

TEST(AutomationReference, PortTexts) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> port;
  };
  // The cases cover both ends of the range, signs, stray characters and spaces. The 23-digit text
  // would overflow a 64-bit integer if the parser read all its digits before checking the range.
  for (auto c : {Case{"8", 8}, Case{"80", 80}, Case{"8080", 8080}, Case{"0", 0}, Case{"65535", 65535},
                 Case{"+443", 443}, Case{"-0", 0}, Case{"", std::nullopt}, Case{"70000", std::nullopt},
                 Case{"65536", std::nullopt}, Case{"-1", std::nullopt}, Case{"abc", std::nullopt},
                 Case{"80a", std::nullopt}, Case{" 80", std::nullopt}, Case{"+", std::nullopt},
                 Case{"99999999999999999999999", std::nullopt}}) {
    EXPECT_EQ(AR::parsePort(c.text), c.port) << '"' << c.text << '"';
  }
}

// A stored 0 is the server's 9222 in every line a tool copies.
TEST(AutomationReference, CommandLinesAndReference) {
  auto usage = AR::usage(0);
  // Fatal on purpose: the lines below index into the list.
  ASSERT_EQ(usage.size(), 4u);
  EXPECT_EQ(usage[0].command, "curl http://127.0.0.1:9222/profiles");
  EXPECT_EQ(usage[1].command, "curl -X POST http://127.0.0.1:9222/sessions -d '{\"profile\":\"Private Browsing\"}'");
  EXPECT_EQ(usage[3].command, "curl -X DELETE http://127.0.0.1:9222/sessions/<id>");
  EXPECT_EQ(AR::usage(8080)[2].command, "curl http://127.0.0.1:8080/sessions");

  EXPECT_EQ(AR::referenceBase("127.0.0.1", 0), "http://127.0.0.1:9222");
  auto endpoints = AR::endpoints("0.0.0.0", 8080);
  ASSERT_EQ(endpoints.size(), 8u);
  // `example` is optional, and comparing it with a string also fails when it is empty, so no
  // separate check for a value is needed.
  EXPECT_EQ(endpoints[3].example, "curl -X POST http://0.0.0.0:8080/sessions -d '{\"profile\":\"Work\"}'");
  EXPECT_EQ(endpoints[6].example, "curl http://0.0.0.0:8080/sessions/<id>/trace");
  EXPECT_EQ(endpoints[7].example, std::nullopt) << "the WebSocket row has no copy button";
  // Rows of one path share a copy identity.
  EXPECT_STREQ(endpoints[2].path, endpoints[3].path);
  // Compared as text, since equal pointers are not guaranteed for equal literals.
  EXPECT_STREQ(endpoints[4].path, endpoints[5].path);
  // A bind address from a script is used as it stands.
  EXPECT_EQ(AR::endpoints("10.0.0.7", 1)[0].example, "curl http://10.0.0.7:1/health");
}

// The snippet stays valid JSON for any path and is what the copy button copies.
TEST(AutomationReference, MCPSnippet) {
  testing::FakeMainExecutor executor;
  UserDefaults defaults{""};
  testing::RecordingClipboard clipboard;
  SettingsHost host = testing::fakeSettingsHost();
  // Spaces, quotes and a backslash: pasted unescaped between quotes, this path would break the
  // JSON.
  host.executablePath = "/opt/My \"Apps\"\\halcyte";
  SettingsModel model({executor, defaults, clipboard, host, nullptr}, std::nullopt);
  // Goes through the clipboard so that the checks below see what a user would paste.
  model.copy(model.mcpSnippet(), "mcp");
  ASSERT_EQ(clipboard.copies.size(), 1u);
  const std::string& snippet = clipboard.copies[0];
  EXPECT_EQ(snippet, model.mcpSnippet());
  // Parsing undoes the escaping, so the command must come back as exactly the path set above.
  auto parsed = nlohmann::json::parse(snippet);
  EXPECT_EQ(parsed["mcpServers"]["halcyte"]["command"], "/opt/My \"Apps\"\\halcyte");
  EXPECT_EQ(parsed["mcpServers"]["halcyte"]["args"], nlohmann::json::array({"mcp"}));
  EXPECT_EQ(std::count(snippet.begin(), snippet.end(), '\n'), 7) << "eight lines, none after the last brace";
  // The parser ignores layout, so the args line's indentation and line breaks are checked on the
  // raw text.
  EXPECT_NE(snippet.find("\n      \"args\": [\"mcp\"]\n"), std::string::npos);
  EXPECT_EQ(snippet.find("9222"), std::string::npos) << "names no port";

  // No path, or one that is not UTF-8: the installed executable.
  for (std::optional<std::string> path : {std::optional<std::string>(), std::optional<std::string>("/opt/\xff\xfe/x"),
                                          std::optional<std::string>("/opt/\xc0\xaf")}) {
    // The bytes FF and FE can never occur in UTF-8, and C0 AF is an overlong form of the slash;
    // both paths must give way to the fallback instead of making the JSON writer throw.
    EXPECT_EQ(nlohmann::json::parse(AR::mcpSnippet(path))["mcpServers"]["halcyte"]["command"], AR::kInstalledExecutable);
  }
  EXPECT_EQ(AR::validExecutablePath("/opt/Ünïcode/halcyte"), "/opt/Ünïcode/halcyte");
  // E2 announces a three-byte sequence, but only one more byte follows.
  EXPECT_EQ(AR::validExecutablePath("/opt/\xe2\x82"), std::nullopt) << "cut short";
}

// The all-interfaces warning follows the stored address exactly.
TEST(AutomationReference, WarningOnlyForAllInterfaces) {
  testing::FakeMainExecutor executor;
  UserDefaults defaults{""};
  testing::RecordingClipboard clipboard;
  SettingsModel model({executor, defaults, clipboard, testing::fakeSettingsHost(), nullptr}, std::nullopt);
  // The address with a trailing space shows that the text is neither trimmed nor parsed before the
  // comparison.
  for (auto [address, shown] : {std::pair{"127.0.0.1", false}, {"0.0.0.0", true}, {"0.0.0.0 ", false}, {"::", false}}) {
    model.setBindAddress(address);
    EXPECT_EQ(model.allInterfacesWarningShown(), shown) << address;
  }
  // Port texts change the stored port only when they are ports.
  defaults.set(AppSettingsKeys::kAutomationPort, 0);
  // Unlike the command lines, which print 9222 for a stored 0, the editable field must not replace
  // the number.
  EXPECT_EQ(model.portText(), "0") << "the field keeps the stored value";
  EXPECT_FALSE(model.setPortText("abc"));
  EXPECT_FALSE(model.setPortText(""));
  // Both refused texts have to leave the earlier value in place, not clear it or store a default.
  EXPECT_EQ(defaults.integerValue(AppSettingsKeys::kAutomationPort), 0);
  EXPECT_TRUE(model.setPortText("8080"));
  EXPECT_EQ(defaults.integerValue(AppSettingsKeys::kAutomationPort), 8080);
}

}  // namespace
}  // namespace halcyte
