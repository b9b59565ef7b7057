// The application's automation callbacks and session creation, on the real
// application state, profile store and VM pool (loopback machines running the
// simulated guest), with session windows whose bridges the test plays, and
// through the real automation server where the HTTP road matters.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <future>
#include <thread>
#include <tuple>

#include "Platform/core/log.h"
#include "SandboxEngine/profiles/profile_disk.h"
#include "halcyte/automation/automation_server.h"
#include "halcyte/automation/automation_test_support.h"
#include "halcyte/automation/shell_exec_channel.h"
#include "halcyte/delegate/gui_app_delegate_test_support.h"
#include "testing/fake_automation_session.h"
#include "testing/hanging_keychain.h"

namespace halcyte {
namespace {

using namespace std::chrono_literals;

// Runs the read the trace callback hands out, as the route does off the main sequence.
std::vector<nlohmann::json> traceOf(const AutomationCallbacks::TraceQuery& read) {
  return read ? read() : std::vector<nlohmann::json>{};
}
using testing::FakeAutomationSession;

std::uint16_t freePort() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

struct DelegateAutomation : testing::DelegateFixture {
  FakeAutomationSession::Factory sessions{executor};
  AutomationCallbacks callbacks;
  bool failMachines = false;

  DelegateAutomation() {
    customizeDelegate = [this](GUIAppDelegate::Environment& env) {
      env.makeSession = sessions.factory();
      env.automationTokenPath = dir / "automation-token";
    };
    // A machine that cannot be made fails the claim with its reason.
    customize = [this, inner = customize](AppState::Environment& env) {
      inner(env);
      env.poolEnvironment = [this, poolEnvironment = env.poolEnvironment] {
        auto pool = poolEnvironment();
        pool.makeMachine = [this, make = pool.makeMachine](VirtualMachineConfiguration configuration)
            -> Result<std::shared_ptr<VirtualMachine>, VirtualMachineFailure> {
          if (failMachines) return fail(VirtualMachineFailure{VirtualMachineError::startFailed, "no machine here"});
          return make(std::move(configuration));
        };
        return pool;
      };
    };
  }

  // The delegate started with the pool ready and the automation server listening.
  void startWithServer() {
    defaults.set("automation.enabled", true);
    defaults.set("automation.port", freePort());
    startReady();
    ASSERT_NE(server(), nullptr);
    ASSERT_TRUE(server()->listening());
    delegate->installAutomationCallbacks(callbacks);
  }
  AutomationServer* server() const { return delegate->automationServer(); }
  std::string proxyURL(const std::string& id) const {
    return "ws://127.0.0.1:" + std::to_string(server()->boundPort()) + "/cdp/" + id;
  }

  Profile addAutomationProfile(const std::string& name, bool persistent = false, bool encrypt = false,
                               std::optional<ProfileColor> color = std::nullopt) {
    ProfileSettings settings;
    settings.allowAutomation = true;
    settings.persistent = persistent;
    settings.encryptOnDisk = encrypt;
    return state->profileManager().createProfile(name, "", color, settings);
  }

  // The new session, or none with the cause in `refusal`.
  std::optional<AutomationSessionInfo> create(std::optional<std::string> name, std::optional<std::string> id = {},
                                              std::optional<std::string> url = {}) {
    bool done = false;
    std::optional<AutomationSessionInfo> info;
    refusal.reset();
    spawn(callbacks.onCreateSession(std::move(name), std::move(id), std::move(url), false),
          [&](std::optional<AutomationCreation> value, std::exception_ptr) {
            if (value && *value) info = value->value();
            if (value && !*value) refusal = value->error();
            done = true;
          });
    EXPECT_TRUE(pumpUntil([&] { return done; }));
    return info;
  }
  std::optional<std::string> refusal;
  bool destroy(const std::string& id) {
    std::optional<bool> result;
    spawn(callbacks.onDestroySession(id),
          [&](std::optional<bool> value, std::exception_ptr) { result = value.value_or(false); });
    EXPECT_TRUE(pumpUntil([&] { return result.has_value(); }));
    return result.value_or(false);
  }
  std::shared_ptr<FakeAutomationSession> made(const AutomationSessionInfo& info) {
    for (auto& session : sessions.made)
      if (session->id().string() == info.id) return session;
    return nullptr;
  }

  // One HTTP exchange with the server from a client thread while the test thread runs the main sequence.
  testing::ParsedResponse http(const std::string& raw) {
    auto port = server()->boundPort();
    auto reply = std::async(std::launch::async, [port, raw] {
      UniqueFd fd = testing::connectTo(port);
      testing::writeBytes(fd.get(), raw);
      return testing::readToEnd(fd.get());
    });
    EXPECT_TRUE(pumpUntil([&] { return reply.wait_for(0s) == std::future_status::ready; }));
    return testing::parseResponse(reply.get());
  }

  bool startingWindowsHidden() const {
    return std::all_of(startingWindowsMade.begin(), startingWindowsMade.end(),
                       [](const QPointer<QWidget>& window) { return !window || !window->isVisible(); });
  }

