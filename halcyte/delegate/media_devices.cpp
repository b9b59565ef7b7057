#include "halcyte/delegate/media_devices.h"

#include <algorithm>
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
// Room a new entry keeps for its `chosen` to be replaced by another device
// name later, each byte of which JSON may escape to two.
constexpr std::uintmax_t kEntryGrowthBytes = 2 * kMaximumDeviceName;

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
// None when the file is there but cannot be read, or is too large to read:
// it is left as it is.
std::optional<std::vector<JournalEntry>> readJournal(const fs::path& path) {
  std::vector<JournalEntry> entries;
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return entries;  // no journal: nothing was left changed
    mediaDevicesLog("cannot read the audio journal: " + ec.message());
    return std::nullopt;
  }
  if (size > kMaximumJournalBytes) {
    // Not read, so not known to be empty: it stays for whoever made it, and no default is changed over it.
    mediaDevicesLog("the audio journal is over 1 MiB, too large to be ours; it is kept unread");
    return std::nullopt;
  }
  auto text = readFile(path);
  if (!text) {
    mediaDevicesLog("cannot read the audio journal: " + text.error().description());
    return std::nullopt;
  }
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
// after the change still finds it. False when the file could not be written,
// or would leave less than `room` under the size the reader reads: a journal
// the next start cannot read could never be put back or emptied.
bool writeJournal(const fs::path& path, const std::vector<JournalEntry>& entries, std::uintmax_t room = 0) {
  std::error_code ec;
  if (entries.empty()) {
    fs::remove(path, ec);
    if (ec) mediaDevicesLog("cannot remove the audio journal: " + ec.message());
    return !ec;
  }
  nlohmann::json document = nlohmann::json::array();
  for (const auto& entry : entries) {
    document.push_back({{"change", entry.change},
                        {"direction", directionName(entry.direction)},
                        {"previous", entry.previous},
                        {"chosen", entry.chosen}});
  }
  std::string text = document.dump();
  if (text.size() + room > kMaximumJournalBytes) {
    mediaDevicesLog("the audio journal would grow past 1 MiB, more than a start reads; it is left as it is");
    return false;
  }
  fs::create_directories(path.parent_path(), ec);
  if (auto written = writeFileAtomically(path, text, 0600); !written) {
    mediaDevicesLog("cannot write the audio journal: " + written.error().description());
    return false;
  }
  return true;
}

// True when the edited journal is on disk (or there is no journal to keep).
bool updateJournal(const std::optional<fs::path>& path, const std::function<void(std::vector<JournalEntry>&)>& edit,
                   std::uintmax_t room = 0) {
  if (!path) return true;
  auto entries = readJournal(*path);
  if (!entries) return false;
  edit(*entries);
  return writeJournal(*path, *entries, room);
}

enum class PutBack {
  restored,  // the previous default is the default again
  moot,      // nothing to put back: the user (or a later session) chose another default since
  unknown,   // the sound server did not answer, or did not take the previous default back
};

// The user (or a later session) may have chosen another default since; that choice stays.
PutBack putBack(MediaDevices& devices, MediaDevices::Direction direction, const std::string& previous,
                const std::string& chosen) {
  auto now = devices.defaultDevice(direction);
  if (!now) return PutBack::unknown;
  if (*now != chosen) return PutBack::moot;
  devices.setDefaultDevice(direction, previous);
  auto after = devices.defaultDevice(direction);
  if (after == previous) return PutBack::restored;
  if (after && *after != chosen) return PutBack::moot;  // someone else changed it meanwhile
  return PutBack::unknown;                              // no answer, or the device is gone for now
}

// The last change number handed out. A number is new to the journal too:
// entries a previous run could not put back keep theirs.
std::atomic<std::uint64_t> lastChange{0};

