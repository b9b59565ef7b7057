/*
 * Runs the bridge against a fake socket device, camera and main executor and checks the exact
 * bytes a guest receives. A test makes a bridge, connects as the guest, delivers frames through
 * the camera and reads the records from its descriptor; streaming_ collects what the bridge
 * reports. Rendering happens on real worker threads while main-sequence work runs from the test,
 * so conditions are awaited with pumpUntil and a dropped frame can be delivered again. One test
 * calls the quality queries directly, without a bridge object.
 */
#include "BrowserBridges/webcam/webcam_bridge.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <map>

#include "BrowserBridges/webcam/face_swap_test_support.h"
#include "BrowserBridges/webcam/webcam_quality_preset.h"
#include "BrowserBridges/webcam/yuyv_conversion.h"
#include "Platform/core/log.h"
#include "SandboxEngine/bridges/bridge_test_support.h"
#include "testing/fake_camera_source.h"
#include "testing/fake_socket_device.h"

namespace halcyte {
namespace {

using namespace std::chrono_literals;
using testing::pumpUntil;

// Starts at the highest byte, so 00 05 00 00 gives 0x500, which is 1280. The cast to an unsigned
// byte keeps a char of 0x80 or above from being sign-extended over the bytes already read.
std::uint32_t le32(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<std::uint8_t>(bytes[at + i]);
  return v;
}

class WebcamBridgeTest : public ::testing::Test {
 protected:
  void TearDown() override { bridge_.reset(); }

  // Puts the fixture's worker pool in place of whatever options names. Assigning to bridge_
  // destroys an earlier bridge only after the new one is built, so tests that make several reset
  // it first and two bridges do not claim the port together.
  void make(WebcamEffects effects = {}, WebcamQuality quality = WebcamQuality::medium,
            WebcamBridge::Options options = {}) {
    options.workers = &workers_;
    bridge_ = std::make_unique<WebcamBridge>(device_, main_, camera_, std::nullopt, quality, std::move(effects),
                                             std::move(options));
    bridge_->onStreamingChanged = [this](bool streaming) { streaming_.push_back(streaming); };
  }

  UniqueFd connect() {
    auto fd = device_.connectFromGuest(WebcamBridge::kPort);
    EXPECT_TRUE(fd);
    EXPECT_TRUE(pumpUntil(main_, [&] { return bridge_->isConnected(); }));
    // Runs what is still queued once the connection shows, so that a test can look at streaming_
    // and the camera at once.
    main_.runPending();
    return fd ? std::move(*fd) : UniqueFd();
  }

  // Delivers `frame` until it is taken (a frame that meets the previous
  // one still in flight is dropped, and sends nothing), then reads its
  // record, with the header when `expectHeader`.
  std::string sendFrame(const UniqueFd& guest, const BGRAFrame& frame, bool expectHeader = false) {
    const std::size_t size = (expectHeader ? 12 : 0) + 4 + frame.yuyvBytes();
    for (int attempt = 0; attempt < 20; ++attempt) {
      camera_.deliver(frame);
      // One byte is enough to tell whether the frame was taken. If nothing comes within the wait,
      // the frame counts as dropped and is delivered again; after 20 tries an empty string comes
      // back.
      std::string head = testing::receive(guest, 1, 2000);
      if (head.empty()) continue;
      return head + testing::receive(guest, size - head.size(), 2000);
    }
    return {};
  }

