#include "halcyte/delegate/media_devices.h"

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <system_error>
#include <vector>

#include "Platform/core/log.h"
#include "Platform/core/paths.h"
#include "Platform/core/subprocess.h"

namespace halcyte {

namespace fs = std::filesystem;

namespace {

// pactl answers at once from a running server; a hung one holds only the audio queue, and not for long.
constexpr std::chrono::milliseconds kPactlTimeLimit{2000};
constexpr std::size_t kMaximumDeviceName = 256;
// A journal larger than this is not ours: one entry per direction per open window.
constexpr std::uintmax_t kMaximumJournalBytes = 1 << 20;

void mediaDevicesLog(const std::string& message) { logLine("Audio", message); }

const char* pactlNoun(MediaDevices::Direction direction) {
  return direction == MediaDevices::Direction::input ? "source" : "sink";
}

const char* directionName(MediaDevices::Direction direction) {
  return direction == MediaDevices::Direction::input ? "input" : "output";
}

class SoundServerDevices final : public MediaDevices {
 public:
  using MediaDevices::MediaDevices;

  std::optional<std::string> defaultDevice(Direction direction) override {
    auto output = runSubprocess({"pactl", std::string("get-default-") + pactlNoun(direction)}, {}, kPactlTimeLimit);
    if (!output || !output->status.success()) return std::nullopt;
    std::string name = output->standardOutput;
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r' || name.back() == ' ')) name.pop_back();
    if (!isDeviceName(name)) return std::nullopt;
    return name;
  }

