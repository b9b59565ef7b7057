/*
 * Checks the filtering and choosing of devices against a fake backend whose lists the tests edit,
 * and the microphone level computed from raw audio bytes. The device fixture mixes good audio
 * entries with ones that must be dropped, so the expected lists show both the kept order and the
 * omissions. The level tests need no devices: they build sample buffers by hand and compare with
 * values worked out from the signal.
 */
#include "halcyte/media/host_media_devices.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "halcyte/media/microphone_meter.h"
#include "testing/fake_media_device_backend.h"

namespace halcyte {
namespace {

using Kind = MediaDeviceBackend::Kind;

class HostMediaDevicesTest : public ::testing::Test {
 protected:
  HostMediaDevicesTest() {
    backend->lists[Kind::camera] = {{"/dev/video2", "USB Camera", 0}, {"/dev/video0", "Integrated Camera", 0}};
    backend->lists[Kind::audioInput] = {
        {"alsa_input.usb-headset", "Headset Microphone", 1},
        {"alsa_input.pci-mic", "Built-in Microphone", 2},
        {"alsa_output.usb-headset.monitor", "Monitor of Headset", 2},
        {"", "Nameless id", 2},
    };
    // The second entry fails on its zero channels and the third on its empty name, each being
    // valid otherwise, so each condition is tested by itself.
    backend->lists[Kind::audioOutput] = {
        {"alsa_output.usb-headset", "Headset Speakers", 2},
        {"alsa_output.hdmi", "HDMI (no channels)", 0},
        {"alsa_output.unnamed", "", 2},
        {"alsa_output.pci-speakers", "Speakers", 2},
    };
  }