  void TearDown() override {
    // Sessions a test marked closing still hold their VMs.
    for (auto& session : sessions.made)
      if (session->warmVM() && !session->warmVM()->resourcesReleased() && session->request.pool)
        spawn(session->request.pool->retire(*session->warmVM()));
    DelegateFixture::TearDown();
  }
};

// ---- Finding the profile ----

struct LookupRow {
  std::string name;
  std::optional<std::string> profileName;
  std::optional<std::string> profileID;  // "<Home>" stands for that profile's id, "<random>" for an unknown one
  std::optional<std::string> opened;     // the profile of the new window; none: refused
  std::string line;                      // the line a refusal prints
};
struct AutomationLookup : DelegateAutomation, ::testing::WithParamInterface<LookupRow> {};

TEST_P(AutomationLookup, ProfileByIdThenNameIgnoringCase) {
  const auto& row = GetParam();
  startWithServer();
  addAutomationProfile("Work");
  auto home = addAutomationProfile("Home");
  auto older = addAutomationProfile("Twin");
  auto newer = addAutomationProfile("twin");
  state->profileManager().markUsed(older.id());  // now the most recently used of the two
  ProfileSettings off;
  state->profileManager().createProfile("Off", "", std::nullopt, off);

  std::optional<std::string> id = row.profileID;
  if (id == "<Home>") id = home.id().string();
  if (id == "<home-lower>") id = lower(home.id().string());
  if (id == "<random>") id = UUID::random().string();
  LogCapture log;
  auto info = create(row.profileName, id);
  ASSERT_EQ(info.has_value(), row.opened.has_value()) << log.text();
  if (!row.opened) {
    EXPECT_TRUE(log.contains("[Automation] " + row.line)) << log.text();
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->rfind(row.line, 0), 0u) << "the cause the route gives: " << *refusal;
    EXPECT_EQ(claimsStarted(), 0u);
    return;
  }
  ASSERT_EQ(sessions.made.size(), 1u);
  const auto& profile = sessions.made[0]->profile();
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->name, *row.opened);
  if (*row.opened == "Twin") {
    EXPECT_EQ(profile->id(), older.id());
  }
  EXPECT_EQ(info->profileName, *row.opened);
  EXPECT_EQ(info->profileID, profile->id().string());
  (void)newer;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AutomationLookup,
    ::testing::Values(LookupRow{"IdWinsOverName", "Work", "<Home>", "Home", ""},
                      LookupRow{"IdInLowerCaseParses", std::nullopt, "<home-lower>", "Home", ""},
                      LookupRow{"UnknownIdIgnoresName", "Work", "<random>", std::nullopt, "Profile not found: Work"},
                      LookupRow{"UnknownIdAlone", std::nullopt, "<random>", std::nullopt, "Profile not found: "},
                      LookupRow{"MalformedIdUsesName", "wORK", "not-a-uuid", "Work", ""},
                      LookupRow{"MostRecentlyUsedOfTwoNames", "TWIN", std::nullopt, "Twin", ""},
                      LookupRow{"NoSuchName", "Nobody", std::nullopt, std::nullopt, "Profile not found: Nobody"},
                      LookupRow{"NeitherNameNorId", std::nullopt, std::nullopt, std::nullopt,
                                "Profile not found: nil"},
                      LookupRow{"AutomationOff", "off", std::nullopt, std::nullopt,
                                "Profile 'Off' does not allow automation"}),
    [](const auto& info) { return info.param.name; });

TEST_F(DelegateAutomation, PoolNotReady) {
  makeReady();  // profiles, but no base image: no pool
  makeDelegate();
  delegate->applicationDidFinishLaunching();
  delegate->installAutomationCallbacks(callbacks);
  addAutomationProfile("Work");
  LogCapture log;
  EXPECT_FALSE(create("Work"));
  EXPECT_TRUE(log.contains("[Automation] Pool not ready\n")) << log.text();
  EXPECT_EQ(refusal, "Pool not ready");
}

// ---- A new window ----