  void setDefaultDevice(Direction direction, const std::string& deviceID) override {
    if (!isDeviceName(deviceID)) {
      mediaDevicesLog("not a device name; the default stays as it is");
      return;
    }
    auto output = runSubprocess({"pactl", std::string("set-default-") + pactlNoun(direction), deviceID}, {},
                                kPactlTimeLimit);
    if (!output) {
      mediaDevicesLog("cannot run pactl: " + output.error().description());
    } else if (!output->status.success()) {
      mediaDevicesLog(std::string("no ") + pactlNoun(direction) + " named " + deviceID);
    }
  }
};

// One recorded change: `chosen` replaced `previous` as the default of `direction`.
struct JournalEntry {
  std::uint64_t change = 0;
  MediaDevices::Direction direction = MediaDevices::Direction::input;
  std::string previous;
  std::string chosen;
};

// The journal is read and written on the devices' queue only. A damaged file
// gives what can be read of it; entries that are not well formed are dropped.
std::vector<JournalEntry> readJournal(const fs::path& path) {
  std::vector<JournalEntry> entries;
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (ec) return entries;  // no journal: nothing was left changed
  if (size > kMaximumJournalBytes) {
    mediaDevicesLog("the audio journal is too large to be ours; ignored");
    return entries;
  }
  auto text = readFile(path);
  if (!text) return entries;
  auto document = nlohmann::json::parse(*text, nullptr, false);
  if (!document.is_array()) {
    mediaDevicesLog("the audio journal is damaged; nothing to restore from it");
    return entries;
  }
  for (const auto& item : document) {
    if (!item.is_object() || !item.contains("change") || !item["change"].is_number_unsigned() ||
        !item.contains("direction") || !item["direction"].is_string() || !item.contains("previous") ||
        !item["previous"].is_string() || !item.contains("chosen") || !item["chosen"].is_string()) {
      mediaDevicesLog("dropped a damaged entry of the audio journal");
      continue;
    }
    std::string direction = item["direction"].get<std::string>();
    if (direction != "input" && direction != "output") {
      mediaDevicesLog("dropped a damaged entry of the audio journal");
      continue;
    }
    JournalEntry entry;
    entry.change = item["change"].get<std::uint64_t>();
    entry.direction = direction == "input" ? MediaDevices::Direction::input : MediaDevices::Direction::output;
    entry.previous = item["previous"].get<std::string>();
    entry.chosen = item["chosen"].get<std::string>();
    if (!MediaDevices::isDeviceName(entry.previous) || !MediaDevices::isDeviceName(entry.chosen)) {
      mediaDevicesLog("dropped a damaged entry of the audio journal");
      continue;
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Written before the sound server is told anything, and synced: a kill right
// after the change still finds it.
void writeJournal(const fs::path& path, const std::vector<JournalEntry>& entries) {
  std::error_code ec;
  if (entries.empty()) {
    fs::remove(path, ec);
    if (ec) mediaDevicesLog("cannot remove the audio journal: " + ec.message());
    return;
  }
  nlohmann::json document = nlohmann::json::array();
  for (const auto& entry : entries) {
    document.push_back({{"change", entry.change},
                        {"direction", directionName(entry.direction)},
                        {"previous", entry.previous},
                        {"chosen", entry.chosen}});
  }
  fs::create_directories(path.parent_path(), ec);
  if (auto written = writeFileAtomically(path, document.dump(), 0600); !written) {
    mediaDevicesLog("cannot write the audio journal: " + written.error().description());
  }
}

void updateJournal(const std::optional<fs::path>& path, const std::function<void(std::vector<JournalEntry>&)>& edit) {
  if (!path) return;
  auto entries = readJournal(*path);
  edit(entries);
  writeJournal(*path, entries);
}

// The user (or a later session) may have chosen another default since; that choice stays.
void putBack(MediaDevices& devices, MediaDevices::Direction direction, const std::string& previous,
             const std::string& chosen) {
  if (devices.defaultDevice(direction) == chosen) devices.setDefaultDevice(direction, previous);
}

std::atomic<std::uint64_t> nextChange{1};

}  // namespace

MediaDevices::MediaDevices(std::optional<fs::path> journal)
    : journal_(std::move(journal)), queue_(WorkerPool::shared(), "io.halcyte.audio") {}

void MediaDevices::post(std::function<void()> task) { queue_.post(std::move(task)); }

void MediaDevices::restoreRecordedDefaults(const std::shared_ptr<MediaDevices>& devices) {
  if (!devices || !devices->journal_) return;
  devices->post([devices, path = *devices->journal_] {
    std::error_code ec;
    if (!fs::exists(path, ec)) return;  // the last run put everything back
    auto entries = readJournal(path);
    mediaDevicesLog("restoring the audio defaults a previous run left changed");
    // Newest first: a default two sessions replaced in turn goes back to the first one's.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) putBack(*devices, it->direction, it->previous, it->chosen);
    writeJournal(path, {});
    mediaDevicesLog("audio defaults restored");
  });
}

std::shared_ptr<MediaDevices> MediaDevices::soundServer() { return soundServer(storageRoot() / "audio-defaults.json"); }

std::shared_ptr<MediaDevices> MediaDevices::soundServer(fs::path journal) {
  std::shared_ptr<MediaDevices> devices = std::make_shared<SoundServerDevices>(std::move(journal));
  restoreRecordedDefaults(devices);
  return devices;
}

bool MediaDevices::isDeviceName(const std::string& deviceID) {
  if (deviceID.empty() || deviceID.size() > kMaximumDeviceName || deviceID.front() == '-') return false;
  for (unsigned char c : deviceID) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

struct AudioDefaultsChange::State {
  std::uint64_t change = nextChange++;
  struct Replaced {
    std::string previous;
    std::string chosen;
  };
  std::optional<Replaced> input, output;

  void apply(MediaDevices& devices, MediaDevices::Direction direction, const std::string& device,
             std::optional<Replaced>& replaced) {
    auto previous = devices.defaultDevice(direction);
    if (previous == device) return;  // already the default: nothing to change or put back
    // Recorded before the sound server hears of it: a kill in between leaves a record, never a lost default.
    if (previous) {
      JournalEntry entry{change, direction, *previous, device};
      updateJournal(devices.journalPath(), [&](std::vector<JournalEntry>& entries) { entries.push_back(entry); });
    }
    devices.setDefaultDevice(direction, device);
    if (!previous) return;  // nothing known to put back
    // Only a default that really moved is put back; an unknown device changes nothing.
    auto now = devices.defaultDevice(direction);
    if (now && *now != *previous) {
      replaced = Replaced{*previous, *now};
      if (*now == device) return;  // as recorded
    }
    updateJournal(devices.journalPath(), [&](std::vector<JournalEntry>& entries) {
      for (auto& recorded : entries) {
        if (recorded.change == change && recorded.direction == direction && replaced) recorded.chosen = replaced->chosen;
      }
      if (!replaced) {
        std::erase_if(entries, [&](const JournalEntry& e) { return e.change == change && e.direction == direction; });
      }
    });
  }

  void undo(MediaDevices& devices) {
    if (input) putBack(devices, MediaDevices::Direction::input, input->previous, input->chosen);
    if (output) putBack(devices, MediaDevices::Direction::output, output->previous, output->chosen);
    if (input || output) {
      updateJournal(devices.journalPath(), [&](std::vector<JournalEntry>& entries) {
        std::erase_if(entries, [&](const JournalEntry& e) { return e.change == change; });
      });
    }
    input.reset();
    output.reset();
  }
};

AudioDefaultsChange::AudioDefaultsChange(std::shared_ptr<MediaDevices> devices, std::optional<std::string> input,
                                         std::optional<std::string> output)
    : devices_(std::move(devices)), state_(std::make_shared<State>()) {
  if (!devices_ || (!input && !output)) return;
  devices_->post([devices = devices_, state = state_, input = std::move(input), output = std::move(output)] {
    if (input) state->apply(*devices, MediaDevices::Direction::input, *input, state->input);
    if (output) state->apply(*devices, MediaDevices::Direction::output, *output, state->output);
  });
}

AudioDefaultsChange::~AudioDefaultsChange() { restore(); }

void AudioDefaultsChange::restore() {
  if (!devices_ || restoreAsked_) return;
  restoreAsked_ = true;
  // Queued behind the change itself, so a window closed at once still puts back what it changed.
  devices_->post([devices = devices_, state = state_] { state->undo(*devices); });
}

}  // namespace halcyte