  // Declared before `devices`, since members are initialised in that order and `devices` is built
  // from it. The constructor body fills the lists afterwards, which works because both hold the
  // same backend.
  std::shared_ptr<testing::FakeMediaDeviceBackend> backend = std::make_shared<testing::FakeMediaDeviceBackend>();
  HostMediaDevices devices{backend};
};

TEST_F(HostMediaDevicesTest, ListsKeepDiscoveryOrderAndSkipWhatIsNoDeviceOfTheirKind) {
  EXPECT_EQ(devices.cameras(),
            (std::vector<MediaDevice>{{"/dev/video2", "USB Camera"}, {"/dev/video0", "Integrated Camera"}}));
  // The headset is in both audio lists; the monitor source and an entry
  // without an id are no microphones.
  EXPECT_EQ(devices.microphones(), (std::vector<MediaDevice>{{"alsa_input.usb-headset", "Headset Microphone"},
                                                             {"alsa_input.pci-mic", "Built-in Microphone"}}));
  // No channels, or no readable name: no speaker. Input-only devices never appear.
  EXPECT_EQ(devices.speakers(), (std::vector<MediaDevice>{{"alsa_output.usb-headset", "Headset Speakers"},
                                                          {"alsa_output.pci-speakers", "Speakers"}}));
  // Asked afresh every time.
  devices.cameras();
  // One query comes from the first expectation and one from the bare call above; a cached list
  // would leave the count at 1.
  EXPECT_EQ(backend->queries[Kind::camera], 2);
}

TEST_F(HostMediaDevicesTest, NoCameraIsAnEmptyList) {
  backend->lists[Kind::camera].clear();
  EXPECT_TRUE(devices.cameras().empty());
}

TEST_F(HostMediaDevicesTest, ChoosingADeviceRecordsItAndUnknownIdsChangeNothing) {
  EXPECT_FALSE(devices.audioInput());
  devices.setDefaultAudioInput("alsa_input.pci-mic");
  devices.setDefaultAudioOutput("alsa_output.usb-headset");
  EXPECT_EQ(devices.audioInput(), "alsa_input.pci-mic");
  EXPECT_EQ(devices.audioOutput(), "alsa_output.usb-headset");

  // A vanished device, a camera's id, a monitor and a speaker without
  // channels are not choices; the current one is chosen again harmlessly.
  backend->lists[Kind::audioInput].erase(backend->lists[Kind::audioInput].begin());
  // The headset was the list's first entry and has just been erased, so its id now names nothing
  // and the earlier choice must survive it.
  for (const char* id : {"alsa_input.usb-headset", "/dev/video0", "alsa_output.usb-headset.monitor"})
    devices.setDefaultAudioInput(id);
  devices.setDefaultAudioOutput("alsa_output.hdmi");
  devices.setDefaultAudioOutput("alsa_output.usb-headset");
  EXPECT_EQ(devices.audioInput(), "alsa_input.pci-mic");
  EXPECT_EQ(devices.audioOutput(), "alsa_output.usb-headset");
}

// Copies the samples as they lie in memory, so the buffer has the machine's own byte order.
std::vector<std::byte> floatBuffer(const std::vector<float>& samples) {
  std::vector<std::byte> bytes(samples.size() * sizeof(float));
  std::memcpy(bytes.data(), samples.data(), bytes.size());
  return bytes;
}

TEST(MicrophoneLevelTest, FourTimesTheRmsOfChannelZeroClippedAtOne) {
  const AudioBufferFormat mono{AudioBufferFormat::Sample::float32, 1, 48000};
  struct Case {
    const char* name;
    float amplitude;  // a constant signal: its RMS is its magnitude
    float level;
  };
  // 4 × 0.15 gives 0.6, 4 × 0.25 just reaches 1, and full scale would give 4 without the cap. The
  // amplitude of -1 also shows that the sign does not matter.
  for (const Case& c : {Case{"silence", 0, 0}, Case{"rms 0.15 (yellow)", 0.15f, 0.6f},
                        Case{"rms 0.25 (red)", 0.25f, 1}, Case{"full scale", -1, 1}}) {
    auto buffer = floatBuffer(std::vector<float>(1024, c.amplitude));
    EXPECT_NEAR(microphoneLevel(buffer, mono), c.level, 1e-5) << c.name;
  }
  std::vector<float> sine(1024);
  for (std::size_t i = 0; i < sine.size(); ++i) sine[i] = std::sin(static_cast<float>(i) * 0.1f) * 0.1f;
  // A sine of amplitude 0.1 has an RMS of 0.1 / √2 ≈ 0.0707, so the level is near 0.283. The
  // tolerance is wider than above because 1024 steps of 0.1 radian make about 16.3 periods, not a
  // whole number.
  EXPECT_NEAR(microphoneLevel(floatBuffer(sine), mono), 4 * 0.1 / std::sqrt(2.0), 0.01);
}

TEST(MicrophoneLevelTest, OnlyChannelZeroCountsAndBadFormatsGiveZero) {
  // Stereo int16: loud right channel, silent left one.
  std::vector<std::int16_t> stereo;
  // Samples are interleaved, channel 0 first in each pair, so a level above 0 would mean that
  // channel 1 was counted.
  for (int i = 0; i < 1024; ++i) stereo.insert(stereo.end(), {std::int16_t(0), std::int16_t(30000)});
  std::vector<std::byte> bytes(stereo.size() * 2);
  std::memcpy(bytes.data(), stereo.data(), bytes.size());
  EXPECT_EQ(microphoneLevel(bytes, {AudioBufferFormat::Sample::int16, 2, 44100}), 0);

  // At 0.5 this signal would read as 1 in a good format, so a 0 below comes from the format and
  // not from silence.
  auto loud = floatBuffer(std::vector<float>(1024, 0.5f));
  EXPECT_EQ(microphoneLevel(loud, {AudioBufferFormat::Sample::float32, 0, 48000}), 0);  // no channels
  EXPECT_EQ(microphoneLevel(loud, {AudioBufferFormat::Sample::unknown, 1, 48000}), 0);
  EXPECT_EQ(microphoneLevel({}, {AudioBufferFormat::Sample::float32, 1, 48000}), 0);  // no frames
  EXPECT_FALSE((AudioBufferFormat{AudioBufferFormat::Sample::float32, 0, 48000}.meterable()));
  EXPECT_FALSE((AudioBufferFormat{AudioBufferFormat::Sample::float32, 1, 0}.meterable()));
}

}  // namespace
}  // namespace halcyte