// POST, GET and DELETE through the server: the answer, the configuration the
// VM gets, what automation windows never get, and the clean-up.
TEST_F(DelegateAutomation, NewWindowThroughTheServer) {
  startWithServer();
  ProfileSettings settings;
  settings.allowAutomation = true;
  settings.virusTotalEnabled = true;
  settings.virusTotalAPIKey = "vt-secret";
  settings.blockThreats = true;
  settings.blockUnscannable = true;
  auto work = state->profileManager().createProfile("Work", "", ProfileColor::teal, settings);
  ProfileSettings off;
  state->profileManager().createProfile("Hidden", "", std::nullopt, off);

  auto created = http(testing::withBody("POST", "/sessions", R"({"profile":"work","url":"https://example.org/a"})"));
  ASSERT_EQ(created.status, 201) << created.body;
  auto body = created.json();
  ASSERT_EQ(sessions.made.size(), 1u);
  auto session = sessions.made[0];
  std::string id = session->id().string();
  EXPECT_EQ(body["id"], id);
  EXPECT_EQ(body["profileName"], "Work");
  EXPECT_EQ(body["profileId"], work.id().string());
  EXPECT_EQ(body["webSocketDebuggerUrl"], proxyURL(id));  // the guest's DevTools pool is not ready yet
  EXPECT_FALSE(body.contains("reused"));

  const auto& request = session->request;
  EXPECT_TRUE(request.config.enableAutomation);
  EXPECT_EQ(request.config.homePage, "https://example.org/a");
  EXPECT_FALSE(request.virusTotalAPIKey);
  EXPECT_FALSE(request.blockThreats);
  EXPECT_FALSE(request.blockUnscannable);
  EXPECT_EQ(state->sessionCount(), 1);
  EXPECT_EQ(startingWindows, 1);  // the VM booted for this request
  EXPECT_TRUE(startingWindowsHidden());
  EXPECT_EQ(sessions.log->front(), "show " + id);

  auto listed = http(testing::get("/sessions")).json();
  ASSERT_EQ(listed["sessions"].size(), 1u);
  EXPECT_EQ(listed["sessions"][0]["id"], id);
  // Only profiles that allow automation, the built-in private one among them.
  std::map<std::string, nlohmann::json> profiles;
  auto listedProfiles = http(testing::get("/profiles")).json();
  for (const auto& profile : listedProfiles["profiles"]) profiles[profile["name"].get<std::string>()] = profile;
  EXPECT_EQ(profiles.count("Hidden"), 0u);
  EXPECT_EQ(profiles["Work"], nlohmann::json::parse(R"({"color":"teal","id":")" + work.id().string() +
                                                    R"(","isPersistent":false,"name":"Work"})"));

  EXPECT_EQ(http(testing::withBody("DELETE", "/sessions/" + lower(id), "")).status, 404);
  auto closed = http(testing::withBody("DELETE", "/sessions/" + id, ""));
  EXPECT_EQ(closed.status, 200) << closed.body;
  EXPECT_TRUE(delegate->sessions().empty());
  ASSERT_EQ(delegate->retiredSessions().size(), 1u);
  EXPECT_EQ(delegate->retiredSessions()[0].get(), session.get());
  EXPECT_EQ(state->sessionCount(), 0);
  EXPECT_TRUE(session->warmVM()->resourcesReleased() || pumpUntil([&] { return session->warmVM()->resourcesReleased(); }));
  EXPECT_EQ(http(testing::withBody("DELETE", "/sessions/" + id, "")).status, 404);
}

// The answer's DevTools URL: the guest browser's own endpoint behind the
// proxy when the pool is ready and the guest answers, else the bare proxy URL.
struct EndpointRow {
  std::string name;
  bool ready;
  std::optional<std::string> answer;  // none: no pooled stream
  std::string suffix;
  bool noConnectionLine = false;
};
struct AutomationEndpoint : DelegateAutomation, ::testing::WithParamInterface<EndpointRow> {};

TEST_P(AutomationEndpoint, PointsAtTheBrowserWhenTheGuestSaysWhere) {
  const auto& row = GetParam();
  startWithServer();
  addAutomationProfile("Work");
  std::vector<UniqueFd> guestEnds;
  sessions.prepare = [&](FakeAutomationSession& session) {
    session.cdp->ready = row.ready;
    if (!row.answer) return;
    guestEnds.push_back(session.cdp->offer());
    ASSERT_TRUE(testing::writeBytes(guestEnds.back().get(), *row.answer));
  };
  LogCapture log;
  auto info = create("Work");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->cdpURL, proxyURL(info->id) + row.suffix);
  EXPECT_EQ(log.contains("[Automation] No vsock connection for /json/version"), row.noConnectionLine);
  // The lookup's stream is used up (closed), the others stay pooled.
  if (row.answer) {
    EXPECT_EQ(sessions.made[0]->cdp->pool.size(), row.ready ? 0u : 1u);
  }
  EXPECT_TRUE(startingWindowsHidden());
}

const std::string kVersionAnswer =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n"
    R"({"Browser":"Chromium","webSocketDebuggerUrl":"ws://127.0.0.1:9222/devtools/browser/0b5f"})";

INSTANTIATE_TEST_SUITE_P(
    Cases, AutomationEndpoint,
    ::testing::Values(EndpointRow{"Ready", true, kVersionAnswer, "/devtools/browser/0b5f"},
                      EndpointRow{"NotReady", false, kVersionAnswer, ""},
                      EndpointRow{"ReadyButPoolEmpty", true, std::nullopt, "", true},
                      EndpointRow{"GarbageAnswer", true, std::string("HTTP/1.1 200 OK\r\n\r\n<html>"), ""}),
    [](const auto& info) { return info.param.name; });

// A persistent profile's open window is handed back, navigated and marked
// reused; no VM is claimed. A closing window does not count.
TEST_F(DelegateAutomation, PersistentWindowIsReused) {
  startWithServer();
  addAutomationProfile("Keep", true);
  auto first = create("Keep");
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->reused);
  auto claims = claimsStarted();

  auto again = create("keep", std::nullopt, "https://example.org/next");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, first->id);
  EXPECT_TRUE(again->reused);
  EXPECT_TRUE(again->toDict()["reused"].get<bool>());
  EXPECT_EQ(again->cdpURL, proxyURL(first->id));
  EXPECT_EQ(claimsStarted(), claims);
  auto window = made(*first);
  EXPECT_EQ(window->navigations, std::vector<std::string>{"https://example.org/next"});

  EXPECT_TRUE(create("Keep", std::nullopt, "not a url"));  // reused, not navigated
  EXPECT_EQ(window->navigations.size(), 1u);

  window->markClosing();
  auto fresh = create("Keep");
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->id, first->id);
  EXPECT_FALSE(fresh->reused);
  EXPECT_EQ(claimsStarted(), claims + 1);
}

// A persistent profile opens with its disk or not at all; an encrypted disk
// needs its key.
struct DiskRow {
  std::string name;
  bool encrypt;
  bool diskExists;
  bool imageFolderIsAFile;  // the disk cannot be created there
  bool keychainUnavailable;
  std::string line;  // empty: the window opens
};
struct AutomationDisk : DelegateAutomation, ::testing::WithParamInterface<DiskRow> {};

