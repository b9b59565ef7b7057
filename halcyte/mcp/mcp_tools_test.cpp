// The session, screenshot, page and VM tool handlers against a fake API with
// a scripted DevTools peer: the requests and scripts they send, the texts
// they answer, and their refusals.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>

#include "Platform/core/encoding.h"
#include "halcyte/mcp/mcp_server_impl.h"
#include "halcyte/mcp/scripted_session_api_test_support.h"
#include "testing/test_support.h"

namespace halcyte::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Eight signature bytes and 17 bytes of text, 25 in all. It is no decodable image, which is enough
// because the save tests need just a file that starts like a PNG. The explicit length keeps the
// signature at exactly eight bytes.
const std::string kPNG = std::string("\x89PNG\r\n\x1a\n", 8) + "rest of the image";

// Calls the tool handlers directly on a server in the same process. The server's HTTP and DevTools
// traffic goes to api_, which answers from what a test scripts and records what it receives; tests
// compare the reply text with those records.
class MCPToolsTest : public ::testing::Test {
 protected:
  // api_ is a member and so already exists here, which lets its address go into the options. Debug
  // has to be on, since the vm_ and app_ tools are dispatched only then.
  MCPToolsTest() {
    MCPServerOptions options;
    options.apiBase = api_.baseURL();
    options.debug = true;
    options.targetListAttempts = 2;
    options.cdp.sendTimeLimit = 10s;
    // Records the pause instead of waiting, so the tests can check pauses of 400 ms and 5 s
    // without spending that time.
    options.sleep = [this](std::chrono::milliseconds pause) { pauses_.push_back(pause); };
    // The two descriptors are where the server would read requests and write replies. The tests
    // never start that loop and go through callTool, so there is nothing to pass.
    server_ = std::make_unique<MCPServerImpl>(std::move(options), -1, -1);
  }

  // The text of a call's result, "Error: …" included.
  std::string call(const std::string& tool, const json& args = json::object()) {
    // The full result is kept so that lastFailed() can look at its error flag after the text has
    // been compared.
    last_ = server_->callTool(tool, args);
    // Runs what openTemporarySession queued for after the reply. Without it the DELETE of a
    // temporary session would be missing from the recorded requests when call() returns.
    server_->runAfterReplyTasks();
    // An image result has no "text" member and gives an empty string here, so tests that check
    // images use callTool directly.
    return last_["content"][0].value("text", "");
  }
  // A missing flag counts as success.
  bool lastFailed() const { return last_.value("isError", false); }

  // Profiles as GET /profiles lists them.
  void profiles(std::vector<std::string> names) {
    // An explicit array, so that no names are answered as [] and not as null. The ids differ from
    // the names ("P-Work" for "Work"), which would show a handler sending the wrong one of the
    // two.
    json list = json::array();
    for (const auto& name : names) list.push_back({{"id", "P-" + name}, {"name", name}});
    api_.answer("GET /profiles", {{"profiles", list}});
  }

  // Answers Runtime.evaluate with `evaluate` and every other command with an
  // empty result (or `other`).
  void page(std::function<json(const std::string&)> evaluate,
            std::function<json(const std::string&, const json&)> other = {}) {
    // Captures both callbacks by copy because the responder outlives this call. A callback that
    // itself captures a test's local by reference sees later changes to it, which several tests
    // use to alter the page's answers midway.
    api_.setResponder([=](const std::string& method, const json& params) -> json {
      if (method == "Runtime.evaluate") return evaluate(params.value("expression", ""));
      return other ? other(method, params) : json();
    });
  }

  // The DevTools commands other than Runtime.evaluate.
  std::vector<ScriptedSessionAPI::Command> sentCommands() const {
    // Keeps the order of sending, so a test can compare the whole sequence while leaving out the
    // scripts, which api_.evaluated() gives.
    std::vector<ScriptedSessionAPI::Command> sent;
    for (auto& command : api_.commands())
      if (command.method != "Runtime.evaluate") sent.push_back(command);
    return sent;
  }

