/*
 * Reads and sets the sound server's default source and sink by running `pactl`, and lets a session
 * borrow those defaults. AudioDefaultsChange records, for each direction, the default it replaced
 * and the one it found after the change; restore() compares that record with the current default
 * before putting anything back. Every query or change is a blocking subprocess run of its own.
 */
#include "halcyte/app/media_devices.h"

#include <chrono>

#include "Platform/core/log.h"
#include "Platform/core/subprocess.h"

namespace halcyte {

namespace {

// pactl answers at once from a running server; a hung one must not hold the main sequence long.
constexpr std::chrono::milliseconds kPactlTimeLimit{2000};
constexpr std::size_t kMaximumDeviceName = 256;

const char* pactlNoun(MediaDevices::Direction direction) {
  return direction == MediaDevices::Direction::input ? "source" : "sink";
}

class SoundServerDevices final : public MediaDevices {
 public:
  std::optional<std::string> defaultDevice(Direction direction) override {
    auto output = runSubprocess({"pactl", std::string("get-default-") + pactlNoun(direction)}, {}, kPactlTimeLimit);
    if (!output || !output->status.success()) return std::nullopt;
    // The trailing line break has to go first: isDeviceName() refuses control characters, so
    // "name\n" would count as no device.
    std::string name = output->standardOutput;
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r' || name.back() == ' ')) name.pop_back();
    if (!isDeviceName(name)) return std::nullopt;
    return name;
  }

  void setDefaultDevice(Direction direction, const std::string& deviceID) override {
    if (!isDeviceName(deviceID)) {
      logLine("Audio", "not a device name; the default stays as it is");
      return;
    }
    auto output = runSubprocess({"pactl", std::string("set-default-") + pactlNoun(direction), deviceID}, {},
                                kPactlTimeLimit);
    // Neither failure reaches the caller; it is just logged, which is why apply() reads the
    // default back instead of assuming success.
    if (!output) {
      logLine("Audio", "cannot run pactl: " + output.error().description());
    } else if (!output->status.success()) {
      logLine("Audio", std::string("no ") + pactlNoun(direction) + " named " + deviceID);
    }
  }
};

}  // namespace

std::shared_ptr<MediaDevices> MediaDevices::soundServer() { return std::make_shared<SoundServerDevices>(); }

bool MediaDevices::isDeviceName(const std::string& deviceID) {
  if (deviceID.empty() || deviceID.size() > kMaximumDeviceName || deviceID.front() == '-') return false;
  // Unsigned, so that the bytes of a UTF-8 name (0x80 and up) pass; as negative chars they would
  // compare below 0x20 and be refused.
  for (unsigned char c : deviceID) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

AudioDefaultsChange::AudioDefaultsChange(std::shared_ptr<MediaDevices> devices, std::optional<std::string> input,
                                         std::optional<std::string> output)
    : devices_(std::move(devices)) {
  if (!devices_) return;
  apply(MediaDevices::Direction::input, input, input_);
  apply(MediaDevices::Direction::output, output, output_);
}

AudioDefaultsChange::~AudioDefaultsChange() { restore(); }

// Takes up to three pactl runs of at most 2 s each, so a session naming both devices can hold its
// caller for about 2 x 3 x 2 = 12 s on a hung server.
void AudioDefaultsChange::apply(MediaDevices::Direction direction, const std::optional<std::string>& device,
                                std::optional<Change>& change) {
  if (!device) return;
  auto previous = devices_->defaultDevice(direction);
  devices_->setDefaultDevice(direction, *device);
  // Only a default that really moved is put back; an unknown device changes nothing.
  auto now = devices_->defaultDevice(direction);
  // If either reading failed, there is no name to go back to or to compare with later, so nothing
  // is recorded and restore() leaves this direction alone.
  if (previous && now && *now != *previous) change = Change{*previous, *now};
}

void AudioDefaultsChange::restore() {
  auto undo = [this](MediaDevices::Direction direction, std::optional<Change>& change) {
    if (!change) return;
    // The user (or a later session) may have chosen another default since; that choice stays.
    if (devices_->defaultDevice(direction) == change->chosen) devices_->setDefaultDevice(direction, change->previous);
    // Forgetting the record makes a second call harmless, such as the destructor's after an
    // explicit restore().
    change.reset();
  };
  if (!devices_) return;
  undo(MediaDevices::Direction::input, input_);
  undo(MediaDevices::Direction::output, output_);
}

}  // namespace halcyte