TEST_P(AutomationDisk, FailsWithoutItsDiskOrKey) {
  const auto& row = GetParam();
  startWithServer();
  auto vault = addAutomationProfile("Vault", true, row.encrypt);
  auto image = state->profileManager().profileDiskURL(vault.id());
  if (row.imageFolderIsAFile) {
    std::filesystem::create_directories(image.parent_path().parent_path());
    (void)writeFileAtomically(image.parent_path(), "in the way");
  }
  if (row.diskExists) {
    std::filesystem::create_directories(image.parent_path());
    (void)writeFileAtomically(image, "");
  }
  keychain.unavailable = row.keychainUnavailable;
  LogCapture log;
  auto info = create("Vault");
  if (!row.line.empty()) {
    EXPECT_FALSE(info);
    EXPECT_TRUE(log.contains("[Automation] " + row.line)) << log.text();
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->rfind(row.line, 0), 0u) << *refusal;
    EXPECT_EQ(claimsStarted(), 0u);
    return;
  }
  ASSERT_TRUE(info) << log.text();
  EXPECT_TRUE(ProfileDisk::diskExists(image));
  if (row.encrypt) {
    auto key = keychain.read(ProfileDisk::keyService, vault.id().string());
    ASSERT_TRUE(key && *key);
    EXPECT_EQ((*key)->size(), 64u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AutomationDisk,
    ::testing::Values(DiskRow{"NewDisk", false, false, false, false, ""},
                      DiskRow{"NewEncryptedDisk", true, false, false, false, ""},
                      DiskRow{"DiskCannotBeCreated", false, false, true, false, "Failed to create persistent disk: "},
                      DiskRow{"NoKeychainForANewDisk", false, false, false, true, "Failed to create persistent disk: "},
                      DiskRow{"EncryptedDiskWithoutItsKey", true, true, false, true,
                              "Failed to get the disk key of profile 'Vault': "}),
    [](const auto& info) { return info.param.name; });

// A profile deleted while the keyring holds its secrets' answer is refused
// through the server as one that does not exist, once the answer comes: no
// folder or disk of it is made again, and no VM is claimed.
struct AutomationHangingKeyring : DelegateAutomation {
  testing::HangingKeychain hanging;  // outlives the delegate
};

TEST_F(AutomationHangingKeyring, AProfileDeletedWhileItsSecretsAreReadIsNotFound) {
  delegateKeychain = &hanging;
  startWithServer();
  auto work = addAutomationProfile("Work", true);
  const auto imageDir = state->profileManager().profileImageDir(work.id());
  const auto image = state->profileManager().profileDiskURL(work.id());
  hanging.hang();
  LogCapture log;
  auto port = server()->boundPort();
  auto reply = std::async(std::launch::async, [port] {
    UniqueFd fd = testing::connectTo(port);
    testing::writeBytes(fd.get(), testing::withBody("POST", "/sessions", R"({"profile":"work"})"));
    return testing::readToEnd(fd.get());
  });
  ASSERT_TRUE(testing::waitUntil([&] {
    executor.runPending();
    return hanging.calls() > 0;
  })) << "the creation's gathering is inside the keyring";
  state->profileManager().deleteProfile(work.id());
  ASSERT_FALSE(std::filesystem::exists(imageDir.parent_path()));

  hanging.release();
  ASSERT_TRUE(pumpUntil([&] { return reply.wait_for(0s) == std::future_status::ready; }));
  auto answer = testing::parseResponse(reply.get());
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.json(), nlohmann::json({{"error", "Failed to create session"}, {"reason", "Profile not found: work"}}));
  EXPECT_TRUE(log.contains("[Automation] Profile not found: work\n")) << log.text();
  awaitKeychainWorker();
  executor.runPending();
  EXPECT_FALSE(std::filesystem::exists(image));
  EXPECT_FALSE(std::filesystem::exists(imageDir.parent_path()));
  EXPECT_EQ(claimsStarted(), 0u);
  EXPECT_TRUE(sessions.made.empty());
}

// A creation held by the keyring keeps the application when the user closes
// the last window, as a window on its way does; once it has answered without
// a window, the close's quit follows. A quit the user asks for goes ahead,
// and the waiting client is told why it got no session.
struct AutomationLastWindow : AutomationHangingKeyring {
  AutomationLastWindow() {
    delegateKeychain = &hanging;
    customizeDelegate = [inner = customizeDelegate](GUIAppDelegate::Environment& env) {
      inner(env);
      env.quitWhenLastWindowCloses = true;
    };
  }
  // POST /sessions from a client thread, held inside the keyring.
  std::future<testing::ParsedResponse> postHeld(const std::string& body) {
    hanging.hang();
    auto port = server()->boundPort();
    auto reply = std::async(std::launch::async, [port, body] {
      UniqueFd fd = testing::connectTo(port);
      testing::writeBytes(fd.get(), testing::withBody("POST", "/sessions", body));
      return testing::parseResponse(testing::readToEnd(fd.get()));
    });
    EXPECT_TRUE(testing::waitUntil([&] {
      executor.runPending();
      return hanging.calls() > 0;
    })) << "the creation's gathering is inside the keyring";
    return reply;
  }
  testing::ParsedResponse released(std::future<testing::ParsedResponse>& reply) {
    hanging.release();
    EXPECT_TRUE(pumpUntil([&] { return reply.wait_for(0s) == std::future_status::ready; }));
    return reply.get();
  }
  void settle() {
    for (int i = 0; i < 50; ++i) executor.advance(10ms);
  }
};

struct LastWindowRow {
  const char* name;
  bool profileDeletedMeanwhile;  // the creation then answers without a window
};
void PrintTo(const LastWindowRow& row, std::ostream* out) { *out << row.name; }
struct AutomationClosesLastWindow : AutomationLastWindow, ::testing::WithParamInterface<LastWindowRow> {};