std::uint64_t newChange(const std::vector<JournalEntry>& journal) {
  std::uint64_t floor = 0;
  for (const auto& entry : journal) floor = std::max(floor, entry.change);
  std::uint64_t current = lastChange.load();
  std::uint64_t next = 0;
  do {
    next = std::max(current, floor) + 1;
  } while (!lastChange.compare_exchange_weak(current, next));
  return next;
}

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
    if (!entries) return;  // unreadable: kept for a later start
    if (entries->empty()) {
      writeJournal(path, {});  // damaged or empty: nothing to restore from it
      return;
    }
    mediaDevicesLog("restoring the audio defaults a previous run left changed");
    // Newest first: a default two sessions replaced in turn goes back to the
    // first one's. Once one entry of a direction cannot be put back, the
    // older ones of that direction wait with it: they hang on it.
    std::vector<JournalEntry> kept;
    std::size_t restored = 0;
    bool waiting[2] = {false, false};
    for (auto it = entries->rbegin(); it != entries->rend(); ++it) {
      bool& wait = waiting[it->direction == Direction::input ? 0 : 1];
      PutBack outcome = wait ? PutBack::unknown : putBack(*devices, it->direction, it->previous, it->chosen);
      if (outcome == PutBack::restored) ++restored;
      if (outcome != PutBack::unknown) continue;
      wait = true;
      kept.insert(kept.begin(), *it);
    }
    writeJournal(path, kept);
    if (kept.empty()) {
      mediaDevicesLog(restored ? "audio defaults restored" : "the audio defaults were changed since; nothing to put back");
    } else {
      mediaDevicesLog("restored " + std::to_string(restored) + " of " + std::to_string(entries->size()) +
                      " audio defaults; the sound server did not put back the rest, which stay recorded for the "
                      "next start");
    }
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
  std::uint64_t change = 0;  // given with the first entry in the journal
  struct Replaced {
    std::string previous;
    std::string chosen;
  };
  std::optional<Replaced> input, output;

  void apply(MediaDevices& devices, MediaDevices::Direction direction, const std::string& device,
             std::optional<Replaced>& replaced) {
    auto previous = devices.defaultDevice(direction);
    // A default that cannot be put back is never changed.
    if (!previous) {
      mediaDevicesLog(std::string("the default ") + directionName(direction) +
                      " cannot be read; it stays as it is");
      return;
    }
    if (*previous == device) return;  // already the default: nothing to change or put back
    // Recorded before the sound server hears of it: a kill in between leaves a record, never a lost default.
    bool recorded = updateJournal(
        devices.journalPath(),
        [&](std::vector<JournalEntry>& entries) {
          if (change == 0) change = newChange(entries);
          entries.push_back(JournalEntry{change, direction, *previous, device});
        },
        kEntryGrowthBytes);
    if (!recorded) {
      mediaDevicesLog(std::string("the change of the default ") + directionName(direction) +
                      " cannot be recorded; the default stays as it is");
      return;
    }
    devices.setDefaultDevice(direction, device);
    // Only a default that really moved is put back; an unknown device changes nothing.
    auto now = devices.defaultDevice(direction);
    if (!now) {
      replaced = Replaced{*previous, device};  // moved or not, as recorded: put back if it did
      return;
    }
    if (*now != *previous) {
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

  // True when nothing of `direction` is left to put back.
  bool undoOne(MediaDevices& devices, MediaDevices::Direction direction, std::optional<Replaced>& replaced) {
    if (!replaced) return true;
    auto outcome = putBack(devices, direction, replaced->previous, replaced->chosen);
    replaced.reset();
    if (outcome != PutBack::unknown) return true;
    mediaDevicesLog(std::string("the default ") + directionName(direction) +
                    " was not put back (the sound server did not take it); it stays recorded for the next start");
    return false;
  }

  void undo(MediaDevices& devices) {
    const bool changed = input || output;
    const bool inputDone = undoOne(devices, MediaDevices::Direction::input, input);
    const bool outputDone = undoOne(devices, MediaDevices::Direction::output, output);
    if (!changed || change == 0) return;
    updateJournal(devices.journalPath(), [&](std::vector<JournalEntry>& entries) {
      std::erase_if(entries, [&](const JournalEntry& e) {
        return e.change == change && (e.direction == MediaDevices::Direction::input ? inputDone : outputDone);
      });
    });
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