  // Declared before server_, as pauses_ is, so that the server is destroyed first, while the API
  // it talks to and the vector its sleep callback fills still exist.
  ScriptedSessionAPI api_;
  // Grows over a whole test: api_.clearRecords() does not touch it, so an exact comparison also
  // proves that no earlier call in the test paused.
  std::vector<std::chrono::milliseconds> pauses_;
  std::unique_ptr<MCPServerImpl> server_;
  json last_;
  json sentBody_;  // the last exec request's body
};

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  // Keeps the pointer and not a copy of the name, so the name has to outlive the object, as a
  // string literal does.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The old value is copied before setenv runs, because the pointer getenv returns may not
    // survive a change to the variable.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  // A variable that was unset is removed again, while one that was set but empty gets its empty
  // value back; the optional tells the two apart.
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Reads in binary so that the bytes compare exactly. A file that cannot be opened reads as an
// empty string, which the comparisons with known contents then report.
std::string readTextFile(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

// ---- Session tools ----

TEST_F(MCPToolsTest, OpensASessionWithTheResolvedProfile) {
  // One call with the profiles on offer, the arguments given, the text expected back and the
  // profile that should reach the API.
  struct Case {
    std::vector<std::string> names;
    json args;
    std::string text;
    std::optional<std::string> posted;  // the profile sent, when a session is asked for
  };
  // The same name as one code point U+00E9 and as the letter e followed by the mark U+0301: five
  // bytes against six in UTF-8. A plain byte comparison would miss the match, so resolveProfile
  // composes both sides first.
  const std::string composedName = "Caf\u00e9", decomposedName = "Cafe\u0301";
  // The first case differs from "Work" only in letter case and is refused. An empty profile is
  // treated like a missing one, so with a single profile on offer it is chosen, and with several
  // the caller has to name one.
  const std::vector<Case> cases = {
      {{"Work", "Home"}, {{"profile", "work"}}, "Error: Profile \"work\" not found. Available: Work, Home", {}},
      {{"Work", "Home"}, {{"profile", "Work"}}, "Session s1 opened with profile \"Work\". Use halcyte_navigate or other tools to interact.", "Work"},
      {{"Work", "Home"}, json::object(), "Error: Multiple profiles available \u2014 please specify the 'profile' parameter. Available: Work, Home", {}},
      {{"Work"}, {{"profile", ""}}, "Session s1 opened with profile \"Work\". Use halcyte_navigate or other tools to interact.", "Work"},
      {{}, json::object(), "Error: No profiles configured. Open Halcyte and create a profile first.", {}},
      {{}, {{"profile", "Work"}}, "Error: Profile \"Work\" not found. Available: (none)", {}},
      // Canonically equivalent spellings name the same profile; the API gets its own.
      {{composedName}, {{"profile", decomposedName}}, "Session s1 opened with profile \"" + composedName + "\". Use halcyte_navigate or other tools to interact.", composedName},
  };
  // Set once for all cases: clearRecords() in the loop drops the recorded requests but leaves the
  // scripted answers in place.
  api_.answer("POST /sessions", {{"id", "s1"}});
  for (const auto& c : cases) {
    profiles(c.names);
    api_.clearRecords();
    EXPECT_EQ(call("halcyte_open_session", c.args), c.text) << c.args.dump();
    auto posts = api_.requests();
    // Resolving the profile sends GET /profiles first, so the other methods are filtered out
    // before the posts are counted.
    std::erase_if(posts, [](const auto& r) { return r.method != "POST"; });
    if (c.posted) {
      // Fatal on a mismatch, because the next line reads the first element.
      ASSERT_EQ(posts.size(), 1u);
      // Compares the whole body, so a "url" member sent without having been asked for would fail
      // here.
      EXPECT_EQ(posts[0].json(), json({{"profile", *c.posted}}));
    } else {
      // A profile that cannot be resolved has to stop the call before a session is requested.
      EXPECT_TRUE(posts.empty()) << c.args.dump();
    }
  }

  // The url goes along as given; the API's error and a reply without an id.
  profiles({"Work"});
  api_.clearRecords();
  call("halcyte_open_session", {{"url", ""}});
  // The handler tests whether the argument is present, not whether it has text, so an empty url is
  // sent as "". The POST is the last request because the profile lookup comes before it.
  EXPECT_EQ(api_.requests().back().json(), json({{"profile", "Work"}, {"url", ""}}));
  api_.answer("POST /sessions", {{"error", "Failed to create session"}});
  EXPECT_EQ(call("halcyte_open_session"), "Error: Failed to create session");
  EXPECT_TRUE(lastFailed());
  // The application's cause, when the API gives it, on a line of its own.
  api_.answer("POST /sessions", {{"error", "Failed to create session"}, {"reason", "Pool not ready"}});
  // sessionCreationFailure puts the reason after the error and a line break; the case above,
  // without a reason, yields the error alone.
  EXPECT_EQ(call("halcyte_open_session"), "Error: Failed to create session\nPool not ready");
  EXPECT_TRUE(lastFailed());
  api_.answer("POST /sessions", json::object());
  // The missing id becomes an empty string, which leaves two spaces between "Session" and
  // "opened". The reply counts as a success because it has no "error" member.
  EXPECT_EQ(call("halcyte_open_session"), "Session  opened with profile \"Work\". Use halcyte_navigate or other tools to interact.");
}

// Listings show what the API answers; an answer with an error, like a close
// the API refuses, is an error result.
TEST_F(MCPToolsTest, ListsWhatTheAPIAnswersAndReportsItsErrors) {
  // The members are given as name, id but expected as id, name, since the JSON library's default
  // object type sorts its keys.
  api_.answer("GET /profiles", {{"profiles", {{{"name", "Work"}, {"id", "P"}}}}});
  EXPECT_EQ(call("halcyte_list_profiles"), "[\n  {\n    \"id\": \"P\",\n    \"name\": \"Work\"\n  }\n]");
  EXPECT_FALSE(lastFailed());
  // No answer is scripted for the session list, so the API's own "Not found" comes back, followed
  // by the start hint that listingResult adds to an error.
  EXPECT_EQ(call("app_sessions"), "Error: Not found\nStart Halcyte and turn on Automation in its Settings.");
  EXPECT_TRUE(lastFailed());

  // An empty id is refused like a missing one, before a connection is dropped or a request is
  // sent.
  EXPECT_EQ(call("halcyte_close_session", {{"sessionId", ""}}), "Error: Missing required parameter: sessionId");
  // The cached connection goes before the API is asked, whatever it answers.
  call("halcyte_evaluate", {{"sessionId", "S"}, {"expression", "1"}});
  api_.answer("DELETE /sessions/S", {{"error", "Session not found"}});
  api_.clearRecords();
  EXPECT_EQ(call("halcyte_close_session", {{"sessionId", "S"}}), "Error: Session not found");
  EXPECT_TRUE(lastFailed());
  // The second evaluation has to find the page again. Had the old connection stayed cached, the
  // target list and the DevTools connection would not appear after the DELETE in the lines
  // expected below.
  call("halcyte_evaluate", {{"sessionId", "S"}, {"expression", "1"}});
  EXPECT_EQ(api_.requestLines(), (std::vector<std::string>{"DELETE /sessions/S", "GET /cdp/S/json/list",
                                                           "GET /cdp/S/devtools/page/T1"}));
}

// Follows a navigation through its refusals, a full run and a script error, checking the exact
// order of the commands sent to the page.
TEST_F(MCPToolsTest, NavigatesAndReadsTitleAndLocation) {
  EXPECT_EQ(call("halcyte_navigate", {{"url", "http://a/"}}), "Error: Missing required parameter: sessionId");
  // The session id is checked before anything else, so a call without one causes no traffic at
  // all.
  EXPECT_TRUE(api_.requests().empty());
  // The url is checked only once the page is connected.
  EXPECT_EQ(call("halcyte_navigate", {{"sessionId", "S"}, {"url", ""}}), "Error: Missing required parameter: url");
  // The target list was fetched although the url is empty, which shows that cdp(session) runs
  // before the url check.
  EXPECT_EQ(api_.requestLines().front(), "GET /cdp/S/json/list");

  // Answers by the exact script text. The title contains double quotes, which the reply repeats
  // without escaping them.
  page([](const std::string& expression) {
    if (expression == "document.title") return ScriptedSessionAPI::value("Say \"hi\"");
    if (expression == "window.location.href") return ScriptedSessionAPI::value("http://a/b");
    return ScriptedSessionAPI::undefinedValue();
  });
  EXPECT_EQ(call("halcyte_navigate", {{"sessionId", "S"}, {"url", "http://a/"}}),
            "Navigated to http://a/b \u2014 title: \"Say \"hi\"\"");
  auto commands = api_.commands();
  // The navigation, the two commands of the load wait and the two reads. The count is fatal on a
  // mismatch because the lines below index into the list.
  ASSERT_EQ(commands.size(), 5u);
  EXPECT_EQ(commands[0].method, "Page.navigate");
  EXPECT_EQ(commands[0].params, json({{"url", "http://a/"}}));
  EXPECT_EQ(commands[1].method, "Page.enable");
  // The wait script takes milliseconds, so the handler's limit of 15 seconds appears as 15000.
  EXPECT_EQ(commands[2].params["expression"], CDPConnection::loadWaitExpression(15000));
  EXPECT_EQ(commands[3].params["expression"], "document.title");
  EXPECT_EQ(commands[4].params["expression"], "window.location.href");

  // The load wait still succeeds here and the title read throws, so the call fails after the
  // navigation has been sent, with the page's text behind the "CDP: " prefix.
  page([](const std::string& expression) {
    return expression == "document.title" ? ScriptedSessionAPI::thrown("TypeError: boom")
                                          : ScriptedSessionAPI::undefinedValue();
  });
  EXPECT_EQ(call("halcyte_navigate", {{"sessionId", "S"}, {"url", "http://a/"}}), "Error: CDP: TypeError: boom");
}

// Needs no fixture, because scriptLiteral is static and works on its argument alone.
TEST(MCPScriptLiteralTest, QuotesEveryCharacterThatEndsAStringOrALine) {
  // A backslash followed by an apostrophe is the case to watch: the two characters become four,
  // the backslash doubled and the apostrophe escaped, between the outer quotes. Leaving the
  // backslash alone would let it cancel the escape and end the literal early. Double quotes and
  // non-ASCII text pass through unchanged.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "''"},
      {"a[href='x']", "'a[href=\\'x\\']'"},
      {"back\\slash", "'back\\\\slash'"},
      {"\\'", "'\\\\\\''"},
      {"line\nfeed", "'line\\nfeed'"},
      {"carriage\rreturn", "'carriage\\rreturn'"},
      {"\"double\" \u00e9", "'\"double\" \u00e9'"},
  };
  for (const auto& [text, literal] : cases) EXPECT_EQ(MCPServerImpl::scriptLiteral(text), literal) << text;
}

