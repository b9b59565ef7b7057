#include "halcyte/media/media_preview_view.h"

#include <gtest/gtest.h>

#include "halcyte/media/device_picker.h"
#include "halcyte/media/face_swap_banner.h"
#include "halcyte/media/mic_level_bar.h"
#include "halcyte/media/name_badge.h"
#include "halcyte/media/preview_picture.h"
#include "halcyte/media/webcam_views_test_support.h"

namespace halcyte {
namespace {

using testing::testFrame;

class MediaPreviewViewTest : public ::testing::Test {
 protected:
  std::unique_ptr<MediaPreviewView> makeView(MediaPreviewView::Settings settings = {}) {
    auto view = std::make_unique<MediaPreviewView>(fakes.previewServices(), std::move(settings));
    view->resize(360, 420);
    return view;
  }
  testing::WebcamViewFakes fakes;
};

TEST_F(MediaPreviewViewTest, PickersStartWithDefaultAndListTheHostsDevices) {
  auto view = makeView();
  view->show();
  auto items = [](DevicePicker* picker) {
    std::vector<std::string> texts;
    for (int i = 0; i < picker->count(); ++i) texts.push_back(picker->itemText(i).toStdString());
    return texts;
  };
  EXPECT_EQ(items(view->cameraPicker()), (std::vector<std::string>{"Default", "USB Camera"}));
  EXPECT_EQ(items(view->microphonePicker()), (std::vector<std::string>{"Default", "Headset Microphone"}));
  EXPECT_EQ(items(view->speakerPicker()), (std::vector<std::string>{"Default", "Headset", "HDMI"}));

  // A device plugged in later appears when the picker is rebuilt.
  fakes.backend->lists[MediaDeviceBackend::Kind::camera].push_back({"cam-2", "Second Camera", 0});
  view->cameraPicker()->rebuild();
  EXPECT_EQ(view->cameraPicker()->count(), 3);
}

TEST_F(MediaPreviewViewTest, ChoosingDevicesWritesTheBindingsAndRestartsWhatUsesThem) {
  auto view = makeView({.webcamQuality = WebcamQuality::low});
  std::vector<std::optional<std::string>> cameras, microphones, speakers;
  view->onWebcamDeviceIDChanged = [&](auto id) { cameras.push_back(id); };
  view->onMicrophoneDeviceIDChanged = [&](auto id) { microphones.push_back(id); };
  view->onSpeakerDeviceIDChanged = [&](auto id) { speakers.push_back(id); };
  view->show();
  EXPECT_EQ(fakes.camera->started().size(), 1u);
  EXPECT_EQ(fakes.meter->started.size(), 1u);

  view->cameraPicker()->activated(1);
  view->microphonePicker()->activated(1);
  view->speakerPicker()->activated(2);
  EXPECT_EQ(cameras, (std::vector<std::optional<std::string>>{"cam-usb"}));
  EXPECT_EQ(microphones, (std::vector<std::optional<std::string>>{"mic.headset"}));
  EXPECT_EQ(speakers, (std::vector<std::optional<std::string>>{"out.hdmi"}));
  // The camera restarts in the preview's own preset; the meter takes the microphone itself.
  EXPECT_EQ(fakes.camera->started().back(), (CameraFormat{640, 480, 30}));
  EXPECT_EQ(fakes.meter->started.back(), "mic.headset");
  EXPECT_EQ(fakes.devices->audioInput(), "mic.headset");
  EXPECT_FALSE(fakes.devices->audioOutput());  // the speaker choice is only stored by the host

  view->speakerPicker()->activated(0);
  EXPECT_EQ(speakers.back(), std::nullopt);
}

TEST_F(MediaPreviewViewTest, SwitchesStartAndStopTheirPartsAndDisappearingStopsEverything) {
  auto view = makeView({.enableWebcam = false});
  view->show();
  EXPECT_TRUE(fakes.camera->started().empty());
  EXPECT_FALSE(view->speakerPicker()->isHidden());
  view->setEnableWebcam(true);
  EXPECT_TRUE(fakes.camera->capturing());
  view->setEnableMicrophone(false);
  EXPECT_FALSE(fakes.meter->running());
  view->setWebcamQuality(WebcamQuality::low);
  EXPECT_EQ(fakes.camera->started().back(), (CameraFormat{640, 480, 30}));

  view->preview().setFrameProcessor([](QPainter&, BGRAFrame&) {});
  view->hide();
  EXPECT_FALSE(fakes.camera->capturing());
  EXPECT_FALSE(view->preview().hasFrameProcessor());
}

TEST_F(MediaPreviewViewTest, LevelBarColoursFollowTheLevel) {
  EXPECT_EQ(MicLevelBar::colorFor(0.3f), QColor(52, 199, 89));
  EXPECT_EQ(MicLevelBar::colorFor(0.6f), QColor(255, 204, 0));
  EXPECT_EQ(MicLevelBar::colorFor(0.81f), QColor(255, 59, 48));

  auto view = makeView();
  view->show();
  std::vector<float> samples(1024, 0.25f);
  fakes.meter->deliver(std::as_bytes(std::span(samples)));
  EXPECT_EQ(view->levelBar()->level(), 1.0f);
}

TEST_F(MediaPreviewViewTest, RendersMirroredWithTheOverlaysOrThePlaceholder) {
  fakes.camera->setFormats(std::nullopt);
  auto empty = makeView();
  empty->show();
  EXPECT_TRUE(empty->picture()->placeholderShown());
  testing::renderShot(*empty, "preview-no-camera");

  fakes.camera->setFormats(std::vector<CameraFormat>{{640, 480, 30}});
  WebcamEffects effects;
  effects.displayName = "Ada Lovelace";
  effects.displayTitle = "Analyst";
  effects.cityName = "Tokyo";  // not drawn in this panel
  auto view = makeView({.webcamEffects = effects});
  view->show();
  fakes.camera->deliver(testFrame());
  fakes.main.runPending();
  QImage shot = testing::renderShot(*view, "preview-overlays");
  const QRect area = view->picture()->pictureRect().translated(view->picture()->mapTo(view.get(), QPoint()));
  // Mirrored: the frame's red left half is on the right.
  EXPECT_GT(shot.pixelColor(area.right() - 12, area.center().y()).red(), 200);
  EXPECT_GT(shot.pixelColor(area.left() + 12, area.center().y()).blue(), 200);
  EXPECT_TRUE(view->picture()->overlays()->cityTimeBox()->isHidden());
  // The name badge is mirrored too: bottom right becomes bottom left.
  EXPECT_LT(view->picture()->overlays()->nameBadge()->geometry().center().x(), area.width() / 2);

  effects.faceSwapEnabled = true;
  effects.faceSwapImageData = "photo";
  view->setWebcamEffects(effects);
  EXPECT_TRUE(view->picture()->overlays()->faceSwapBadgeRect().has_value());
  EXPECT_FALSE(view->picture()->overlays()->banner()->isHidden());
  testing::renderShot(*view, "preview-face-swap");

  // Only a time zone: no overlay layer.
  view->setWebcamEffects(WebcamEffects{.timeZoneIdentifier = "Asia/Tokyo"});
  EXPECT_TRUE(view->picture()->overlays()->isHidden());
}

}  // namespace
}  // namespace halcyte