  testing::FakeMainExecutor main_;
  testing::FakeSocketDevice device_;
  testing::FakeCameraSource camera_;
  WorkerPool workers_{2};
  std::vector<bool> streaming_;
  std::unique_ptr<WebcamBridge> bridge_;  // last: goes first
};

// The first bytes of a connection are the header, then length-prefixed
// frames of width × 2 × height; a new connection gets a new header.
TEST_F(WebcamBridgeTest, StreamsAHeaderThenRecordsAndAFreshHeaderAfterReconnecting) {
  make();
  for (int connection = 0; connection < 2; ++connection) {
    UniqueFd guest = connect();
    EXPECT_EQ(streaming_.back(), true);
    std::string bytes = sendFrame(guest, testing::solidFrame(1280, 720, 255, 255, 255), true);
    ASSERT_EQ(bytes.size(), 12u + 4 + 1843200) << connection;
    EXPECT_EQ(le32(bytes, 0), 1280u);
    EXPECT_EQ(le32(bytes, 4), 720u);
    EXPECT_EQ(le32(bytes, 8), 30u);
    EXPECT_EQ(le32(bytes, 12), 1843200u);
    // White in limited-range YUV: luma 235 (0xeb) and neutral chroma 128 (0x80). Black below has
    // luma 16 (0x10).
    EXPECT_EQ(bytes.substr(16, 4), std::string("\xeb\x80\xeb\x80", 4));
    std::string second = sendFrame(guest, testing::solidFrame(1280, 720, 0, 0, 0));
    ASSERT_EQ(second.size(), 4u + 1843200) << "no second header";
    EXPECT_EQ(second.substr(4, 4), std::string("\x10\x80\x10\x80", 4));

    guest.reset();
    EXPECT_TRUE(pumpUntil(main_, [&] { return !bridge_->isConnected(); }));
    EXPECT_FALSE(camera_.capturing());
  }
  EXPECT_EQ(streaming_, (std::vector<bool>{true, false, true, false}));
}

TEST_F(WebcamBridgeTest, CropsAnOddWidthAndTruncatesTheAnnouncedRate) {
  camera_.setFormats(std::vector<CameraFormat>{{641, 480, 29.97}, {1280, 720, 0}});
  make({}, WebcamQuality::low);
  UniqueFd guest = connect();
  // The frame is 641 pixels wide, yet length, header and pixels are those of a 640-pixel one: 640
  // × 2 × 480 = 614400 bytes. The camera itself is still started with the uncropped format.
  std::string bytes = sendFrame(guest, testing::solidFrame(641, 480, 1, 2, 3), true);
  ASSERT_EQ(bytes.size(), 12u + 4 + 640 * 2 * 480);
  EXPECT_EQ(le32(bytes, 0), 640u);
  EXPECT_EQ(le32(bytes, 8), 29u);
  EXPECT_EQ(le32(bytes, 12), 640u * 2 * 480);
  EXPECT_EQ(bytes.substr(16), bgraToYUYV(testing::solidFrame(640, 480, 1, 2, 3)));
  EXPECT_EQ(camera_.started(), (std::vector<CameraFormat>{{641, 480, 29.97}}));
}

TEST_F(WebcamBridgeTest, ACameraWithoutRatesAnnouncesThirty) {
  // A rate of 0 is below 1, so kDefaultFrameRate is announced.
  camera_.setFormats(std::vector<CameraFormat>{{1280, 720, 0}});
  make();
  UniqueFd guest = connect();
  std::string bytes = sendFrame(guest, testing::solidFrame(1280, 720, 0, 0, 0), true);
  ASSERT_GE(bytes.size(), 12u);
  EXPECT_EQ(le32(bytes, 8), 30u);
}

// Without capture the guest stays connected and idle, and nothing claims
// that the camera streams.
TEST_F(WebcamBridgeTest, NoCaptureLeavesTheConnectionIdleAndUnreported) {
  struct Case {
    const char* name;
    std::optional<std::vector<CameraFormat>> formats;
    std::optional<CameraSource::StartFailure> failure;
    const char* line;
  } cases[] = {
      {"no camera", std::nullopt, std::nullopt, "[Webcam] no camera available\n"},
      {"input refused", std::vector<CameraFormat>{{1280, 720, 30}}, CameraSource::StartFailure::inputRefused,
       "[Webcam] cannot add camera input\n"},
      {"output refused", std::vector<CameraFormat>{{1280, 720, 30}}, CameraSource::StartFailure::outputRefused,
       "[Webcam] cannot add video output\n"},
  };
  for (const auto& c : cases) {
    camera_.setFormats(c.formats);
    camera_.failStarts(c.failure);
    make();
    // Capturing starts after make(), so the text holds only what connecting logs. The comparison
    // is exact: a new line logged on this path, or debug output switched on, breaks it.
    LogCapture log;
    UniqueFd guest = connect();
    EXPECT_EQ(log.text(), std::string("[Webcam] startCapture: quality=medium preset=1280x720\n") + c.line) << c.name;
    EXPECT_TRUE(streaming_.empty()) << c.name;
    EXPECT_TRUE(bridge_->isConnected()) << c.name;
    EXPECT_FALSE(camera_.deliver(testing::solidFrame(2, 2, 0, 0, 0))) << c.name;
    // The guest gets not even a header, since that goes out with the first frame.
    EXPECT_EQ(testing::receive(guest, SIZE_MAX, 100), "") << c.name;
    bridge_.reset();
  }
}

TEST(WebcamQualities, PresetsAndTheStaticQueries) {
  // 640 × 480 is listed twice, the slower rate first, so that picking the first match would fail
  // the low case.
  const std::vector<CameraFormat> full{{320, 240, 30}, {640, 480, 15}, {640, 480, 30}, {1280, 720, 30},
                                       {1920, 1080, 30}};
  const std::vector<CameraFormat> hdOnly{{1920, 1080, 30}, {3840, 2160, 15}};
  struct Case {
    const char* name;
    std::vector<CameraFormat> formats;
    WebcamQuality quality;
    CameraFormat selected;
  } cases[] = {
      {"low: the fastest 640 × 480", full, WebcamQuality::low, {640, 480, 30}},
      {"medium", full, WebcamQuality::medium, {1280, 720, 30}},
      {"high: the largest", full, WebcamQuality::high, {1920, 1080, 30}},
      {"medium missing: the largest below", {{640, 480, 30}, {1920, 1080, 30}}, WebcamQuality::medium,
       {640, 480, 30}},
      {"nothing below: the smallest", hdOnly, WebcamQuality::low, {1920, 1080, 30}},
  };
  for (const auto& c : cases) EXPECT_EQ(WebcamQualityPreset::select(c.formats, c.quality), c.selected) << c.name;

  testing::FakeCameraSource camera;
  camera.setFormats(full);
  EXPECT_EQ(WebcamBridge::supportedQualities(camera, "any"),
            (std::vector<WebcamQuality>{WebcamQuality::low, WebcamQuality::medium, WebcamQuality::high}));
  EXPECT_EQ(WebcamBridge::queryCameraResolution(camera, std::nullopt, WebcamQuality::high), std::pair(1920, 1080));
  // select still answers low for these formats, with 1920 × 1080, but supportedQualities does not
  // offer it.
  camera.setFormats(hdOnly);
  EXPECT_EQ(WebcamBridge::supportedQualities(camera, std::nullopt), (std::vector<WebcamQuality>{WebcamQuality::high}));
  camera.setFormats(std::nullopt);
  EXPECT_EQ(WebcamBridge::supportedQualities(camera, "gone"), (std::vector<WebcamQuality>{WebcamQuality::high}));
  EXPECT_EQ(WebcamBridge::queryCameraResolution(camera, "gone", WebcamQuality::medium), std::pair(640, 480));
}

// Frames that meet the previous one still in flight are dropped: the host
// holds at most one frame for a guest that does not read.
TEST_F(WebcamBridgeTest, AGuestThatStopsReadingLosesFramesNotMemory) {
  make();
  UniqueFd guest = connect();
  const auto frame = testing::solidFrame(1280, 720, 9, 9, 9);
  // Nobody reads during this loop, so a record that does not fit the socket's buffers keeps busy
  // set and the following frames are dropped.
  for (int i = 0; i < 40; ++i) camera_.deliver(frame);
  std::string bytes = testing::receive(guest, SIZE_MAX, 500);
  ASSERT_GE(bytes.size(), 12u + 4 + 1843200);
  std::size_t records = (bytes.size() - 12) / (4 + 1843200);
  // The division discards a remainder, so the equality fails if a record was cut: two records give
  // 12 + 2 × 1843204 = 3686420 bytes.
  EXPECT_EQ(bytes.size(), 12 + records * (4 + 1843200)) << "only whole records";
  EXPECT_LT(records, 40u);
  EXPECT_TRUE(bridge_->isConnected());
}

// A guest that closes, or stops receiving so that writes fail, ends the
// stream once; later frames are ignored.
TEST_F(WebcamBridgeTest, AGoneGuestIsOneDisconnect) {
  // The two ways differ in what the bridge can notice: a closed descriptor ends the connection,
  // while after SHUT_RD it stays open and a failing write has to reveal that nobody reads.
  for (bool closes : {true, false}) {
    streaming_.clear();
    make();
    UniqueFd guest = connect();
    ASSERT_FALSE(sendFrame(guest, testing::solidFrame(640, 480, 0, 0, 0), true).empty());
    if (closes)
      guest.reset();
    else
      ::shutdown(guest.get(), SHUT_RD);
    // A single frame may be dropped while the previous one is in flight, so up to five are
    // offered, with up to 200 ms of main-sequence work after each.
    for (int i = 0; i < 5 && camera_.capturing(); ++i) {
      camera_.deliver(testing::solidFrame(640, 480, 0, 0, 0));
      pumpUntil(main_, [&] { return !camera_.capturing(); }, 200ms);
    }
    EXPECT_TRUE(pumpUntil(main_, [&] { return !bridge_->isConnected(); })) << closes;
    main_.runPending();
    EXPECT_EQ(streaming_, (std::vector<bool>{true, false})) << closes;
    EXPECT_FALSE(camera_.capturing());
    bridge_.reset();
  }
}

// Builds engines with a scripted landmarker and records which photo each was made from. The
// factory runs on the test's thread at construction and on workers later, so mutex_ guards the map
// and the count; the engine itself is built before the lock is taken, which lets two builds
// overlap.
class CountingEngines {
 public:
  explicit CountingEngines(const testing::TestModels& models) : models_(models) {}
  OverlayRenderer::EngineFactory factory() {
    return [this](const std::string& photo) {
      auto landmarker = std::make_shared<testing::ScriptedLandmarker>(testing::photoLandmarks(), std::nullopt);
      auto engine = std::make_shared<FaceSwapEngine>(photo, testing::engineSetup(models_, landmarker));
      std::lock_guard lock(mutex_);
      photos_[engine.get()] = photo;
      ++built_;
      return engine;
    };
  }
  int built() {
    std::lock_guard lock(mutex_);
    return built_;
  }
  std::string photoOf(const std::shared_ptr<OverlayRenderer>& renderer) {
    std::lock_guard lock(mutex_);
    return renderer && renderer->faceSwapEngine() ? photos_[renderer->faceSwapEngine().get()] : "<none>";
  }