// ---- Screenshot ----

TEST_F(MCPToolsTest, CapturesTheViewportAnElementOrThePage) {
  // Tells the handler's scripts apart by a word each contains: getBoundingClientRect for an
  // element's box, scrollHeight for the size of the page.
  page(
      [](const std::string& expression) {
        if (expression.find("getBoundingClientRect") != std::string::npos) {
          // Looks for the selector in its quoted form, as scriptLiteral writes it. The null value
          // stands for an element that is not there.
          if (expression.find("'#missing'") != std::string::npos) return ScriptedSessionAPI::value(nullptr);
          return ScriptedSessionAPI::value({{"x", 1.5}, {"y", 2}, {"width", 30}, {"height", 40}});
        }
        if (expression.find("scrollHeight") != std::string::npos)
          return ScriptedSessionAPI::value({{"width", 800}, {"height", 5000}, {"scale", 2}});
        return ScriptedSessionAPI::undefinedValue();
      },
      [](const std::string& method, const json&) {
        return method == "Page.captureScreenshot" ? ScriptedSessionAPI::result({{"data", "QUJD"}}) : json();
      });
  struct Case {
    json args;
    std::vector<std::string> methods;  // sent before and with the capture
    json last;                         // the parameters of the last command
  };
  // What a capture sends when neither a selector nor fullPage is given: the format alone, without
  // a clip.
  const json plain = {{"format", "png"}};
  // Width and height of 0 clear the override instead of setting one. A viewport that is not an
  // object is ignored, and an empty outputPath counts as none, so the image still comes back
  // inline. With both selector and fullPage the element wins: its clip has scale 1 and
  // captureBeyondViewport is left out.
  const std::vector<Case> cases = {
      {{{"viewport", {{"width", 1920}, {"height", 1080}}}},
       {"Emulation.setDeviceMetricsOverride", "Page.captureScreenshot"}, plain},
      {{{"viewport", {{"width", 1280.7}, {"height", 720}, {"deviceScaleFactor", 2}}}},
       {"Emulation.setDeviceMetricsOverride", "Page.captureScreenshot"}, plain},
      {{{"viewport", {{"width", 0}, {"height", 0}}}}, {"Emulation.clearDeviceMetricsOverride", "Page.captureScreenshot"}, plain},
      {{{"viewport", "big"}, {"outputPath", ""}}, {"Page.captureScreenshot"}, plain},
      {{{"selector", "#box"}, {"fullPage", true}}, {"Page.captureScreenshot"},
       {{"format", "png"}, {"clip", {{"x", 1.5}, {"y", 2}, {"width", 30}, {"height", 40}, {"scale", 1.0}}}}},
      {{{"fullPage", true}}, {"Page.captureScreenshot"},
       {{"format", "png"}, {"clip", {{"x", 0}, {"y", 0}, {"width", 800}, {"height", 5000}, {"scale", 2}}},
        {"captureBeyondViewport", true}}},
  };
  for (const auto& c : cases) {
    api_.clearRecords();
    json args = c.args;
    args["sessionId"] = "S";
    // Bypasses call(), which would reduce the image to an empty text. Comparing the whole result
    // also proves that no error flag was set.
    auto result = server_->callTool("halcyte_screenshot", args);
    EXPECT_EQ(result, json({{"content", {{{"type", "image"}, {"data", "QUJD"}, {"mimeType", "image/png"}}}}})) << args;
    auto sent = sentCommands();
    std::vector<std::string> methods;
    for (const auto& command : sent) methods.push_back(command.method);
    EXPECT_EQ(methods, c.methods) << args;
    // The comparison above does not stop the test, so an empty list must not reach back().
    if (!sent.empty()) {
      EXPECT_EQ(sent.back().params, c.last) << args;
    }
  }
  api_.clearRecords();
  call("halcyte_screenshot", {{"sessionId", "S"}, {"viewport", {{"width", 1280.7}, {"height", 720}}}});
  // A fractional width is cut, not rounded: 1280.7 is sent as 1280. The scale defaults to 1 and
  // mobile is sent as false.
  EXPECT_EQ(sentCommands().at(0).params,
            json({{"width", 1280}, {"height", 720}, {"deviceScaleFactor", 1.0}, {"mobile", false}}));
  api_.clearRecords();
  call("halcyte_screenshot", {{"sessionId", "S"}, {"viewport", {{"width", 800}}}});
  // A missing height is sent as 0. With a width of 800 beside it this is still an override and not
  // a request to clear one.
  EXPECT_EQ(sentCommands().at(0).params["height"], 0);

  // The banner script runs, then the pause, then the capture.
  api_.clearRecords();
  call("halcyte_screenshot", {{"sessionId", "S"}, {"dismissBanners", true}});
  EXPECT_NE(api_.evaluated().at(0).find("#onetrust-accept-btn-handler"), std::string::npos);
  // Exactly one pause in the whole test so far, so the captures above, which did not ask for
  // banners to be dismissed, did not wait.
  EXPECT_EQ(pauses_, std::vector<std::chrono::milliseconds>{400ms});

  // Refusals, before any capture.
  struct Refusal {
    json args;
    std::string text;
  };
  // 1e300 is finite but far outside the 64-bit range, and 18446744073709551615 fits an unsigned
  // 64-bit integer but not a signed one. The scale factor has its own message because it need not
  // be an integer, just finite.
  const std::vector<Refusal> refusals = {
      {{{"selector", "#missing"}}, "Error: Element not found: #missing"},
      {{{"viewport", {{"width", 1e300}, {"height", 10}}}},
       "Error: Invalid viewport width: must be a finite number within the 64-bit integer range"},
      {{{"viewport", {{"width", 10}, {"height", 18446744073709551615ull}}}},
       "Error: Invalid viewport height: must be a finite number within the 64-bit integer range"},
      {{{"viewport", {{"width", std::nan("")}, {"height", 10}}}},
       "Error: Invalid viewport width: must be a finite number within the 64-bit integer range"},
      {{{"viewport", {{"width", 10}, {"height", 10}, {"deviceScaleFactor", INFINITY}}}},
       "Error: Invalid viewport deviceScaleFactor: must be a finite number"},
  };
  for (const auto& r : refusals) {
    api_.clearRecords();
    json args = r.args;
    args["sessionId"] = "S";
    EXPECT_EQ(call("halcyte_screenshot", args), r.text) << args;
    // A refused call may already have run a script, as the search for the missing element does, so
    // the check is for the capture and not for silence.
    for (const auto& command : api_.commands()) EXPECT_NE(command.method, "Page.captureScreenshot") << args;
  }
  // A selector's apostrophe reaches the page escaped.
  api_.clearRecords();
  call("halcyte_screenshot", {{"sessionId", "S"}, {"selector", "a[title='x']"}});
  EXPECT_NE(api_.evaluated().at(0).find("document.querySelector('a[title=\\'x\\']');"), std::string::npos);

  // A reply without data is an empty image, not a failure.
  page([](const std::string&) { return ScriptedSessionAPI::undefinedValue(); });
  // The responder gives Page.captureScreenshot an empty result here, so the reply carries an empty
  // "data" string.
  EXPECT_EQ(server_->callTool("halcyte_screenshot", {{"sessionId", "S"}})["content"][0]["data"], "");
}

