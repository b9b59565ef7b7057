// The sound server's defaults are changed off the loop, recorded before each
// change, and put back: when the window closes, or at the next start after a
// run that was killed.

#include "halcyte/delegate/media_devices.h"

#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QTimer>
#include <csignal>
#include <fstream>
#include <future>

#include "Platform/core/log.h"
#include "Platform/core/paths.h"
#include "Platform/core/subprocess.h"
#include "testing/built_paths.h"
#include "testing/event_loop_heartbeat.h"
#include "testing/fake_media_devices.h"
#include "testing/stand_in_tools.h"
#include "testing/test_support.h"

namespace halcyte {
namespace {

using namespace std::chrono_literals;
using Direction = MediaDevices::Direction;
namespace fs = std::filesystem;

// Runs until everything asked of `devices` before now has been done.
bool drain(MediaDevices& devices, std::chrono::seconds limit = 10s) {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  devices.post([done] { done->set_value(); });
  return finished.wait_for(limit) == std::future_status::ready;
}

std::shared_ptr<testing::FakeMediaDevices> fakeDevices(std::optional<fs::path> journal) {
  auto devices = std::make_shared<testing::FakeMediaDevices>(std::move(journal));
  devices->devices[Direction::input] = {"builtin-mic", "headset-mic", "usb-mic", "other-mic"};
  devices->devices[Direction::output] = {"speakers", "headset"};
  devices->defaults = {{Direction::input, "builtin-mic"}, {Direction::output, "speakers"}};
  return devices;
}

// A change is in the journal from before it is made until it is put back:
// a window that closes normally leaves nothing for the next start to undo.
TEST(AudioDefaults, AChangeIsRecordedUntilItIsPutBack) {
  testing::TempDir dir;
  auto journal = dir / "audio-defaults.json";
  auto devices = fakeDevices(journal);
  auto change = std::make_unique<AudioDefaultsChange>(devices, "headset-mic", "headset");
  ASSERT_TRUE(drain(*devices));
  EXPECT_EQ(devices->defaultFor(Direction::input), "headset-mic");
  EXPECT_EQ(devices->defaultFor(Direction::output), "headset");
  auto recorded = nlohmann::json::parse(readFile(journal).valueOr(""), nullptr, false);
  ASSERT_TRUE(recorded.is_array());
  EXPECT_EQ(recorded.size(), 2u);

  change.reset();
  ASSERT_TRUE(drain(*devices));
  EXPECT_EQ(devices->defaultFor(Direction::input), "builtin-mic");
  EXPECT_EQ(devices->defaultFor(Direction::output), "speakers");
  EXPECT_FALSE(fs::exists(journal));
}

// What a start restores from a journal a killed run left: newest change
// first, a default the user has chosen since stays, damaged entries and files
// restore nothing; the journal is gone afterwards in every case.
TEST(AudioDefaults, AStartRestoresWhatTheJournalHolds) {
  struct Row {
    const char* name;
    std::string journal;
    std::string input, output;                  // the defaults at the start
    std::string restoredInput, restoredOutput;  // after the restore
  };
  const Row rows[] = {
      {"two sessions in turn",
       R"([{"change":1,"direction":"input","previous":"builtin-mic","chosen":"headset-mic"},)"
       R"({"change":1,"direction":"output","previous":"speakers","chosen":"headset"},)"
       R"({"change":2,"direction":"input","previous":"headset-mic","chosen":"usb-mic"}])",
       "usb-mic", "headset", "builtin-mic", "speakers"},
      {"the user chose since",
       R"([{"change":1,"direction":"input","previous":"builtin-mic","chosen":"headset-mic"}])", "other-mic",
       "speakers", "other-mic", "speakers"},
      {"damaged file", "[{\"change\":1,", "headset-mic", "headset", "headset-mic", "headset"},
      {"damaged entries",
       R"([{"change":1,"direction":"input","previous":"-builtin-mic","chosen":"headset-mic"},)"
       R"({"change":1,"direction":"sideways","previous":"speakers","chosen":"headset"},)"
       R"({"change":2,"direction":"output","previous":"speakers","chosen":"headset"}])",
       "headset-mic", "headset", "headset-mic", "speakers"},
  };
  for (const auto& row : rows) {
    testing::TempDir dir;
    auto journal = dir / "audio-defaults.json";
    ASSERT_TRUE(writeFileAtomically(journal, row.journal));
    auto devices = fakeDevices(journal);
    devices->defaults = {{Direction::input, row.input}, {Direction::output, row.output}};
    MediaDevices::restoreRecordedDefaults(devices);
    ASSERT_TRUE(drain(*devices));
    EXPECT_EQ(devices->defaultFor(Direction::input), row.restoredInput) << row.name;
    EXPECT_EQ(devices->defaultFor(Direction::output), row.restoredOutput) << row.name;
    EXPECT_FALSE(fs::exists(journal)) << row.name;
  }
}

// A journal too large to be read is not taken for an empty one: a start
// keeps it as it was, and a window changes no default it could not record.
TEST(AudioDefaults, AJournalTooLargeToReadIsKept) {
  testing::TempDir dir;
  auto journal = dir / "audio-defaults.json";
  const std::string entry = R"({"change":1,"direction":"input","previous":"builtin-mic","chosen":"headset-mic"})";
  std::string large = "[" + entry;
  while (large.size() <= (1u << 20)) large += "," + entry;
  large += "]";
  ASSERT_TRUE(writeFileAtomically(journal, large));
  auto devices = fakeDevices(journal);
  devices->defaults = {{Direction::input, "headset-mic"}, {Direction::output, "speakers"}};
  LogCapture log;
  MediaDevices::restoreRecordedDefaults(devices);
  ASSERT_TRUE(drain(*devices));
  EXPECT_EQ(readFile(journal).valueOr(""), large);
  EXPECT_EQ(devices->defaultFor(Direction::input), "headset-mic");
  EXPECT_TRUE(log.contains("[Audio] the audio journal is over 1 MiB")) << log.text();
  {
    AudioDefaultsChange change(devices, std::nullopt, "headset");
    ASSERT_TRUE(drain(*devices));
    EXPECT_EQ(devices->defaultFor(Direction::output), "speakers");
  }
  ASSERT_TRUE(drain(*devices));
  EXPECT_EQ(readFile(journal).valueOr(""), large);
}

// A window's change and its restore with a sound server that hangs (pactl
// answers after 10 s): the Qt loop never waits for it.
TEST(AudioDefaults, AHungSoundServerDoesNotHoldTheLoop) {
  testing::TempDir dir;
  testing::StandInTools tools({{"STANDIN_HANG_SECONDS", "10"},
                               {"STANDIN_STARTED", (dir / "started").string()},
                               {"STANDIN_PACTL_STATE", (dir / "pactl").string()}});
  auto devices = MediaDevices::soundServer(dir / "audio-defaults.json");
  testing::EventLoopHeartbeat heartbeat;
  heartbeat.start();
  QTimer::singleShot(0, [&] {
    AudioDefaultsChange change(devices, "headset-mic", std::nullopt);
    change.restore();
  });
  ASSERT_TRUE(testing::EventLoopHeartbeat::runUntil([&] { return fs::exists(dir / "started"); }, 10s));
  heartbeat.stop();
  EXPECT_LT(heartbeat.longestGap(), 500ms);
  // pactl is killed at its time limit, call after call.
  EXPECT_TRUE(drain(*devices, 30s));
}

// A sound server of stand-in pactl: its known devices and current defaults
// as files in `state` (none where a name is not given: asking for that
// default fails).
void soundServerState(const fs::path& state, std::string sources, std::string sinks,
                      std::optional<std::string> defaultSource, std::optional<std::string> defaultSink) {
  fs::create_directories(state);
  ASSERT_TRUE(writeFileAtomically(state / "sources", sources));
  ASSERT_TRUE(writeFileAtomically(state / "sinks", sinks));
  std::error_code ignored;
  fs::remove(state / "default-source", ignored);
  fs::remove(state / "default-sink", ignored);
  if (defaultSource) {
    ASSERT_TRUE(writeFileAtomically(state / "default-source", *defaultSource + "\n"));
  }
  if (defaultSink) {
    ASSERT_TRUE(writeFileAtomically(state / "default-sink", *defaultSink + "\n"));
  }
}

std::string firstLine(const fs::path& path);

nlohmann::json journalAt(const fs::path& path) {
  return nlohmann::json::parse(readFile(path).valueOr("[]"), nullptr, false);
}

// A journal of exactly `size` bytes of entries a start would read.
std::string journalOfSize(std::size_t size) {
  auto entry = [](const std::string& previous) {
    return R"({"change":1,"chosen":"headset-mic","direction":"input","previous":")" + previous + "\"}";
  };
  // The last name takes up what is left: from 1 to 256 bytes, as a device name may.
  const std::size_t bare = entry("").size();
  std::string text = "[";
  while (size - text.size() - 1 - bare > 256) text += entry(std::string(100, 'm')) + ",";
  text += entry(std::string(size - text.size() - 1 - bare, 'm')) + "]";
  return text;
}

// The journal never grows past what a start reads: a change that would take
// it there is not made, and the journal stays readable, so what it holds can
// still be put back. With room left the change is recorded as ever.
TEST(AudioDefaults, AChangeThatWouldOverfillTheJournalIsNotMade) {
  struct Row {
    const char* name;
    std::size_t size;
    bool changed;
  };
  const Row rows[] = {{"50 bytes short of 1 MiB", (1u << 20) - 50, false},
                      {"4 KiB short of 1 MiB", (1u << 20) - 4096, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testing::TempDir dir;
    auto journal = dir / "audio-defaults.json";
    const std::string full = journalOfSize(row.size);
    ASSERT_EQ(full.size(), row.size);
    ASSERT_TRUE(writeFileAtomically(journal, full));
    auto devices = fakeDevices(journal);
    LogCapture log;
    {
      AudioDefaultsChange change(devices, std::nullopt, "headset");
      ASSERT_TRUE(drain(*devices));
      EXPECT_EQ(devices->defaultFor(Direction::output), row.changed ? "headset" : "speakers");
      EXPECT_LE(fs::file_size(journal), 1u << 20);
      EXPECT_EQ(log.contains("the audio journal would grow past 1 MiB"), !row.changed) << log.text();
      EXPECT_FALSE(log.contains("damaged")) << log.text();
    }
    ASSERT_TRUE(drain(*devices));
    EXPECT_EQ(devices->defaultFor(Direction::output), "speakers");
    EXPECT_EQ(readFile(journal).valueOr(""), full);
  }
}

// What a start puts back through a sound server that fails, hangs or no
// longer has a device: only what it really took back leaves the journal,
// and "restored" is said only then. A later start with a working server
// puts back what is left.
TEST(AudioDefaults, AStartKeepsInTheJournalWhatTheSoundServerDidNotPutBack) {
  const std::string inputChange = R"({"change":1,"direction":"input","previous":"builtin-mic","chosen":"headset-mic"})";
  const std::string outputChange = R"({"change":1,"direction":"output","previous":"speakers","chosen":"headset"})";
  const std::string secondInput = R"({"change":2,"direction":"input","previous":"headset-mic","chosen":"usb-mic"})";
  struct Row {
    const char* name;
    std::string hangSeconds;  // empty: answers at once
    bool serverState;         // false: every pactl call fails
    std::string sources;
    std::string journal;
    std::string kept;  // the journal afterwards
    const char* log;
  };
  const Row rows[] = {
      {"a sound server that fails", "", false, "", "[" + inputChange + "," + outputChange + "]",
       "[" + inputChange + "," + outputChange + "]", "restored 0 of 2 audio defaults"},
      {"a sound server that hangs", "10", true, "builtin-mic\nheadset-mic\n", "[" + inputChange + "]",
       "[" + inputChange + "]", "restored 0 of 1 audio defaults"},
      {"the previous microphone is gone", "", true, "headset-mic\nusb-mic\n",
       "[" + inputChange + "," + outputChange + "]", "[" + inputChange + "]", "restored 1 of 2 audio defaults"},
      {"an older change waits for the newer", "", true, "builtin-mic\nusb-mic\n",
       "[" + inputChange + "," + secondInput + "]", "[" + inputChange + "," + secondInput + "]",
       "restored 0 of 2 audio defaults"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testing::TempDir dir;
    auto journal = dir / "audio-defaults.json";
    auto state = dir / "pactl";
    soundServerState(state, row.sources, "speakers\nheadset\n",
                     row.journal.find("usb-mic") != std::string::npos ? "usb-mic" : "headset-mic", "headset");
    ASSERT_TRUE(writeFileAtomically(journal, row.journal));
    std::map<std::string, std::string> variables = {
        {"STANDIN_PACTL_STATE", (row.serverState ? state : dir / "none").string()}};
    if (!row.hangSeconds.empty()) variables["STANDIN_HANG_SECONDS"] = row.hangSeconds;
    {
      testing::StandInTools tools(variables);
      LogCapture log;
      auto devices = MediaDevices::soundServer(journal);
      ASSERT_TRUE(drain(*devices, 60s));
      EXPECT_EQ(journalAt(journal), nlohmann::json::parse(row.kept));
      EXPECT_TRUE(log.contains(row.log)) << log.text();
      EXPECT_FALSE(log.contains("audio defaults restored")) << log.text();
    }
    // Every microphone is back and the server answers: the rest goes back.
    ASSERT_TRUE(writeFileAtomically(state / "sources", "builtin-mic\nheadset-mic\nusb-mic\n"));
    testing::StandInTools tools({{"STANDIN_PACTL_STATE", state.string()}});
    LogCapture log;
    auto devices = MediaDevices::soundServer(journal);
    ASSERT_TRUE(drain(*devices));
    EXPECT_EQ(firstLine(state / "default-source"), "builtin-mic");
    EXPECT_FALSE(fs::exists(journal));
    EXPECT_TRUE(log.contains("[Audio] audio defaults restored")) << log.text();
  }
}

// A default is changed only when it can be put back: its present value is
// known and the change is in the journal first. A window whose restore the
// sound server does not take leaves its entries for the next start.
TEST(AudioDefaults, ADefaultIsChangedOnlyWhenItCanBePutBack) {
  testing::TempDir dir;
  auto state = dir / "pactl";
  testing::StandInTools tools({{"STANDIN_PACTL_STATE", state.string()}});

  // The present default cannot be read.
  soundServerState(state, "builtin-mic\nheadset-mic\n", "speakers\nheadset\n", std::nullopt, "speakers");
  auto devices = MediaDevices::soundServer(dir / "audio-defaults.json");
  {
    AudioDefaultsChange change(devices, "headset-mic", "headset");
    ASSERT_TRUE(drain(*devices));
    EXPECT_FALSE(fs::exists(state / "default-source"));
    EXPECT_EQ(firstLine(state / "default-sink"), "headset");
  }
  ASSERT_TRUE(drain(*devices));
  EXPECT_EQ(firstLine(state / "default-sink"), "speakers");
  EXPECT_FALSE(fs::exists(dir / "audio-defaults.json"));

  // The journal cannot be written (its folder is a file).
  soundServerState(state, "builtin-mic\nheadset-mic\n", "speakers\nheadset\n", "builtin-mic", "speakers");
  ASSERT_TRUE(writeFileAtomically(dir / "blocked", ""));
  auto unrecorded = MediaDevices::soundServer(dir / "blocked" / "audio-defaults.json");
  {
    LogCapture log;
    AudioDefaultsChange change(unrecorded, "headset-mic", std::nullopt);
    ASSERT_TRUE(drain(*unrecorded));
    EXPECT_EQ(firstLine(state / "default-source"), "builtin-mic");
    EXPECT_TRUE(log.contains("the change of the default input cannot be recorded; the default stays as it is"))
        << log.text();
  }

  // The window closes while the sound server fails: the record stays.
  soundServerState(state, "builtin-mic\nheadset-mic\n", "speakers\nheadset\n", "builtin-mic", "speakers");
  auto journal = dir / "audio-defaults.json";
  auto change = std::make_unique<AudioDefaultsChange>(devices, "headset-mic", "headset");
  ASSERT_TRUE(drain(*devices));
  ASSERT_EQ(firstLine(state / "default-source"), "headset-mic");
  ASSERT_EQ(journalAt(journal).size(), 2u);
  ::setenv("STANDIN_PACTL_STATE", (dir / "none").c_str(), 1);
  change.reset();
  ASSERT_TRUE(drain(*devices));
  EXPECT_EQ(journalAt(journal).size(), 2u);
  // The next start, with the server back, puts both back.
  ::setenv("STANDIN_PACTL_STATE", state.c_str(), 1);
  LogCapture log;
  auto next = MediaDevices::soundServer(journal);
  ASSERT_TRUE(drain(*next));
  EXPECT_EQ(firstLine(state / "default-source"), "builtin-mic");
  EXPECT_EQ(firstLine(state / "default-sink"), "speakers");
  EXPECT_FALSE(fs::exists(journal));
  EXPECT_TRUE(log.contains("[Audio] audio defaults restored")) << log.text();
}

// Reads the child's output until `marker` appears or `timeout` passes.
bool readChildUntil(int fd, std::string& output, const std::string& marker, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (output.find(marker) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    output.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

std::string firstLine(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// Run by the crash test in a child process: two windows' changes are made
// through the sound server, then the process waits to be killed.
TEST(AudioDefaultsCrash, DISABLED_HoldsChangesUntilKilled) {
  auto devices = MediaDevices::soundServer();
  AudioDefaultsChange calls(devices, "headset-mic", "headset");
  AudioDefaultsChange second(devices, "usb-mic", std::nullopt);
  ASSERT_TRUE(drain(*devices));
  std::printf("HELD\n");
  std::fflush(stdout);
  for (;;) ::pause();
}

// SIGKILL after the defaults changed; the next start of the application puts
// back the user's own defaults from the journal, and empties it.
TEST(AudioDefaultsCrash, AStartAfterAKillPutsTheDefaultsBack) {
  testing::TempDir home;
  auto pactl = home / "pactl";
  fs::create_directories(pactl);
  ASSERT_TRUE(writeFileAtomically(pactl / "sources", "builtin-mic\nheadset-mic\nusb-mic\n"));
  ASSERT_TRUE(writeFileAtomically(pactl / "sinks", "speakers\nheadset\n"));
  ASSERT_TRUE(writeFileAtomically(pactl / "default-source", "builtin-mic\n"));
  ASSERT_TRUE(writeFileAtomically(pactl / "default-sink", "speakers\n"));
  std::vector<std::pair<std::string, std::string>> environment = {
      {"XDG_DATA_HOME", (home / "data").string()},     {"XDG_CONFIG_HOME", (home / "config").string()},
      {"XDG_RUNTIME_DIR", home.path().string()},       {"PATH", testing::StandInTools::path()},
      {"STANDIN_PACTL_STATE", pactl.string()},         {"STANDIN_HANG_SECONDS", "0"},
      {"QT_QPA_PLATFORM", "offscreen"}};
  auto journal = home / "data" / "halcyte" / "audio-defaults.json";

  SubprocessOptions holder;
  holder.argv = {fs::read_symlink("/proc/self/exe").string(),
                 "--gtest_filter=AudioDefaultsCrash.DISABLED_HoldsChangesUntilKilled", "--gtest_also_run_disabled_tests"};
  holder.environment = environment;
  holder.pipeStdout = true;
  holder.stderrToStdout = true;
  auto child = Subprocess::spawn(holder);
  ASSERT_TRUE(child.ok());
  std::string output;
  ASSERT_TRUE(readChildUntil(child->stdoutFd(), output, "HELD", 30s)) << output;
  child->kill(SIGKILL);
  child->wait();
  ASSERT_EQ(firstLine(pactl / "default-source"), "usb-mic");
  ASSERT_EQ(firstLine(pactl / "default-sink"), "headset");
  ASSERT_TRUE(fs::exists(journal));

  SubprocessOptions start;
  start.argv = {built::kHalcyteExecutable};
  start.environment = environment;
  start.pipeStdout = true;
  start.stderrToStdout = true;
  auto app = Subprocess::spawn(start);
  ASSERT_TRUE(app.ok());
  std::string log;
  EXPECT_TRUE(readChildUntil(app->stdoutFd(), log, "[Audio] audio defaults restored", 30s)) << log;
  app->terminate();
  EXPECT_EQ(firstLine(pactl / "default-source"), "builtin-mic");
  EXPECT_EQ(firstLine(pactl / "default-sink"), "speakers");
  EXPECT_FALSE(fs::exists(journal));
}

}  // namespace
}  // namespace halcyte
