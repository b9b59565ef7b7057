// The webcam stream end to end on a LoopbackMachine: the simulated guest
// connects over hybrid vsock as the guest's webcam agent would in a VM.

#include <gtest/gtest.h>

#include "BrowserBridges/webcam/webcam_bridge.h"
#include "BrowserBridges/webcam/yuyv_conversion.h"
#include "Platform/core/asio_main_executor.h"
#include "testing/fake_camera_source.h"
#include "testing/loopback_vm_fixture.h"

namespace halcyte {
namespace {

using namespace std::chrono_literals;

// The shifts put the lowest byte first whatever the host's byte order, so 64 becomes the bytes 40
// 00 00 00 in hex.
std::string le32(std::uint32_t v) {
  return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
}

TEST(WebcamOverLoopback, TheGuestReceivesTheHeaderAndAFrame) {
  AsioMainExecutor executor;
  testing::LoopbackVM vm(executor);
  testing::FakeCameraSource camera;
  // The only format is smaller than 640 × 480, so the low quality has no exact match and must
  // stream 64 × 48 at 25, as the header checked below expects.
  camera.setFormats(std::vector<CameraFormat>{{64, 48, 25}});
  WebcamBridge bridge(vm.socketDevice(), executor, camera, std::nullopt, WebcamQuality::low, {});
  bool streaming = false;
  bridge.onStreamingChanged = [&](bool value) { streaming = value; };
  ASSERT_TRUE(vm.boot());
  int channel = vm.guestConnect(WebcamBridge::kPort);
  ASSERT_GT(channel, 0);
  ASSERT_TRUE(executor.runUntil([&] { return streaming; }, 10s));

  const BGRAFrame frame = testing::solidFrame(64, 48, 40, 80, 120);
  ASSERT_TRUE(camera.deliver(frame));
  const std::string yuyv = bgraToYUYV(frame);
  // Four little-endian integers come before the pixels: width, height, rate and the frame's size
  // in bytes, 64 * 2 * 48 = 6144.
  EXPECT_TRUE(vm.waitForGuestReceived(channel, le32(64) + le32(48) + le32(25) + le32(64 * 2 * 48) + yuyv));

  // Closing the guest's end alone must end the stream and the capture.
  vm.guestClose(channel);
  ASSERT_TRUE(executor.runUntil([&] { return !streaming; }, 10s));
  EXPECT_FALSE(camera.capturing());
}

}  // namespace
}  // namespace halcyte