// Covers saving to disk: the path rules, the targets that must not be overwritten, and what is
// left in the folder after a refusal.
TEST_F(MCPToolsTest, SavesOnlyPNGsAndNeverThroughALinkOrOverAnotherFile) {
  TempDir home;
  // Points the tilde at the temporary folder. Being declared after home, it is destroyed first, so
  // HOME is restored before the folder goes away.
  ScopedEnv homeVariable("HOME", home.path().string());
  std::string data = base64Encode(kPNG);
  page([](const std::string&) { return ScriptedSessionAPI::undefinedValue(); },
       [&data](const std::string& method, const json&) {
         // Reads data through a reference, so the assignment near the end of the test changes what
         // later captures return.
         return method == "Page.captureScreenshot" ? ScriptedSessionAPI::result({{"data", data}}) : json();
       });
  auto save = [&](const std::string& outputPath) {
    return call("halcyte_screenshot", {{"sessionId", "S"}, {"outputPath", outputPath}});
  };

  // A tilde path into folders that do not exist yet.
  fs::path saved = home.path() / "shots" / "new" / "a.png";
  // The reply names the expanded path, and the size is that of the decoded bytes, 25, not of the
  // Base64 text.
  EXPECT_EQ(save("~/shots/new/a.png"), "Saved " + std::to_string(kPNG.size()) + " bytes to " + saved.string());
  EXPECT_EQ(readTextFile(saved), kPNG);
  // An earlier PNG is replaced.
  EXPECT_EQ(save(saved.string()), "Saved " + std::to_string(kPNG.size()) + " bytes to " + saved.string());

  // Refusals leave everything as it was.
  fs::create_directory(home.path() / "folder.png");
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // next save looks at it.
  std::ofstream(home.path() / "notes.png") << "my notes";
  std::ofstream(home.path() / "profile") << "export PATH=...";
  fs::create_symlink(home.path() / "profile", home.path() / "link.png");
  // A link whose target does not exist. Writing through it would create missing.png, which is
  // checked for further down.
  fs::create_symlink(home.path() / "missing.png", home.path() / "dangling.png");
  const std::string h = home.path().string();
  // The name has to end in ".png", so "shot.PNG.txt" fails as the bare "profile" does. In the last
  // case "made/.." cannot be followed until "made" exists, so notes.png is recognised only after
  // the folder has been created, and the folder must then be removed.
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {"~/profile", "Error: outputPath must end in \".png\""},
      {"~/shot.PNG.txt", "Error: outputPath must end in \".png\""},
      {"~/folder.png", "Error: Refusing to replace " + h + "/folder.png: not a regular file"},
      {"~/notes.png", "Error: Refusing to replace " + h + "/notes.png: not a PNG file"},
      {"~/link.png", "Error: Refusing to write through the symbolic link " + h + "/link.png"},
      {"~/dangling.png", "Error: Refusing to write through the symbolic link " + h + "/dangling.png"},
      // The target shows only once the folder exists; the folder goes again.
      {"~/made/../notes.png", "Error: Refusing to replace " + h + "/made/../notes.png: not a PNG file"},
  };
  for (const auto& [path, text] : refusals) {
    EXPECT_EQ(save(path), text);
    EXPECT_TRUE(lastFailed());
  }
  // Checks the disk and not just the messages: both files keep their contents, the dangling link's
  // target was not created, and the helper folder is gone.
  EXPECT_EQ(readTextFile(home.path() / "notes.png"), "my notes");
  EXPECT_EQ(readTextFile(home.path() / "profile"), "export PATH=...");
  EXPECT_FALSE(fs::exists(home.path() / "missing.png"));
  EXPECT_FALSE(fs::exists(home.path() / "made"));

  // Data that is not Base64 of a PNG writes nothing.
  for (std::string bad : {std::string("not base64!"), std::string(), base64Encode("GIF89a")}) {
    // Each value fails differently: text that is not Base64, nothing at all, and valid Base64
    // whose content does not start like a PNG.
    data = bad;
    EXPECT_EQ(save("~/bad.png"), "Error: Screenshot returned no decodable PNG data");
  }
  EXPECT_FALSE(fs::exists(home.path() / "bad.png"));
  // No temporary file is left beside any target.
  for (const auto& entry : fs::recursive_directory_iterator(home.path()))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
}