TEST_P(AutomationClosesLastWindow, TheCreationKeepsTheApplicationUntilItHasAnswered) {
  const auto& row = GetParam();
  startWithServer();
  auto work = addAutomationProfile("Work", /*persistent=*/true);
  delegate->openNewBrowser(std::optional<std::string>());
  ASSERT_TRUE(waitForSessions(1));
  auto last = sessions.made[0];
  last->window()->show();
  auto reply = postHeld(R"({"profile":"Work"})");

  last->window()->close();  // the user closes the last window
  last->markClosing();
  last->onClosed(*last);
  settle();
  EXPECT_FALSE(delegate->isTerminating()) << "the session on its way keeps the application";

  if (row.profileDeletedMeanwhile) state->profileManager().deleteProfile(work.id());
  auto answer = released(reply);
  awaitKeychainWorker();
  if (row.profileDeletedMeanwhile) {
    EXPECT_EQ(answer.status, 500) << answer.body;
    EXPECT_TRUE(pumpUntil([&] { return terminations == 1; })) << "no window came: the close's quit follows";
    return;
  }
  EXPECT_EQ(answer.status, 201) << answer.body;
  settle();
  EXPECT_FALSE(delegate->isTerminating());
  EXPECT_EQ(delegate->sessions().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Rows, AutomationClosesLastWindow,
                         ::testing::Values(LastWindowRow{"windowComes", false}, LastWindowRow{"noWindowComes", true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct AutomationQuitRow {
  const char* name;
  GUIAppDelegate::QuitSource source;  // Quit, or SIGTERM
  bool inTheKeyring;                  // else the quit comes while the VM is claimed
};
void PrintTo(const AutomationQuitRow& row, std::ostream* out) { *out << row.name; }
struct AutomationQuit : AutomationLastWindow, ::testing::WithParamInterface<AutomationQuitRow> {};

TEST_P(AutomationQuit, GoesAheadAndTheClientIsToldWhy) {
  const auto& row = GetParam();
  startWithServer();
  addAutomationProfile("Work", /*persistent=*/row.inTheKeyring);
  std::future<testing::ParsedResponse> reply;
  if (row.inTheKeyring) {
    reply = postHeld(R"({"profile":"Work"})");
  } else {
    auto port = server()->boundPort();
    reply = std::async(std::launch::async, [port] {
      UniqueFd fd = testing::connectTo(port);
      testing::writeBytes(fd.get(), testing::withBody("POST", "/sessions", R"({"profile":"Work"})"));
      return testing::parseResponse(testing::readToEnd(fd.get()));
    });
    ASSERT_TRUE(testing::waitUntil([&] {
      executor.runPending();
      return claimsStarted() > 0 && std::any_of(startingWindowsMade.begin(), startingWindowsMade.end(),
                                                [](const QPointer<QWidget>& w) { return w && w->isVisible(); });
    })) << "the creation's VM boots";
  }
  LogCapture log;
  delegate->requestQuit(row.source);
  ASSERT_TRUE(pumpUntil([&] { return terminations == 1; })) << "the creation does not hold the quit";
  auto answer = released(reply);
  awaitKeychainWorker();
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.json(), nlohmann::json({{"error", "Failed to create session"},
                                           {"reason", "Failed to claim VM: Halcyte is quitting"}}));
  EXPECT_TRUE(log.contains("[Automation] Failed to claim VM: Halcyte is quitting\n")) << log.text();
  EXPECT_TRUE(sessions.made.empty());
  EXPECT_TRUE(startingWindowsHidden());
}

INSTANTIATE_TEST_SUITE_P(Rows, AutomationQuit,
                         ::testing::Values(AutomationQuitRow{"quitInTheKeyring", GUIAppDelegate::QuitSource::user, true},
                                           AutomationQuitRow{"sigtermInTheKeyring", GUIAppDelegate::QuitSource::system, true},
                                           AutomationQuitRow{"quitWhileTheVMBoots", GUIAppDelegate::QuitSource::user, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DelegateAutomation, FailedClaimSaysWhyAndHidesTheStartingWindow) {
  startWithServer();
  addAutomationProfile("Work");
  failMachines = true;
  LogCapture log;
  EXPECT_FALSE(create("Work"));
  EXPECT_TRUE(log.contains("[Automation] Failed to claim VM: ")) << log.text();
  EXPECT_FALSE(log.contains("[Automation] Failed to claim VM: no VM")) << "the pool's reason is named";
  EXPECT_TRUE(startingWindowsHidden());
  EXPECT_TRUE(delegate->sessions().empty());
}

// A session the client cannot be told of (the server went while the VM
// booted) is not left open behind its back.
TEST_F(DelegateAutomation, ServerStoppedMeanwhileClosesTheWindowAgain) {
  startWithServer();
  addAutomationProfile("Work");
  bool done = false;
  std::optional<AutomationSessionInfo> info;
  LogCapture log;
  spawn(callbacks.onCreateSession("Work", std::nullopt, std::nullopt, false),
        [&](std::optional<AutomationCreation> value, std::exception_ptr) {
          if (value && *value) info = value->value();
          done = true;
        });
  defaults.set("automation.enabled", false);  // the server goes while the VM boots
  ASSERT_TRUE(pumpUntil([&] { return done; }));
  EXPECT_FALSE(info);
  EXPECT_TRUE(log.contains("[Automation] Session created but no automation server")) << log.text();
  EXPECT_TRUE(delegate->sessions().empty());
  ASSERT_EQ(sessions.made.size(), 1u);
  const std::string id = sessions.made[0]->id().string();
  EXPECT_EQ(*sessions.log, (std::vector<std::string>{"show " + id, "teardown " + id, "torn down " + id}));
  EXPECT_TRUE(sessions.made[0]->warmVM()->resourcesReleased()) << "the VM is back with the pool";
  EXPECT_TRUE(startingWindowsHidden());
}

// ---- The callbacks on open sessions ----

struct AutomationCallbacksOnSessions : DelegateAutomation {
  std::shared_ptr<FakeAutomationSession> a, noCDP, closing;
  Profile work{"Work", "", std::nullopt, {}};

  void SetUp() override {
    DelegateAutomation::SetUp();
    startWithServer();
    work = addAutomationProfile("Work", false, false, ProfileColor::blue);
    ProfileSettings off;
    state->profileManager().createProfile("Off", "", std::nullopt, off);
    sessions.bridges.traceOnDisk = true;
    ASSERT_TRUE(create("Work"));
    sessions.bridges.traceOnDisk = false;
    sessions.bridges.cdp = false;
    ASSERT_TRUE(create("Work"));
    sessions.bridges.cdp = true;
    ASSERT_TRUE(create("Work"));
    a = sessions.made[0];
    noCDP = sessions.made[1];
    closing = sessions.made[2];
    closing->markClosing();
  }
};

TEST_F(AutomationCallbacksOnSessions, ListingsAndAppState) {
  auto listed = callbacks.onListSessions();
  ASSERT_EQ(listed.size(), 1u);  // no DevTools bridge, or closing: not listed
  EXPECT_EQ(listed[0].id, a->id().string());
  EXPECT_EQ(listed[0].cdpURL, proxyURL(a->id().string()));

  auto profiles = callbacks.onListProfiles();
  auto all = state->profileManager().allProfiles();
  EXPECT_EQ(profiles.size(), all.size() - 1);  // "Off" is left out
  for (const auto& profile : profiles) {
    EXPECT_NE(profile.name, "Off");
    if (profile.name == "Work") {
      EXPECT_EQ(profile.color, "blue");
    }
  }

  auto appState = callbacks.onGetAppState();
  EXPECT_EQ(appState["phase"], "ready");
  EXPECT_EQ(appState["poolReady"], true);
  EXPECT_EQ(appState["sessionCount"], 3);
  EXPECT_EQ(appState["baseImageExists"], true);
  EXPECT_EQ(appState["debugEnabled"], true);
  ASSERT_EQ(appState["sessions"].size(), 2u);
  EXPECT_EQ(appState["sessions"][1], nlohmann::json::parse(R"({"hasCDP":false,"hasShell":true,"id":")" +
                                                           noCDP->id().string() + R"(","profile":"Work"})"));
  EXPECT_EQ(appState["profiles"].size(), all.size());  // automation off included
}

// Which callbacks find a session by a lower-case id or while it closes.
TEST_F(AutomationCallbacksOnSessions, LookupRules) {
  struct Row {
    std::string name;
    std::function<bool(const std::string& id)> finds;
    bool ignoresCase;
  };
  std::vector<UniqueFd> guestEnds;
  for (auto& session : {a, closing}) {
    for (int i = 0; i < 4; ++i) guestEnds.push_back(session->cdp->offer());
    for (int i = 0; i < 4; ++i) guestEnds.push_back(*session->ownDevice.connectFromGuest(ShellBridge::kPort));
  }
  executor.runPending();
  auto sessionOf = [&](const std::string& id) { return id == a->id().string() || lower(id) == lower(a->id().string()) ? a : closing; };
  std::vector<Row> rows = {
      {"cdp", [&](const std::string& id) { return callbacks.onGetCDPConnection(id).has_value(); }, false},
      {"shell", [&](const std::string& id) { return callbacks.onGetShellConnection(id).has_value(); }, false},
      {"clearTrace", [&](const std::string& id) { return callbacks.onClearTrace(id); }, false},
      {"trace",
       [&](const std::string& id) {
         sessionOf(id)->trace->store().insert(TraceEvent("e", 1, "GET", "https://example.org/"));
         return !traceOf(callbacks.onGetTrace(id, {})).empty();
       },
       false},
      {"window", [&](const std::string& id) { return callbacks.onWindowCommand(id, "zoom", 0, 0); }, true},
      {"scroll", [&](const std::string& id) { return callbacks.onScrollInject(id, 0, 1); }, true},
      {"serial", [&](const std::string& id) { return callbacks.onSerialExec(id, "echo hi"); }, true},
  };
  for (const auto& row : rows) {
    EXPECT_TRUE(row.finds(a->id().string())) << row.name;
    EXPECT_EQ(row.finds(lower(a->id().string())), row.ignoresCase) << row.name;
    EXPECT_TRUE(row.finds(closing->id().string())) << row.name << " misses a closing session";
    EXPECT_FALSE(row.finds(UUID::random().string())) << row.name;
    EXPECT_FALSE(row.finds("")) << row.name;
    EXPECT_FALSE(row.finds("../" + a->id().string())) << row.name;
  }
  // Destroy looks the same way, and closes the closing one too.
  EXPECT_FALSE(destroy(lower(a->id().string())));
  EXPECT_TRUE(destroy(closing->id().string()));
}

// The trace route over the session's real store (a file, read through a
// connection of the route's own), and its clearing.
TEST_F(AutomationCallbacksOnSessions, TraceAndClear) {
  auto& store = a->trace->store();
  ASSERT_FALSE(store.databaseURL().empty());
  TraceEvent get("g", 1000, "GET", "https://example.org/page");
  get.statusCode = 200;
  get.responseBody = std::string(25000, 'b');
  TraceEvent post("p", 1004, "POST", "https://example.org/form");
  post.statusCode = 404;
  store.insert(get);
  store.insert(post);
  std::string id = a->id().string();
  auto all = traceOf(callbacks.onGetTrace(id, {}));
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["responseBody"].get<std::string>().size(), 10000u);
  EXPECT_FALSE(all[1].contains("responseBody"));
  EXPECT_EQ(traceOf(callbacks.onGetTrace(id, {{"method", "post"}})).size(), 1u);
  EXPECT_EQ(traceOf(callbacks.onGetTrace(id, {{"status", "4xx"}, {"timeFrom", "3"}})).size(), 1u);
  EXPECT_EQ(traceOf(callbacks.onGetTrace(id, {{"status", "404"}})).size(), 2u);  // an exact code filters nothing
  EXPECT_TRUE(traceOf(callbacks.onGetTrace(noCDP->id().string(), {})).empty());   // its own, empty trace

  EXPECT_TRUE(callbacks.onClearTrace(id));
  EXPECT_TRUE(traceOf(callbacks.onGetTrace(id, {})).empty());
}

// Window actions on the session's window; full screen comes 0.4 s after the
// window was raised and only when it is not full screen already.
TEST_F(AutomationCallbacksOnSessions, WindowActions) {
  std::string id = lower(a->id().string());
  QMainWindow* window = a->window();
  ASSERT_TRUE(callbacks.onWindowCommand(id, "fullscreen", 0, 0));
  EXPECT_TRUE(window->isVisible());
  executor.advance(399ms);
  EXPECT_FALSE(window->isFullScreen());
  executor.advance(1ms);
  EXPECT_TRUE(window->isFullScreen());
  ASSERT_TRUE(callbacks.onWindowCommand(id, "fullscreen", 0, 0));
  executor.advance(400ms);
  EXPECT_TRUE(window->isFullScreen());  // not toggled back
  ASSERT_TRUE(callbacks.onWindowCommand(id, "exit-fullscreen", 0, 0));
  EXPECT_FALSE(window->isFullScreen());
  ASSERT_TRUE(callbacks.onWindowCommand(id, "exit-fullscreen", 0, 0));  // not full screen: nothing

  ASSERT_TRUE(callbacks.onWindowCommand(id, "zoom", 0, 0));
  EXPECT_TRUE(window->isMaximized());
  ASSERT_TRUE(callbacks.onWindowCommand(id, "zoom", 0, 0));
  EXPECT_FALSE(window->isMaximized());

  window->setGeometry(100, 200, 800, 600);
  QRect before = window->frameGeometry();
  EXPECT_FALSE(callbacks.onWindowCommand(id, "resize", 100, 400));
  EXPECT_FALSE(callbacks.onWindowCommand(id, "resize", 400, 100));
  EXPECT_EQ(window->frameGeometry(), before);
  ASSERT_TRUE(callbacks.onWindowCommand(id, "resize", 101, 101));
  QRect after = window->frameGeometry();
  EXPECT_EQ(after.size(), QSize(101, 101));
  EXPECT_EQ(after.left(), before.left());
  EXPECT_EQ(after.bottom(), before.bottom());  // the top edge moved
  EXPECT_TRUE(callbacks.onWindowCommand(id, "resize", std::int64_t(1) << 40, 300));  // clamped, no overflow

  EXPECT_FALSE(callbacks.onWindowCommand(id, "Fullscreen", 0, 0));
  EXPECT_FALSE(callbacks.onWindowCommand(id, "minimize", 0, 0));

  // A window closed before the delayed step stays closed.
  ASSERT_TRUE(callbacks.onWindowCommand(id, "exit-fullscreen", 0, 0));
  ASSERT_TRUE(callbacks.onWindowCommand(id, "fullscreen", 0, 0));
  EXPECT_TRUE(destroy(a->id().string()));
  executor.advance(400ms);
  EXPECT_FALSE(window->isVisible());
  EXPECT_FALSE(window->isFullScreen());
}

TEST_F(AutomationCallbacksOnSessions, ScrollAndSerial) {
  std::string id = a->id().string();
  ASSERT_TRUE(callbacks.onScrollInject(id, 1.5, -3));
  a->scroll->point = std::pair<double, double>{10, 20};
  ASSERT_TRUE(callbacks.onScrollInject(id, 0, 2));
  ASSERT_EQ(a->scroll->scrolls.size(), 2u);
  const auto& first = a->scroll->scrolls[0];
  EXPECT_EQ(std::tie(first.dx, first.dy, first.x, first.y), std::make_tuple(1.5, -3.0, 400.0, 300.0));
  EXPECT_FALSE(first.shift || first.ctrl || first.alt);
  EXPECT_EQ(std::make_pair(a->scroll->scrolls[1].x, a->scroll->scrolls[1].y), std::make_pair(10.0, 20.0));
  a->scroll->ready = false;
  EXPECT_FALSE(callbacks.onScrollInject(id, 0, 1));
  a->scroll.reset();
  EXPECT_FALSE(callbacks.onScrollInject(id, 0, 1));

  // The serial console of a running VM takes the line; a stopped VM's does not.
  LogCapture log;
  EXPECT_TRUE(callbacks.onSerialExec(id, "echo from-api"));
  EXPECT_EQ(a->serialLines, std::vector<std::string>{"echo from-api"});
  EXPECT_TRUE(destroy(id));
  EXPECT_FALSE(callbacks.onSerialExec(id, "echo late"));  // the session is gone
  EXPECT_FALSE(a->serialWrite("echo late"));
  EXPECT_TRUE(log.contains("[BrowserSession] serialWrite skipped \u2014 VM not running")) << log.text();
}

// A proxy record owns its stream, and its client activity wakes a VM the idle
// monitor paused; so does every lookup.
TEST_F(AutomationCallbacksOnSessions, ProxyRecordsWakeAPausedVMAndOwnTheirStream) {
  std::string id = a->id().string();
  auto& machine = *a->idleMachine;
  auto pauseIdle = [&] {
    executor.advance(190s);
    return machine.state() == VirtualMachineState::paused;
  };
  ASSERT_TRUE(pauseIdle());
  EXPECT_FALSE(callbacks.onGetShellConnection(id));  // nothing pooled, but the VM is resumed first
  EXPECT_EQ(machine.state(), VirtualMachineState::running);

  auto guest = a->cdp->offer();
  auto record = callbacks.onGetCDPConnection(id);
  ASSERT_TRUE(record);
  ASSERT_TRUE(pauseIdle());
  std::thread([&] { record->onClientActivity(); }).join();  // the proxy's pump thread
  EXPECT_EQ(machine.state(), VirtualMachineState::paused);  // only posted so far
  executor.runPending();
  EXPECT_EQ(machine.state(), VirtualMachineState::running);

  // The session goes while the record is held: the stream stays usable and
  // closes with the record; activity then reaches no monitor.
  EXPECT_TRUE(destroy(id));
  EXPECT_TRUE(testing::writeBytes(record->fd, "ping"));
  EXPECT_EQ(testing::readExactly(guest.get(), 4), "ping");
  auto activity = record->onClientActivity;
  record.reset();
  EXPECT_EQ(testing::readToEnd(guest.get(), 2000ms), "");  // closed
  activity();
  executor.runPending();
  EXPECT_EQ(machine.state(), VirtualMachineState::running);
}

// Every callback answers its empty value once the delegate is gone.
TEST_F(AutomationCallbacksOnSessions, DelegateGone) {
  std::string id = a->id().string();
  auto installed = callbacks;
  bool done = false;
  spawn(delegate->closeAllSessions(), [&](std::exception_ptr) { done = true; });
  ASSERT_TRUE(pumpUntil([&] { return done; }));
  a.reset();
  noCDP.reset();
  closing.reset();
  delegate.reset();
  EXPECT_TRUE(installed.onListSessions().empty());
  EXPECT_TRUE(installed.onListProfiles().empty());
  EXPECT_EQ(installed.onGetAppState(), nlohmann::json::object());
  EXPECT_FALSE(installed.onGetCDPConnection(id));
  EXPECT_FALSE(installed.onGetShellConnection(id));
  EXPECT_TRUE(traceOf(installed.onGetTrace(id, {})).empty());
  EXPECT_FALSE(installed.onClearTrace(id));
  EXPECT_FALSE(installed.onWindowCommand(id, "zoom", 0, 0));
  EXPECT_FALSE(installed.onScrollInject(id, 0, 1));
  EXPECT_FALSE(installed.onSerialExec(id, "x"));
  std::optional<AutomationCreation> created;
  spawn(installed.onCreateSession("Work", std::nullopt, std::nullopt, false),
        [&](std::optional<AutomationCreation> value, std::exception_ptr) { created = value; });
  executor.runPending();
  ASSERT_TRUE(created);
  EXPECT_FALSE(*created);
  std::optional<bool> destroyed;
  spawn(installed.onDestroySession(id), [&](std::optional<bool> value, std::exception_ptr) { destroyed = value; });
  executor.runPending();
  EXPECT_EQ(destroyed, false);
}

// ---- One run on the loopback machine ----

// POST /sessions claims a VM from the pool, GET lists it, a command reaches
// the simulated guest's shell agent through the session's shell bridge on the
// VM's socket device, and DELETE gives back the process, the sockets, the MAC
// address and the disk clone.
TEST_F(DelegateAutomation, LoopbackRun) {
  guestArguments = {"--alias",
                    "/usr/local/bin/on-boot.sh=echo HALCYTE_NET_OK;sim-shell-agent 5800;sim-agent 5000"};
  sessions.bridges.onVMSocketDevice = true;
  startWithServer();
  addAutomationProfile("Work");

  auto created = http(testing::withBody("POST", "/sessions", R"({"profile":"Work"})"));
  ASSERT_EQ(created.status, 201) << created.body;
  std::string id = created.json()["id"].get<std::string>();
  ASSERT_EQ(machineConfigurations.size(), 1u);
  auto clone = machineConfigurations[0].blockDevices.at(0).path;
  auto mac = machineConfigurations[0].networkDevices.at(0).macAddress;
  ASSERT_TRUE(mac);
  EXPECT_TRUE(std::filesystem::exists(clone));
  auto listed = http(testing::get("/sessions")).json()["sessions"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], id);

  // The agent's connections arrive in the shell bridge's pool.
  auto session = sessions.made.at(0);
  ASSERT_TRUE(pumpUntil([&] { return session->shell->poolSize() > 0; }));
  auto stream = callbacks.onGetShellConnection(id);
  ASSERT_TRUE(stream);
  auto result = executeShellCommand(stream->fd, "printf 'hi \"there\"\\n'; pwd; echo oops >&2; exit 3", 5,
                                    automation::deadlineAfter(15s));
  stream.reset();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->exitCode, 3);
  EXPECT_EQ(result->standardError, "oops\n");
  auto newline = result->standardOutput.find('\n');
  ASSERT_NE(newline, std::string::npos) << result->standardOutput;
  EXPECT_EQ(result->standardOutput.substr(0, newline), "hi \"there\"");
  EXPECT_NE(result->standardOutput.find("/sim-shell-"), std::string::npos) << "runs in a private directory";

  auto closed = http(testing::withBody("DELETE", "/sessions/" + id, ""));
  EXPECT_EQ(closed.status, 200);
  EXPECT_TRUE(http(testing::get("/sessions")).json()["sessions"].empty());
  ASSERT_TRUE(pumpUntil([&] { return session->warmVM()->resourcesReleased(); }));
  EXPECT_FALSE(std::filesystem::exists(clone));
  EXPECT_TRUE(macPool.claimSpecific(*mac)) << "the MAC address was not given back";
  ASSERT_TRUE(pumpUntil([&] {
    return std::all_of(machines.begin(), machines.end(), [](const std::weak_ptr<VirtualMachine>& weak) {
      auto machine = weak.lock();
      return !machine || machine->state() == VirtualMachineState::stopped;
    });
  }));
  // No socket directory of the machine and no command directory is left.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    auto name = entry.path().filename().string();
    EXPECT_FALSE(name.starts_with("vm-") || name.starts_with("sim-shell-")) << name;
  }
}

}  // namespace
}  // namespace halcyte
