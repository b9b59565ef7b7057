// What the application hands its pools reaches the session document the
// guest's configuration agent receives: the camera's size from the probe
// the launch installs, a managed profile's settings from the lookup the
// application state gives each pool, and the mTLS material of its claim.

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "Platform/core/encoding.h"
#include "halcyte/app-state/app_state_test_support.h"
#include "halcyte/delegate/launch.h"
#include "testing/fake_camera_source.h"

namespace halcyte::testing {
namespace {

// A camera that remembers on which threads it was asked for its formats.
class ThreadRecordingCamera final : public CameraSource {
 public:
  std::optional<std::vector<CameraFormat>> formats(const std::optional<std::string>& cameraID) override {
    {
      std::lock_guard lock(mutex_);
      askedOn_.push_back(std::this_thread::get_id());
    }
    return camera.formats(cameraID);
  }
  Result<void, StartFailure> start(const std::optional<std::string>& id, const CameraFormat& format,
                                   FrameHandler onFrame) override {
    return camera.start(id, format, std::move(onFrame));
  }
  void stop() override { camera.stop(); }
  std::vector<std::thread::id> askedOn() const {
    std::lock_guard lock(mutex_);
    return askedOn_;
  }

  FakeCameraSource camera;

 private:
  mutable std::mutex mutex_;
  std::vector<std::thread::id> askedOn_;
};

class FixedManagedLookup final : public ManagedProfileLookup {
 public:
  explicit FixedManagedLookup(UUID id) : id_(id) {}
  std::optional<nlohmann::json> settings(const UUID& id) override {
    if (id != id_) return std::nullopt;
    return nlohmann::json{{"corporateWebsites", {"intra.acme.test"}}};
  }
  std::optional<std::string> traceEndpoint() override { return std::nullopt; }

 private:
  UUID id_;
};

// The document in the simulated agent's "sim: config <length> <hex>" line.
nlohmann::json pushedDocument(const std::string& console) {
  auto at = console.find("sim: config ");
  if (at == std::string::npos) return nullptr;
  std::istringstream line(console.substr(at + 12));
  std::size_t length = 0;
  std::string hex;
  line >> length >> hex;
  return nlohmann::json::parse(hexDecode(hex).value_or(""), nullptr, false);
}

struct LaunchPoolInputsTest : AppStateFixture {
  std::shared_ptr<ThreadRecordingCamera> camera = std::make_shared<ThreadRecordingCamera>();
  UUID managedID = UUID::random();

  void SetUp() override {
    AppStateFixture::SetUp();
    guestArguments = {"--alias", "/usr/local/bin/on-boot.sh=echo HALCYTE_NET_OK;sim-agent 5000"};
    Launch::installWebcamProbe(camera);
    customize = [this](AppState::Environment& env) {
      env.managedProfiles = std::make_shared<FixedManagedLookup>(managedID);
    };
  }
  void TearDown() override {
    AppStateFixture::TearDown();
    VMPool::webcamResolutionProbe() = nullptr;
  }

  // Claims a VM of the state's pool for `config` and returns the document its guest got.
  nlohmann::json claimDocument(VMConfig config, std::optional<UUID> profileID,
                               std::optional<ManagedMTLSMaterial> mtls = std::nullopt) {
    ClaimRequest request{std::move(config)};
    request.profileID = profileID;
    request.mtls = std::move(mtls);
    std::optional<WarmVM> vm;
    bool done = false;
    spawn(state->pool()->claim(std::move(request)), [&](std::optional<std::optional<WarmVM>> value, std::exception_ptr) {
      if (value) vm = *value;
      done = true;
    });
    EXPECT_TRUE(pumpUntil([&] { return done; }));
    if (!vm) {
      ADD_FAILURE() << state->pool()->lastClaimErrorDescription().value_or("no claim error");
      return nullptr;
    }
    EXPECT_TRUE(pumpUntil([&] { return vm->serialWaiter->bufferedText().find("sim: config") != std::string::npos; }));
    auto document = pushedDocument(vm->serialWaiter->bufferedText());
    bool released = false;
    spawn(state->pool()->releaseResources(*vm), [&](std::optional<bool>, std::exception_ptr) { released = true; });
    EXPECT_TRUE(pumpUntil([&] { return released; }));
    return document;
  }
};

// A webcam session is told the size the camera delivers, asked off the main
// thread; an enrolled profile's session gets the mTLS material its claim
// brings and its managed settings, which no other session gets.
TEST_F(LaunchPoolInputsTest, TheClaimedGuestGetsTheCamerasSizeAndTheManagedProfilesSettings) {
  camera->camera.setFormats(std::vector<CameraFormat>{{800, 600, 30}});
  writeBootableImage();
  makeReady();
  state->checkState();
  ASSERT_TRUE(state->pool());

  VMConfig config({2, "us", true, "en_US"});
  config.enableWebcam = true;
  auto document = claimDocument(config, managedID, ManagedMTLSMaterial{"CERT", "KEY", "CA"});
  ASSERT_TRUE(document.is_object());
  EXPECT_EQ(document["webcamWidth"], 800);
  EXPECT_EQ(document["webcamHeight"], 600);
  ASSERT_FALSE(camera->askedOn().empty());
  for (auto id : camera->askedOn()) EXPECT_NE(id, std::this_thread::get_id());
  EXPECT_EQ(document["mtls"]["certPem"], "CERT");
  EXPECT_EQ(document["mtls"]["keyPem"], "KEY");
  EXPECT_EQ(document["corporateGuard"]["corporateWebsites"], nlohmann::json::array({"intra.acme.test"}));

  config.enableWebcam = false;
  auto plain = claimDocument(config, UUID::random());
  ASSERT_TRUE(plain.is_object());
  EXPECT_FALSE(plain.contains("webcamWidth"));
  EXPECT_FALSE(plain.contains("mtls"));
  EXPECT_FALSE(plain.contains("corporateGuard"));
}

}  // namespace
}  // namespace halcyte::testing