// ---- Interaction ----

TEST_F(MCPToolsTest, ClicksAndTypesOnlyIntoAnElementThatExists) {
  // Captured by reference in the responder below, so setting it to false later makes the same page
  // report a missing element.
  bool exists = true;
  page([&](const std::string&) { return ScriptedSessionAPI::value(exists); });

  EXPECT_EQ(call("halcyte_click", {{"sessionId", "S"}, {"selector", "#go"}}), "Clicked: #go");
  // The existence check and the click share one script, so the element cannot vanish between two
  // commands. The script's false is what becomes "Element not found".
  EXPECT_NE(api_.evaluated().at(0).find("document.querySelector('#go'); if (!el) return false; el.click();"),
            std::string::npos);

  // A letter with a combining mark, a flag and a family are one key each.
  api_.clearRecords();
  // Ten code points but four characters as a reader sees them: the accented e, the flag made of
  // two regional indicators, the family joined by U+200D, and the plain a. Typing per code point
  // would tear the first three apart.
  const std::string text = "e\u0301\U0001F1EB\U0001F1F7\U0001F468\u200D\U0001F469\u200D\U0001F467a";
  EXPECT_EQ(call("halcyte_type", {{"sessionId", "S"}, {"selector", "#q"}, {"text", text}, {"clear", true},
                                  {"pressEnter", true}}),
            "Typed into #q");
  std::vector<json> keys;
  for (const auto& command : sentCommands()) {
    EXPECT_EQ(command.method, "Input.dispatchKeyEvent");
    keys.push_back(command.params);
  }
  // Twelve events: a Backspace pair for clear, four character pairs and an Enter pair. A
  // character's text goes with its keyDown alone, since repeating it on keyUp could enter it
  // twice.
  const std::vector<json> expected = {
      {{"type", "keyDown"}, {"key", "Backspace"}},
      {{"type", "keyUp"}, {"key", "Backspace"}},
      {{"type", "keyDown"}, {"text", "e\u0301"}, {"key", "e\u0301"}},
      {{"type", "keyUp"}, {"key", "e\u0301"}},
      {{"type", "keyDown"}, {"text", "\U0001F1EB\U0001F1F7"}, {"key", "\U0001F1EB\U0001F1F7"}},
      {{"type", "keyUp"}, {"key", "\U0001F1EB\U0001F1F7"}},
      {{"type", "keyDown"}, {"text", "\U0001F468\u200D\U0001F469\u200D\U0001F467"}, {"key", "\U0001F468\u200D\U0001F469\u200D\U0001F467"}},
      {{"type", "keyUp"}, {"key", "\U0001F468\u200D\U0001F469\u200D\U0001F467"}},
      {{"type", "keyDown"}, {"text", "a"}, {"key", "a"}},
      {{"type", "keyUp"}, {"key", "a"}},
      {{"type", "keyDown"}, {"key", "Enter"}, {"code", "Enter"}, {"windowsVirtualKeyCode", 13}},
      {{"type", "keyUp"}, {"key", "Enter"}, {"code", "Enter"}, {"windowsVirtualKeyCode", 13}},
  };
  EXPECT_EQ(keys, expected);
  auto scripts = api_.evaluated();
  // One script selects the old contents so that Backspace deletes them, and the other focuses the
  // element again before the text is typed.
  ASSERT_EQ(scripts.size(), 2u);
  EXPECT_NE(scripts[0].find("el.focus(); el.select();"), std::string::npos);
  EXPECT_NE(scripts[1].find("el.focus(); return true;"), std::string::npos);

  // Without an element: the failure, and no click or key at all.
  exists = false;
  for (const char* tool : {"halcyte_click", "halcyte_type"}) {
    // Clearing runs a script of its own ahead of the typing, so both settings are tried: in
    // either, a missing element has to stop the call before a Backspace or a character is sent.
    // The click handler ignores the extra arguments.
    for (bool clear : {false, true}) {
      api_.clearRecords();
      EXPECT_EQ(call(tool, {{"sessionId", "S"}, {"selector", "#nope"}, {"text", "abc"}, {"clear", clear}}),
                "Error: Element not found: #nope");
      EXPECT_TRUE(sentCommands().empty()) << tool;
    }
  }
  // A selector the page rejects fails with the page's own text.
  page([](const std::string&) { return ScriptedSessionAPI::thrown("SyntaxError: '' is not a valid selector."); });
  // No selector is passed at all, yet the expected error comes from the page's script and not from
  // a missing-parameter check.
  EXPECT_EQ(call("halcyte_click", {{"sessionId", "S"}}), "Error: CDP: SyntaxError: '' is not a valid selector.");
}