namespace halcyte {
namespace {

// A frame whose every column has its own colour, and its mirror image.
BGRAFrame columnsFrame(int width, int height, bool mirrored, int shade) {
  BGRAFrame frame = ::halcyte::testing::solidFrame(width, height, 0, 0, 0);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const int c = mirrored ? width - 1 - x : x;
      std::uint8_t* p = frame.pixels.data() + y * frame.bytesPerRow + 4 * x;
      p[0] = static_cast<std::uint8_t>(c * 7), p[1] = static_cast<std::uint8_t>(c / 3), p[2] = static_cast<std::uint8_t>(y + shade);
    }
  }
  return frame;
}

// A mirrored live picture is the mirror image of the frame, pixel for
// pixel, at 1:1 and scaled: the same as an unmirrored picture of the frame
// flipped beforehand. Only the columns inside the area are flipped, so an
// error in that range shows at the area's edges.
TEST(PreviewPictureMirroring, AMirroredPictureIsTheFlippedFrameExactly) {
  // Sizes whose picture places the frame at whole coordinates: the mirrored
  // placement is then exactly the unmirrored one.
  for (QSize size : {QSize(1280, 720), QSize(960, 540), QSize(640, 360)}) {
    SCOPED_TRACE(size.width());
    ::halcyte::testing::FakeMainExecutor main;
    WorkerPool workers(1);
    QImage shots[2];
    for (int mirrored = 0; mirrored < 2; ++mirrored) {
      auto camera = std::make_shared<::halcyte::testing::FakeCameraSource>();
      camera->setFormats(std::vector<CameraFormat>{{1280, 720, 30}});
      MediaPreviewModel model(MediaPreviewServices{&main, camera, nullptr, nullptr, &workers, {}});
      PreviewPicture picture(model, EffectOverlayLayer::Rendition::editor,
                             {.video = mirrored == 1, .placeholder = false, .overlays = false});
      picture.resize(size);
      picture.setOverlaysShown(false);
      model.startCamera(std::nullopt, WebcamQuality::medium);
      // Two frames, the second flipped into the first one's buffer.
      camera->deliver(columnsFrame(1280, 720, mirrored == 0, 0));
      main.runPending();
      shots[mirrored] = QImage(picture.size(), QImage::Format_ARGB32_Premultiplied);
      picture.render(&shots[mirrored]);
      camera->deliver(columnsFrame(1280, 720, mirrored == 0, 60));
      main.runPending();
      shots[mirrored].fill(Qt::transparent);
      picture.render(&shots[mirrored]);
      model.stopCamera();
    }
    int differ = 0, firstX = -1;
    for (int y = 0; y < shots[0].height(); ++y) {
      for (int x = 0; x < shots[0].width(); ++x) {
        if (shots[0].pixel(x, y) != shots[1].pixel(x, y) && !differ++) firstX = x;
      }
    }
    EXPECT_EQ(differ, 0) << "pixels differ, the first in column " << firstX;
  }
}

}  // namespace
}  // namespace halcyte
