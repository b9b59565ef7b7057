/*
 * Drives the webcam effects editor through its public actions and real Qt controls, with the
 * camera, file picker, alert sheets, model download and engine factory replaced by fakes. A test
 * queues the answers for the picker and the sheets first, then acts, then compares three things:
 * the edited value, the values reported to the host, and what the fakes recorded. Work that comes
 * back through the main executor or from a worker is waited for by pumping the fakes. The last
 * test repeats the reporting checks through the live panel that wraps an editor.
 */
#include "halcyte/media/webcam_effects_view.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <fstream>

#include "BrowserBridges/webcam/face_swap_error.h"
#include "BrowserBridges/webcam/face_swap_test_support.h"
#include "Platform/core/log.h"
#include "halcyte/media/face_swap_banner.h"
#include "halcyte/media/live_webcam_effects_view.h"
#include "halcyte/media/name_badge.h"
#include "halcyte/media/preview_picture.h"
#include "halcyte/media/webcam_views_test_support.h"

namespace halcyte {
namespace {

using testing::testFrame;

// Encodes a single-colour picture in memory. The buffer has to be open for writing before QImage
// can save into it, and the result is binary PNG data held in a std::string, so its length counts
// and not a terminating zero.
std::string pngBytes(int width, int height, QColor color) {
  QImage image(width, height, QImage::Format_ARGB32);
  image.fill(color);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes.toStdString();
}

// Shared state for the editors under test. The callbacks capture the fixture, so an editor must
// not outlive it; the editors are locals of the test bodies and therefore go first.
class WebcamEffectsViewTest : public ::testing::Test {
 protected:
  // Attaches onEffectsChanged only after construction, so `written` records edits made to the
  // finished editor, in order. The dismiss callback merely counts.
  std::unique_ptr<WebcamEffectsView> makeEditor(WebcamEffects effects = {}) {
    auto view = std::make_unique<WebcamEffectsView>(fakes.environment(), std::move(effects), std::nullopt,
                                                    [this] { ++dismissals; });
    view->onEffectsChanged = [this](const WebcamEffects& effects) { written.push_back(effects); };
    return view;
  }
  // The stream is a temporary that closes at the end of its statement, so the file is complete on
  // disk before the path is returned. Empty `bytes` still creates a file, of zero length.
  std::filesystem::path file(const std::string& name, const std::string& bytes) {
    auto path = dir / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  testing::WebcamViewFakes fakes;
  testing::TempDir dir;
  std::vector<WebcamEffects> written;
  int dismissals = 0;
};

TEST_F(WebcamEffectsViewTest, TimeZonePickerListsTheTwentyCitiesWithTheirAbbreviations) {
  auto editor = makeEditor();
  QComboBox* zones = editor->timeZonePicker();
  // The two leading rows shift the cities: the city at index i sits in row i + 2, so row 2 is the
  // first city and row 8 is kCities[6], Tokyo.
  ASSERT_EQ(zones->count(), 22);  // "Select…", a divider and the cities
  EXPECT_EQ(zones->itemText(0), "Select…");
  EXPECT_EQ(zones->itemText(8), "Tokyo (JST)");
  EXPECT_EQ(zones->itemText(2), "New York (EDT)");  // the abbreviation of the moment, after the change to summer time
  // No such zone exists, so there is no abbreviation and the label falls back to the identifier.
  EXPECT_EQ(WebcamEffectsView::cityLabel({"Nowhere", "Mars/Olympus"}, testing::kShotTime), "Nowhere (Mars/Olympus)");

  editor->setCityName("Osaka");
  // Emits the signal a user's choice would send; changing the current index from code does not
  // emit it.
  zones->activated(8);
  EXPECT_EQ(editor->effects().timeZoneIdentifier, "Asia/Tokyo");
  EXPECT_EQ(editor->effects().cityName, "Osaka");  // the city is not the zone's
  zones->activated(0);
  EXPECT_EQ(editor->effects().timeZoneIdentifier, "");
  // One write each for the city name, the Tokyo row and the "Select…" row, which clears the zone
  // to an empty string.
  EXPECT_EQ(written.size(), 3u);
}

TEST_F(WebcamEffectsViewTest, CancelPutsBackWhatTheEditorOpenedWithAndDoneKeepsTheEdits) {
  WebcamEffects original;
  original.cityName = "Paris";
  original.timeZoneIdentifier = "Europe/Paris";
  auto editor = makeEditor(original);
  // Showing matters here: the snapshot that "Cancel" restores is taken when the editor opens.
  editor->show();
  editor->setCityName("Berlin");
  editor->setDisplayName("Ada");
  fakes.picker->answers.push_back(file("logo.png", pngBytes(80, 40, Qt::green)));
  editor->pickLogo();
  ASSERT_TRUE(editor->effects().logoPNGData);

  editor->cancel();
  EXPECT_EQ(editor->effects(), original);
  // The restore also goes out through the callback, so a host that stored "Berlin" and the logo
  // gets the original back.
  EXPECT_EQ(written.back(), original);
  EXPECT_EQ(dismissals, 1);

  // Reopened, the snapshot is taken again: "Done" keeps the edits.
  editor->hide();
  // A new show event is needed for a new snapshot, and the counting callback does not hide the
  // widget, so the test closes and reopens it itself.
  editor->show();
  editor->setDisplayTitle("Analyst");
  editor->done();
  EXPECT_EQ(editor->effects().displayTitle, "Analyst");
  EXPECT_EQ(dismissals, 2);
}

TEST_F(WebcamEffectsViewTest, FailedImportsShowTheImageErrorAndKeepTheStoredImages) {
  WebcamEffects original;
  original.logoPNGData = pngBytes(10, 10, Qt::red);
  original.faceSwapImageData = pngBytes(10, 10, Qt::blue);
  auto editor = makeEditor(original);
  // Taken in order, one for each pick: a file without content, text under an image extension, and
  // a dialog the user closed.
  fakes.picker->answers = {file("empty.png", ""), file("notes.jpg", "plain text"), std::nullopt};
  // One answer for each expected sheet, given as an index into its buttons; 0 is the lone "OK".
  fakes.alerts.answer(0);
  fakes.alerts.answer(0);
  editor->pickLogo();
  editor->pickFaceSwapImage();
  editor->pickLogo();  // cancelled: nothing at all
  ASSERT_EQ(fakes.alerts.shown().size(), 2u);
  EXPECT_EQ(fakes.alerts.shown()[0].alert.messageText, "Image Error");
  // The two failures are told apart: a file with no bytes gets this short text, while one whose
  // bytes do not decode as an image gets the longer text below.
  EXPECT_EQ(fakes.alerts.shown()[0].alert.informativeText, "Could not open this file.");
  EXPECT_EQ(fakes.alerts.shown()[1].alert.informativeText,
            "Could not open this file. It may be corrupted or in an unsupported format.");
  EXPECT_EQ(fakes.alerts.shown()[0].alert.buttons, std::vector<std::string>{"OK"});
  EXPECT_EQ(editor->effects(), original);
  EXPECT_TRUE(written.empty());
  // The third entry shows that the cancelled pick did open the dialog, although it left no sheet
  // and no write.
  EXPECT_EQ(fakes.picker->opened, (std::vector<ImageFilePicker::Purpose>{ImageFilePicker::Purpose::logo,
                                                                         ImageFilePicker::Purpose::facePhoto,
                                                                         ImageFilePicker::Purpose::logo}));
}

TEST_F(WebcamEffectsViewTest, EnablingFaceSwapWithoutModelsAsksToDownloadThem) {
  auto editor = makeEditor();
  // Queued before the click because the outcome is checked straight after it. The index follows
  // the button order "Download", "Cancel".
  fakes.alerts.answer(1);  // "Cancel"
  editor->faceSwapToggle()->click();
  // A click flips the checkbox by itself, so the editor has to set it back when the question is
  // declined.
  EXPECT_FALSE(editor->faceSwapToggle()->isChecked());
  EXPECT_FALSE(editor->effects().faceSwapEnabled);
  ASSERT_EQ(fakes.alerts.shown().size(), 1u);
  EXPECT_EQ(fakes.alerts.shown()[0].alert.messageText, "Download Face Swap Models?");
  EXPECT_EQ(fakes.alerts.shown()[0].alert.buttons, (std::vector<std::string>{"Download", "Cancel"}));
  EXPECT_EQ(fakes.downloader->starts, 0);

  fakes.alerts.answer(0);  // "Download"
  editor->faceSwapToggle()->click();
  EXPECT_TRUE(editor->isDownloadingModels());
  EXPECT_FALSE(editor->downloadRow()->isHidden());
  fakes.downloader->progress(0.4);
  EXPECT_DOUBLE_EQ(editor->downloadProgress(), 0.4);

  // The switch again while the download runs: back off, no second question or download.
  editor->faceSwapToggle()->click();
  // Still the declined and the accepted question; the third click added none.
  EXPECT_EQ(fakes.alerts.shown().size(), 2u);
  EXPECT_EQ(fakes.downloader->starts, 1);
  EXPECT_FALSE(editor->effects().faceSwapEnabled);
  EXPECT_TRUE(written.empty());

  // Finishing without a message means success. Only now is the value written, so the host never
  // hears of face swap being on while the models are still loading.
  fakes.downloader->finish();
  EXPECT_FALSE(editor->isDownloadingModels());
  EXPECT_TRUE(editor->effects().faceSwapEnabled);  // what the user asked for
  EXPECT_TRUE(editor->faceSwapToggle()->isChecked());
  ASSERT_EQ(written.size(), 1u);
  EXPECT_TRUE(written[0].faceSwapEnabled);
}

// A build without the models' download locations cannot turn face swap on:
// the editor says so in words instead of offering a download that must fail.
TEST_F(WebcamEffectsViewTest, WithoutModelLocationsTheEditorSaysFaceSwapIsUnavailable) {
  // Set before the editor is built, so that it is already in force when the controls get their
  // first state.
  fakes.downloader->located = false;
  auto editor = makeEditor();
  EXPECT_FALSE(editor->modelsUnavailableLabel()->isHidden());
  EXPECT_TRUE(editor->modelsUnavailableLabel()->text().startsWith("Face swap is not available in this build"));
  EXPECT_FALSE(editor->faceSwapToggle()->isEnabled());
  // QAbstractButton::click() does nothing on a disabled button, so neither a question nor a
  // download can follow.
  editor->faceSwapToggle()->click();
  EXPECT_TRUE(fakes.alerts.shown().empty());
  EXPECT_EQ(fakes.downloader->starts, 0);
  EXPECT_FALSE(editor->effects().faceSwapEnabled);

  // Models already in place need no location.
  fakes.downloader->present = true;
  // `located` is still false here; the presence of the models alone enables the switch.
  auto installed = makeEditor();
  EXPECT_TRUE(installed->modelsUnavailableLabel()->isHidden());
  EXPECT_TRUE(installed->faceSwapToggle()->isEnabled());
}

TEST_F(WebcamEffectsViewTest, AFailedDownloadKeepsItsTextAndTheSwitchOff) {
  auto editor = makeEditor();
  fakes.alerts.answer(0);
  editor->faceSwapToggle()->click();
  // A message passed to finish() stands for failure, and the editor shows it word for word.
  fakes.downloader->finish("Model download failed: HTTP 404 for w600k_r50.onnx");
  EXPECT_EQ(editor->downloadError(), "Model download failed: HTTP 404 for w600k_r50.onnx");
  EXPECT_FALSE(editor->downloadErrorLabel()->isHidden());
  EXPECT_EQ(editor->downloadErrorLabel()->text(), "Model download failed: HTTP 404 for w600k_r50.onnx");
  EXPECT_FALSE(editor->effects().faceSwapEnabled);
  EXPECT_FALSE(fakes.downloader->present);

  // Asking again clears the text when the next download starts.
  fakes.alerts.answer(0);
  // The models are still absent, so the same click leads to the question again and, once accepted,
  // to a second start.
  editor->faceSwapToggle()->click();
  EXPECT_FALSE(editor->downloadError());
  EXPECT_EQ(fakes.downloader->starts, 2);
}

TEST_F(WebcamEffectsViewTest, AnEngineThatCannotBeBuiltIsReportedAndNoProcessorRuns) {
  // With the models in place, switching on goes straight to the value instead of the download
  // question.
  fakes.downloader->present = true;
  int builds = 0;
  // Replaces the engine factory, which runs on a worker; the throw must therefore be carried to
  // the main thread before a sheet can appear.
  fakes.makeEngine = [&](const std::string&) -> std::shared_ptr<FaceSwapEngine> {
    ++builds;
    throw FaceSwapError::noFaceDetected();
  };
  auto editor = makeEditor();
  editor->show();
  fakes.alerts.answer(0);
  LogCapture log;
  editor->setFaceSwapEnabled(true);
  // A build needs both the switch and a photo. The switch alone starts none; the pick below
  // supplies the missing half.
  EXPECT_EQ(builds, 0);  // no photo yet: nothing to build
  fakes.picker->answers.push_back(file("face.png", pngBytes(64, 64, Qt::gray)));
  editor->pickFaceSwapImage();
  ASSERT_TRUE(editor->effects().faceSwapImageData);  // the photo is stored all the same
  // The failure arrives asynchronously, so the main queue is pumped until the sheet has been
  // shown. The same engine text then appears with one prefix in the sheet and another in the log.
  ASSERT_TRUE(fakes.runUntil([&] { return !fakes.alerts.shown().empty(); }));
  EXPECT_EQ(fakes.alerts.shown()[0].alert.informativeText, "Face swap failed: No face detected in the source image");
  EXPECT_TRUE(log.contains("[FaceSwap] engine init failed: No face detected in the source image"));
  EXPECT_FALSE(editor->hasFaceSwapEngine());
  EXPECT_FALSE(editor->preview().hasFrameProcessor());
}

TEST_F(WebcamEffectsViewTest, AFacePhotoBuildsTheEngineAndTheEditorRendersEveryState) {
  // Declared before the editor because the factory holds references to the models and the
  // landmarker, and locals are destroyed in reverse order.
  testing::TestModels models;
  auto landmarker = std::make_shared<testing::ScriptedLandmarker>(testing::photoLandmarks(), std::nullopt);
  fakes.makeEngine = [&](const std::string& photo) {
    return std::make_shared<FaceSwapEngine>(photo, testing::engineSetup(models, landmarker));
  };
  fakes.downloader->present = true;

  // No camera.
  fakes.camera->setFormats(std::nullopt);
  auto editor = makeEditor();
  editor->show();
  EXPECT_TRUE(editor->mirroredPane()->placeholderShown());
  testing::renderShot(*editor, "editor-no-camera");
  editor->hide();

  // Camera with overlays: mirrored on the left, as others see it on the right.
  fakes.camera->setFormats(std::vector<CameraFormat>{{640, 480, 30}});
  WebcamEffects effects;
  effects.cityName = "Tokyo";
  effects.timeZoneIdentifier = "Asia/Tokyo";
  effects.displayName = "Ada Lovelace";
  effects.displayTitle = "Analyst";
  effects.logoPNGData = pngBytes(120, 60, QColor(20, 160, 60));
  // The new editor is constructed before the assignment destroys the old one, which was hidden
  // above.
  editor = makeEditor(effects);
  editor->show();
  fakes.camera->deliver(testFrame());
  // A delivered frame reaches the panes through the main executor, so its pending work must run
  // before the picture is taken.
  fakes.main.runPending();
  QImage shot = testing::renderShot(*editor, "editor-overlays");
  // A pane's geometry is relative to its parent; adding the parent's position gives coordinates in
  // the rendered editor picture.
  const QRect mirrored = editor->mirroredPane()->geometry().translated(editor->mirroredPane()->parentWidget()->pos());
  const QRect received = editor->receivedPane()->geometry().translated(editor->receivedPane()->parentWidget()->pos());
  // The frame's red half is on the left as sent, on the right in the mirror.
  EXPECT_GT(shot.pixelColor(received.left() + 12, received.center().y()).red(), 200);
  // Samples lie 12 pixels inside the pane's edge at mid height, well within one colour half of the
  // frame.
  EXPECT_GT(shot.pixelColor(mirrored.right() - 12, mirrored.center().y()).red(), 200);
  EXPECT_GT(shot.pixelColor(mirrored.left() + 12, mirrored.center().y()).blue(), 200);

  // Face swap on with a photo: the engine is built, the banner shows and the badge rises.
  const int badgeBottom = editor->receivedPane()->overlays()->nameBadge()->geometry().bottom();
  editor->setFaceSwapEnabled(true);
  fakes.picker->answers.push_back(file("face.png", testing::encodedImage(240, 240)));
  editor->pickFaceSwapImage();
  ASSERT_TRUE(fakes.runUntil([&] { return editor->hasFaceSwapEngine(); }));
  EXPECT_TRUE(editor->preview().hasFrameProcessor());
  EXPECT_FALSE(editor->receivedPane()->overlays()->banner()->isHidden());
  // Qt's y axis points down, so a smaller bottom means the badge moved up.
  EXPECT_LT(editor->receivedPane()->overlays()->nameBadge()->geometry().bottom(), badgeBottom);
  fakes.camera->deliver(testFrame());
  // Installing the processor yields no picture by itself; a fresh frame has to be delivered and
  // its processed result awaited.
  ASSERT_TRUE(fakes.runUntil([&] { return !editor->preview().processedFrame().isNull(); }));
  testing::renderShot(*editor, "editor-face-swap");
  EXPECT_TRUE(fakes.alerts.shown().empty());

  // Closing stops camera and processor.
  editor->hide();
  EXPECT_FALSE(fakes.camera->capturing());
  EXPECT_FALSE(editor->preview().hasFrameProcessor());
}

TEST_F(WebcamEffectsViewTest, LivePanelReportsEachChangeOnceAndTheCancelRestore) {
  WebcamEffects original;
  original.displayName = "Ada";
  std::vector<WebcamEffects> reported;
  LiveWebcamEffectsView panel(fakes.environment(), original, "cam-usb",
                              [&](WebcamEffects effects) { reported.push_back(effects); }, [] {});
  panel.show();
  EXPECT_TRUE(reported.empty());  // not for the initial value

  panel.editor()->setDisplayName("Ada L");
  panel.editor()->setDisplayName("Ada L");  // no change: nothing to report
  panel.editor()->setCityName("Oslo");
  // Three setter calls, two reports: the repeated "Ada L" equals the current value and is dropped.
  ASSERT_EQ(reported.size(), 2u);
  EXPECT_EQ(reported[0].displayName, "Ada L");
  EXPECT_EQ(reported[1].cityName, "Oslo");
  EXPECT_EQ(reported[1].displayName, "Ada L");  // the whole value

  // Both edits are undone in one report that carries the complete original value, not one for each
  // field.
  panel.editor()->cancel();
  ASSERT_EQ(reported.size(), 3u);
  EXPECT_EQ(reported[2], original);
  EXPECT_EQ(panel.effects(), original);
}

}  // namespace
}  // namespace halcyte