// Checks how each kind of script result is turned into reply text.
TEST_F(MCPToolsTest, EvaluatesAndRendersTheValue) {
  // A string is printed bare, without JSON quotes, while an object or array becomes indented JSON
  // with sorted keys. A null value and an absent one stay distinct, as "null" and "undefined".
  const std::vector<std::pair<json, std::string>> cases = {
      {ScriptedSessionAPI::value("plain text"), "plain text"},
      {ScriptedSessionAPI::value({{"b", 1}, {"a", {true, nullptr}}}), "{\n  \"a\": [\n    true,\n    null\n  ],\n  \"b\": 1\n}"},
      {ScriptedSessionAPI::value(42), "42"},
      {ScriptedSessionAPI::value(2.5), "2.5"},
      {ScriptedSessionAPI::value(false), "false"},
      {ScriptedSessionAPI::value(nullptr), "null"},
      {ScriptedSessionAPI::undefinedValue(), "undefined"},
      {ScriptedSessionAPI::thrown("Error: nope\n    at <anonymous>:1:7"), "Error: CDP: Error: nope\n    at <anonymous>:1:7"},
  };
  for (const auto& [reply, text] : cases) {
    // The init-capture gives the responder its own copy, needed because the page's answer is used
    // after this statement has finished.
    page([reply = reply](const std::string&) { return reply; });
    EXPECT_EQ(call("halcyte_evaluate", {{"sessionId", "S"}, {"expression", "x"}}), text) << reply;
  }
  // awaitPromise makes a script's promise settle before the reply, and returnByValue brings back
  // the value itself instead of a handle to an object in the page.
  EXPECT_EQ(api_.commands().back().params,
            json({{"expression", "x"}, {"returnByValue", true}, {"awaitPromise", true}, {"replMode", true}}));
}

// A page value nested a few hundred thousand deep (a guest can send one well
// inside the message limit) fails the call instead of overflowing the stack
// of the reader thread or the printer; one within the limit is printed, and
// the connection goes on serving.
TEST_F(MCPToolsTest, RefusesAnAnswerNestedPastTheLimit) {
  // Builds the reply as raw text, so the test never holds such a deep JSON value itself. A depth
  // of 2 gives the value [[]].
  auto nested = [](int depth) {
    return R"({"result":{"type":"object","value":)" + std::string(depth, '[') + std::string(depth, ']') + "}}";
  };
  api_.answerRaw("Runtime.evaluate", nested(300000));
  EXPECT_EQ(call("halcyte_evaluate", {{"sessionId", "S"}, {"expression", "x"}}),
            "Error: CDP: The browser's answer nests deeper than 256 levels");
  EXPECT_TRUE(lastFailed());
  // 200 arrays inside the two surrounding objects stay under the limit of 256. The same session is
  // used again, which shows that the refused answer did not end the connection.
  api_.answerRaw("Runtime.evaluate", nested(200));
  std::string text = call("halcyte_evaluate", {{"sessionId", "S"}, {"expression", "x"}});
  EXPECT_FALSE(lastFailed()) << text;
  // Each level prints one opening bracket, so the count proves that nothing was cut off.
  EXPECT_EQ(std::count(text.begin(), text.end(), '['), 200);
}

// The waiting is done by a script in the page, so the handler makes no polling calls of its own.
TEST_F(MCPToolsTest, WaitsForAnElementWithThePagesTimer) {
  page([](const std::string&) { return ScriptedSessionAPI::undefinedValue(); });
  EXPECT_EQ(call("halcyte_wait_for", {{"sessionId", "S"}, {"selector", "it's"}, {"timeout", 500}}), "Found: it's");
  // The script looks once before it starts observing, since an element already present would cause
  // no mutation. Either outcome disconnects the observer, and success also clears the timer. The
  // selector appears twice and has to be escaped in both places.
  EXPECT_EQ(api_.evaluated().at(0),
            "    await new Promise((resolve, reject) => {\n        if (document.querySelector('it\\'s')) { resolve(); "
            "return; }\n        const timeout = setTimeout(() => { observer.disconnect(); reject(new Error('Timeout')); "
            "}, 500);\n        const observer = new MutationObserver(() => {\n            if "
            "(document.querySelector('it\\'s')) { clearTimeout(timeout); observer.disconnect(); resolve(); }\n        "
            "});\n        observer.observe(document.documentElement, {childList: true, subtree: true});\n    })");
  // Not an integer: the default.
  api_.clearRecords();
  call("halcyte_wait_for", {{"sessionId", "S"}, {"selector", "p"}, {"timeout", 2.5}});
  // 2.5 is a number but not an integer, so the limit is the default of 10000 ms.
  EXPECT_NE(api_.evaluated().at(0).find("}, 10000);"), std::string::npos);

  // The script's rejected promise arrives as a thrown evaluation, so a timeout is reported like
  // any other script error.
  page([](const std::string&) { return ScriptedSessionAPI::thrown("Error: Timeout\n    at <anonymous>:3:75"); });
  EXPECT_EQ(call("halcyte_wait_for", {{"sessionId", "S"}, {"selector", "p"}}),
            "Error: CDP: Error: Timeout\n    at <anonymous>:3:75");
}

// ---- Reading ----