 private:
  const testing::TestModels& models_;
  std::mutex mutex_;
  std::map<const FaceSwapEngine*, std::string> photos_;
  int built_ = 0;
};

// A change that leaves the face inputs alone keeps the engine and takes
// effect at once; a new photo is built on a worker while the old renderer
// serves; an older build that finishes late is not installed.
TEST_F(WebcamBridgeTest, EffectChangesKeepOrRebuildTheEngine) {
  testing::TestModels models;
  CountingEngines engines(models);
  const std::string photoA = testing::encodedImage(300, 300, "PNG", Qt::red);
  const std::string photoB = testing::encodedImage(300, 300, "PNG", Qt::green);
  const std::string photoC = testing::encodedImage(300, 300, "PNG", Qt::blue);
  WebcamEffects effects{.cityName = "Oslo", .faceSwapEnabled = true, .faceSwapImageData = photoA};
  WebcamBridge::Options options;
  options.makeEngine = engines.factory();
  make(effects, WebcamQuality::medium, options);
  ASSERT_EQ(engines.built(), 1) << "built at construction";
  // Held for the whole test, so its address cannot be reused and the comparison below really tells
  // two renderers apart.
  auto first = bridge_->overlayRenderer();

  effects.cityName = "Rome";
  bridge_->updateEffects(effects);
  EXPECT_NE(bridge_->overlayRenderer(), first);
  EXPECT_EQ(bridge_->overlayRenderer()->effects().cityName, "Rome");
  EXPECT_EQ(bridge_->overlayRenderer()->faceSwapEngine(), first->faceSwapEngine());
  EXPECT_EQ(engines.built(), 1);

  LogCapture log;
  auto beforeRebuild = bridge_->overlayRenderer();
  effects.faceSwapImageData = photoB;
  // Nothing pumps the main executor between the two updates, so no result can be installed yet,
  // and with two workers either build may finish first.
  bridge_->updateEffects(effects);
  effects.faceSwapImageData = photoC;
  bridge_->updateEffects(effects);
  EXPECT_EQ(bridge_->overlayRenderer(), beforeRebuild) << "the old renderer serves until the new one is ready";
  EXPECT_TRUE(pumpUntil(main_, [&] { return engines.photoOf(bridge_->overlayRenderer()) == photoC; }));
  // One build each for A, B and C; the change of city added none. Whenever B arrives, its photo
  // differs from the current one and the posted task returns early.
  EXPECT_TRUE(pumpUntil(main_, [&] { return engines.built() == 3; }));
  main_.runPending();
  EXPECT_EQ(engines.photoOf(bridge_->overlayRenderer()), photoC) << "the stale build of B is dropped";
  EXPECT_EQ(bridge_->overlayRenderer()->effects().cityName, "Rome");
  EXPECT_TRUE(log.contains("[Webcam] effects updated (face swap rebuilt)\n"));

  bridge_->updateEffects(WebcamEffects{});
  EXPECT_EQ(bridge_->overlayRenderer(), nullptr);
  EXPECT_TRUE(log.contains("[Webcam] effects cleared\n"));
}

// The running capture takes up a new renderer for its next frame.
TEST_F(WebcamBridgeTest, TheRunningStreamUsesTheNewEffects) {
  // Without effects there is no renderer, so the record is plain bgraToYUYV output.
  make();
  UniqueFd guest = connect();
  const auto frame = testing::solidFrame(1280, 720, 255, 0, 0);
  std::string plain = sendFrame(guest, frame, true).substr(16);
  EXPECT_EQ(plain, bgraToYUYV(frame));
  bridge_->updateEffects(WebcamEffects{.displayName = "Ada"});
  std::string badged = sendFrame(guest, frame).substr(4);
  ASSERT_EQ(badged.size(), plain.size());
  EXPECT_NE(badged, plain);
  // Rendering draws into the frame it is given, so the expected bytes come from a copy.
  BGRAFrame expected = frame;
  EXPECT_EQ(badged, OverlayRenderer(WebcamEffects{.displayName = "Ada"}, nullptr).renderOverlayAndConvert(expected));
}

// With a face-swap engine, frames closer than 1/12 s to the last one sent
// are dropped before any drawing.
TEST_F(WebcamBridgeTest, CapsFaceSwappedFramesAtTwelveASecond) {
  testing::TestModels models;
  CountingEngines engines(models);
  // Shared because Options is copied, atomic because the strand reads the clock while the test
  // moves it.
  auto now = std::make_shared<std::atomic<std::int64_t>>(1'000'000'000);
  WebcamBridge::Options options;
  options.makeEngine = engines.factory();
  options.steadyNow = [now] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(now->load())); };
  make(WebcamEffects{.faceSwapEnabled = true, .faceSwapImageData = testing::encodedImage(300, 300)},
       WebcamQuality::medium, options);
  UniqueFd guest = connect();
  const auto frame = testing::solidFrame(640, 480, 0, 0, 0);
  ASSERT_FALSE(sendFrame(guest, frame, true).empty());
  *now += 50'000'000;
  // 50 ms is under the 83.3 ms interval. Repeating also shows that a drop leaves the stamp alone:
  // if drops renewed it, the frame at 90 ms would be only 40 ms after the last and be dropped too.
  for (int i = 0; i < 5; ++i) {
    camera_.deliver(frame);
    EXPECT_EQ(testing::receive(guest, SIZE_MAX, 100), "") << "50 ms after the last";
  }
  *now += 40'000'000;
  EXPECT_EQ(sendFrame(guest, frame).size(), 4u + 640 * 2 * 480) << "90 ms after the last";
}

}  // namespace
}  // namespace halcyte
