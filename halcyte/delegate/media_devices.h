#pragma once

// The host's default audio devices (the sound server's default source and
// sink). A session whose profile names its microphone or speaker makes that
// device the default while it runs; AudioDefaultsChange puts the previous
// default back when the session ends.
//
// The sound server may hang, so nothing here runs on the main sequence: every
// look-up and change runs on the devices' own serial queue
// ("io.halcyte.audio"), one after another in the order they were asked for.
// Before a default is changed, the change is recorded in a journal file; a
// default whose current value cannot be read, or whose change cannot be
// recorded, is left as it is; a journal that cannot be read (or is too large
// to be ours) is kept as it is, and no change is recorded over it. A change
// that would grow the journal past what a start reads is not recorded
// either. A run that ends without putting the defaults back (a crash,
// SIGKILL) leaves its record there, and the next start restores from it. An entry leaves the journal only once its default is put
// back or found changed since; one the sound server did not take back (no
// answer, a device gone for now) stays for the next start.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Platform/core/worker_pool.h"

namespace halcyte {

class MediaDevices {
 public:
  enum class Direction { input, output };

  // `journal`: where changes are recorded before they are made; none keeps
  // no record.
  explicit MediaDevices(std::optional<std::filesystem::path> journal = std::nullopt);
  virtual ~MediaDevices() = default;
  MediaDevices(const MediaDevices&) = delete;
  MediaDevices& operator=(const MediaDevices&) = delete;

  // Called on the devices' queue only; they may block.
  // The name of the current default device; none when unknown.
  virtual std::optional<std::string> defaultDevice(Direction direction) = 0;
  // Makes the device with that name the default; does nothing when no
  // device matches (or the name is not a device name at all).
  virtual void setDefaultDevice(Direction direction, const std::string& deviceID) = 0;

  // Runs `task` on the devices' queue after everything asked for before it.
  // Callable from any thread.
  void post(std::function<void()> task);

  // Puts back, on the queue, every default that the journal says a previous
  // run changed and did not restore, and removes those entries; a default
  // the user has chosen since is left alone and its entry dropped. Entries
  // the sound server did not put back stay in the journal. "audio defaults
  // restored" is logged only when every entry is done and one was put back.
  static void restoreRecordedDefaults(const std::shared_ptr<MediaDevices>& devices);

  const std::optional<std::filesystem::path>& journalPath() const { return journal_; }

  // The sound server through `pactl` (PulseAudio, or PipeWire's pulse
  // server), with its journal in the storage root. Made once at start-up:
  // it first restores what a previous run recorded.
  static std::shared_ptr<MediaDevices> soundServer();
  static std::shared_ptr<MediaDevices> soundServer(std::filesystem::path journal);
  // True for a name that can be handed to the sound server: printable, at
  // most 256 bytes, and not beginning with '-' (which would read as an option).
  static bool isDeviceName(const std::string& deviceID);

 private:
  std::optional<std::filesystem::path> journal_;
  SerialQueue queue_;
};

// One session's change of the defaults: asked for at construction, undone by
// restore() (or the destructor), which puts each replaced default back unless
// something else has changed it since; what the sound server does not take
// back stays in the journal for the next start. Both run on the devices' queue; the
// object itself lives on the main sequence and never waits.
class AudioDefaultsChange {
 public:
  AudioDefaultsChange(std::shared_ptr<MediaDevices> devices, std::optional<std::string> input,
                      std::optional<std::string> output);
  ~AudioDefaultsChange();
  AudioDefaultsChange(const AudioDefaultsChange&) = delete;
  AudioDefaultsChange& operator=(const AudioDefaultsChange&) = delete;

  void restore();

 private:
  struct State;
  std::shared_ptr<MediaDevices> devices_;
  std::shared_ptr<State> state_;  // touched on the devices' queue only
  bool restoreAsked_ = false;
};

}  // namespace halcyte