TEST_F(MCPToolsTest, ReadsContentUpToTheCharacterCap) {
  // 100,000 characters of two code points each, then one more.
  std::string whole;
  // Gives 100,000 visible characters in 200,000 code points and 300,000 bytes. A cap counted in
  // either of the smaller units would cut this text.
  for (int i = 0; i < 100000; ++i) whole += "e\u0301";
  std::string reply = whole;
  page([&](const std::string&) { return ScriptedSessionAPI::value(reply); });
  EXPECT_EQ(call("halcyte_get_content", {{"sessionId", "S"}}), whole);
  EXPECT_EQ(api_.evaluated().back(), "document.querySelector('body')?.innerText");
  // One character over the cap: the added x is dropped and the marker follows the first 100,000.
  // The text of exactly 100,000 above came back without a marker.
  reply = whole + "x";
  EXPECT_EQ(call("halcyte_get_content", {{"sessionId", "S"}}), whole + "\n\n[... truncated]");

  call("halcyte_get_content", {{"sessionId", "S"}, {"selector", "#main"}, {"format", "HTML"}});
  // Only the exact lower-case "html" selects the HTML, so "HTML" is read as text.
  EXPECT_EQ(api_.evaluated().back(), "document.querySelector('#main')?.innerText");
  call("halcyte_get_content", {{"sessionId", "S"}, {"selector", "#main"}, {"format", "html"}});
  EXPECT_EQ(api_.evaluated().back(), "document.querySelector('#main')?.outerHTML");

  page([](const std::string&) { return ScriptedSessionAPI::undefinedValue(); });
  // The script's ?. yields undefined for a selector without a match, which becomes an empty text
  // and not an error.
  EXPECT_EQ(call("halcyte_get_content", {{"sessionId", "S"}, {"selector", "#none"}}), "");
  EXPECT_FALSE(lastFailed());
  // The same undefined result becomes an empty JSON array here, so the caller still receives a
  // list.
  EXPECT_EQ(call("halcyte_get_links", {{"sessionId", "S"}, {"selector", "nav"}}), "[]");
  EXPECT_EQ(api_.evaluated().back(),
            "    JSON.stringify(Array.from(document.querySelector('nav')?.querySelectorAll('a[href]') ?? []).map(a => "
            "({text: a.innerText.trim().slice(0, 200), href: a.href})))");
  EXPECT_EQ(call("halcyte_get_links", {{"selector", "nav"}}), "Error: Missing required parameter: sessionId");
}

// Follows the sessions that halcyte_search and halcyte_get_page open for themselves, and above all
// when the DELETE is sent and when it must not be.
TEST_F(MCPToolsTest, TemporarySessionsAreClosedAfterTheReplyUnlessReused) {
  // A single profile, so the calls below can leave the argument out and still resolve one.
  profiles({"Work"});
  page([](const std::string& expression) {
    if (expression.find("#bad[") != std::string::npos) return ScriptedSessionAPI::thrown("SyntaxError: bad selector");
    return ScriptedSessionAPI::value("page text");
  });
  api_.answer("POST /sessions", {{"id", "T"}});

  // The query's reserved characters stay part of it.
  EXPECT_EQ(call("halcyte_search", {{"query", "C++ a&b=c #1 \u00fc"}}), "page text");
  auto requests = api_.requests();
  auto post = std::find_if(requests.begin(), requests.end(), [](const auto& r) { return r.method == "POST"; });
  // Stops the test if no POST was sent, because the iterator is dereferenced next.
  ASSERT_NE(post, requests.end());
  // In the query + becomes %2B, a space %20 and & %26, so none of them can start a new parameter
  // or be read as something else. The u with its two dots is encoded as its two UTF-8 bytes,
  // %C3%BC.
  EXPECT_EQ(post->json(), json({{"profile", "Work"},
                                {"url", "https://www.google.com/search?q=C%2B%2B%20a%26b%3Dc%20%231%20%C3%BC"}}));
  // call() has already run the tasks queued for after the reply, so the close is the last request.
  EXPECT_EQ(api_.requestLines().back(), "DELETE /sessions/T");
  EXPECT_EQ(pauses_, std::vector<std::chrono::milliseconds>{5s});

  // A failing read still closes; a selector matching nothing is an empty text.
  api_.clearRecords();
  // openTemporarySession queues the close as soon as it has an id, so the exception thrown by the
  // later read does not prevent it.
  EXPECT_EQ(call("halcyte_get_page", {{"url", "http://x/"}, {"selector", "#bad["}}), "Error: CDP: SyntaxError: bad selector");
  EXPECT_EQ(api_.requestLines().back(), "DELETE /sessions/T");
  EXPECT_EQ(api_.requests().front().method, "GET");  // the profiles first
  EXPECT_EQ(call("halcyte_get_page", {{"url", "http://x/"}}), "page text");
  EXPECT_EQ(api_.evaluated().back(), "document.querySelector('body')?.innerText");

  // The close comes after the reply, on the same thread, before the next call.
  api_.clearRecords();
  // Uses callTool so that the reply and the cleanup, which call() runs together, can be looked at
  // one after the other.
  server_->callTool("halcyte_get_page", {{"url", "http://x/"}});
  EXPECT_NE(api_.requestLines().back(), "DELETE /sessions/T");
  server_->runAfterReplyTasks();
  EXPECT_EQ(api_.requestLines().back(), "DELETE /sessions/T");

  // A window the API reused is the user's: never closed.
  api_.answer("POST /sessions", {{"id", "MINE"}, {"reused", true}});
  api_.clearRecords();
  EXPECT_EQ(call("halcyte_get_page", {{"url", "http://x/"}}), "page text");
  // With "reused" set, openTemporarySession queues no close, so no DELETE may follow even though
  // call() runs the after-reply tasks.
  for (const auto& line : api_.requestLines()) EXPECT_FALSE(line.starts_with("DELETE")) << line;

  // No session: nothing to close; the API's cause follows its error.
  const std::pair<json, std::string> refusals[] = {
      {json::object(), "Error: Failed"},
      {{{"error", "Profile does not allow automation"}}, "Error: Profile does not allow automation"},
      {{{"error", "Failed to create session"}, {"reason", "Pool not ready"}},
       "Error: Failed to create session\nPool not ready"},
  };
  // Without an id openTemporarySession throws before it queues a close. An answer with neither id
  // nor error falls back to the text "Failed".
  for (const auto& [reply, text] : refusals) {
    api_.answer("POST /sessions", reply);
    api_.clearRecords();
    EXPECT_EQ(call("halcyte_search", {{"query", "x"}}), text);
    for (const auto& line : api_.requestLines()) EXPECT_FALSE(line.starts_with("DELETE")) << line;
  }
}

// ---- VM and app tools (the commands; the loopback run executes them) ----

TEST_F(MCPToolsTest, BuildsEachVMCommandAndReadsItsAnswer) {
  // Runs one VM tool against a scripted exec answer and returns its text, leaving the posted body
  // in sentBody_ for the caller to compare.
  auto exec = [&](const std::string& tool, const json& args, const json& answer) {
    api_.answer("POST /sessions/S/exec", answer);
    api_.clearRecords();
    // Copied because args is const. A case written with {} holds null, which turns into an object
    // when the session id is assigned.
    json withSession = args;
    withSession["sessionId"] = "S";
    std::string text = call(tool, withSession);
    // The records were cleared just before, so the first request is the exec call; at() throws if
    // none was sent.
    sentBody_ = api_.requests().at(0).json();
    return text;
  };
  json ok = {{"stdout", "out"}, {"stderr", ""}, {"exitCode", 0}};
  struct Case {
    std::string tool;
    json args, answer;
    std::string command, text;
    // In seconds: vm_exec defaults to 30 and passes on a given value, the file and process tools
    // use 10, and vm_network uses 15.
    int timeout;
  };
  const std::vector<Case> cases = {
      {"vm_exec", {{"command", "true"}}, {{"stdout", ""}, {"stderr", ""}, {"exitCode", 0}}, "true", "(no output)\n--- exit code: 0 ---", 30},
      {"vm_exec", {{"command", "x"}, {"timeout", 5}}, {{"stdout", ""}, {"stderr", "bad"}, {"exitCode", 2}}, "x", "bad\n--- exit code: 2 ---", 5},
      {"vm_exec", {{"command", "x"}}, {{"stdout", "a"}, {"stderr", "b"}}, "x", "a\n--- stderr ---\nb\n--- exit code: ? ---", 30},
      {"vm_exec", {}, {{"error", "Missing command"}}, "", "Error: Missing command", 30},
      {"vm_read_file", {{"path", "/tmp/it's"}}, ok, "cat '/tmp/it'\\''s'", "out", 10},
      {"vm_read_file", {{"path", "/nope"}}, {{"stdout", ""}, {"stderr", "cat: /nope: No such file"}, {"exitCode", 1}}, "cat '/nope'", "Error: cat: /nope: No such file", 10},
      {"vm_read_file", {{"path", "/x"}}, {{"exitCode", 0}}, "cat '/x'", "(empty)", 10},
      {"vm_read_file", {{"path", "/x"}}, {{"exitCode", 1}}, "cat '/x'", "Error: read failed", 10},
      {"vm_write_file", {{"path", "/tmp/a b"}, {"content", "h\u00e9llo"}, {"mode", "600"}}, ok,
       "echo 'aMOpbGxv' | base64 -d > '/tmp/a b' && chmod '600' '/tmp/a b'", "Wrote 6 bytes to /tmp/a b", 10},
      {"vm_write_file", {{"path", "/x"}, {"mode", "9z"}}, {{"stdout", ""}, {"stderr", "chmod: invalid mode: '9z'"}, {"exitCode", 1}},
       "echo '' | base64 -d > '/x' && chmod '9z' '/x'", "Error: chmod: invalid mode: '9z'", 10},
      {"vm_write_file", {{"path", "/x"}}, {{"exitCode", 1}}, "echo '' | base64 -d > '/x' && chmod '644' '/x'", "Error: write failed", 10},
      {"vm_write_file", {{"path", "/x"}}, {{"error", "Shell connection timeout"}}, "echo '' | base64 -d > '/x' && chmod '644' '/x'", "Error: Shell connection timeout", 10},
      {"vm_processes", {}, {{"error", "Shell connection timeout"}}, "ps aux", "Error: Shell connection timeout", 10},
      {"vm_processes", {}, {{"exitCode", 0}}, "ps aux", "(no processes)", 10},
      {"vm_processes", {{"filter", "Chromium's"}}, ok, "ps aux | grep -i 'Chromium'\\''s' | grep -v grep", "out", 10},
      {"vm_network", {{"check", "ports"}}, ok, "echo '=== PORTS ===' && netstat -tlnp 2>/dev/null || ss -tlnp", "out", 15},
      {"vm_network", {{"check", "DNS"}}, {{"error", "Missing command"}}, "", "Error: Missing command", 15},
      {"vm_network", {{"check", "ports"}}, {{"exitCode", 1}}, "echo '=== PORTS ===' && netstat -tlnp 2>/dev/null || ss -tlnp", "(no output)", 15},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(exec(c.tool, c.args, c.answer), c.text) << c.tool << " " << c.args;
    // Compares the whole body, so the command text and the timeout are both fixed, and an extra
    // member would fail.
    EXPECT_EQ(sentBody_, json({{"command", c.command}, {"timeout", c.timeout}})) << c.tool << " " << c.args;
  }
  // All sections, in their order.
  exec("vm_network", json::object(), ok);
  std::string all = sentBody_["command"];
  // Each section is searched for together with its separator " ; ", which runs the next section
  // even when the one before it fails.
  auto connectivity = all.find(" ; echo '=== CONNECTIVITY ==='"), proxy = all.find(" ; echo '=== PROXY ==='"),
       ports = all.find(" ; echo '=== PORTS ==='");
  EXPECT_TRUE(all.starts_with("echo '=== DNS ===' && cat /etc/resolv.conf && nslookup ")) << all;
  // npos is the largest value of its type, so the rising order together with a found last section
  // proves that all three were found.
  EXPECT_TRUE(connectivity < proxy && proxy < ports && ports != std::string::npos) << all;

  api_.answer("GET /health", {{"status", "ok"}, {"version", "1"}});
  EXPECT_EQ(call("app_health"), "{\n  \"status\": \"ok\",\n  \"version\": \"1\"\n}");
  api_.answer("GET /app/state", {{"error", "Debug routes are disabled"}});
  // Unlike the listings, app_state prints an answer with an "error" member as it stands, so the
  // call counts as a success.
  EXPECT_EQ(call("app_state"), "{\n  \"error\": \"Debug routes are disabled\"\n}");
  EXPECT_FALSE(lastFailed());
}

}  // namespace
}  // namespace halcyte::testing
