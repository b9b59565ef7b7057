/*
 * Builds the preview's widgets and ties them to a MediaPreviewModel that the view owns. Values
 * from the host enter through the setters and are kept in settings_; a user's pick goes from a
 * picker into settings_, then to the host's callback, and for camera and microphone on to the
 * model. Showing and hiding the widget start and stop capture, with appeared_ recording which
 * state holds, so changes made while hidden are just stored and used at the next show.
 */
#include "halcyte/media/media_preview_view.h"

#include <QCoreApplication>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QShowEvent>
#include <QVBoxLayout>

#include "halcyte/media/device_picker.h"
#include "halcyte/media/mic_level_bar.h"
#include "halcyte/media/overlay_drawing.h"
#include "halcyte/media/preview_picture.h"

namespace halcyte {
namespace {

// The translation context is written out because this is a free function without a tr() of its
// own. Adding the field to the layout makes the row its parent, whatever parent it was created
// with.
QWidget* labelled(const char* label, QWidget* field, QWidget* parent) {
  auto* row = new QWidget(parent);
  auto* layout = new QFormLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addRow(QCoreApplication::translate("MediaPreviewView", label), field);
  return row;
}

}  // namespace

MediaPreviewView::MediaPreviewView(MediaPreviewServices services, Settings settings, QWidget* parent)
    : QWidget(parent), settings_(std::move(settings)), preview_(std::make_unique<MediaPreviewModel>(services)) {
  // The list functions below capture this shared pointer by value, so they keep the device lists
  // alive without reaching into the view. With no device lists, the pickers get an empty vector.
  auto devices = services.devices;
  auto* column = new QVBoxLayout(this);
  column->setSpacing(12);

  cameraSection_ = new QWidget(this);
  auto* camera = new QVBoxLayout(cameraSection_);
  camera->setContentsMargins(0, 0, 0, 0);
  camera->setSpacing(12);
  // The camera and its overlays are mirrored (what the guest receives, seen
  // in a looking-glass); the placeholder reads normally.
  picture_ = new PreviewPicture(*preview_, EffectOverlayLayer::Rendition::mediaPreview,
                                {.video = true, .placeholder = false, .overlays = true}, cameraSection_);
  camera->addWidget(picture_, 1);
  cameraPicker_ = new DevicePicker([devices] { return devices ? devices->cameras() : std::vector<MediaDevice>{}; },
                                   cameraSection_);
  camera->addWidget(labelled("Camera", cameraPicker_, cameraSection_));
  column->addWidget(cameraSection_, 1);

  microphoneSection_ = new QWidget(this);
  auto* microphone = new QVBoxLayout(microphoneSection_);
  microphone->setContentsMargins(0, 0, 0, 0);
  microphone->setSpacing(12);
  auto* meterRow = new QWidget(microphoneSection_);
  meterRow->setFixedHeight(20);
  auto* meter = new QHBoxLayout(meterRow);
  meter->setContentsMargins(0, 0, 0, 0);
  meter->setSpacing(8);
  auto* micSymbol = new QLabel(meterRow);
  micSymbol->setPixmap(overlay::symbol("mic.fill", overlay::secondary(this), 16));
  micSymbol->setFixedWidth(16);
  meter->addWidget(micSymbol);
  levelBar_ = new MicLevelBar(meterRow);
  meter->addWidget(levelBar_, 1);
  microphone->addWidget(meterRow);
  microphonePicker_ = new DevicePicker(
      [devices] { return devices ? devices->microphones() : std::vector<MediaDevice>{}; }, microphoneSection_);
  microphone->addWidget(labelled("Microphone", microphonePicker_, microphoneSection_));
  column->addWidget(microphoneSection_);

  speakerPicker_ =
      new DevicePicker([devices] { return devices ? devices->speakers() : std::vector<MediaDevice>{}; }, this);
  column->addWidget(labelled("Speaker", speakerPicker_, this));

  // The initial choices are set before the handlers are attached, so they are neither reported to
  // the host as user changes nor able to start a capture.
  cameraPicker_->setSelection(settings_.webcamDeviceID);
  microphonePicker_->setSelection(settings_.microphoneDeviceID);
  speakerPicker_->setSelection(settings_.speakerDeviceID);
  cameraPicker_->onSelectionChanged = [this](const std::optional<std::string>& id) {
    settings_.webcamDeviceID = id;
    if (onWebcamDeviceIDChanged) onWebcamDeviceIDChanged(id);
    // No quality is passed, so the model keeps the one it was last given. The host has already
    // been told by now, and settings_ already holds the new id.
    preview_->startCamera(id, std::nullopt);
  };
  microphonePicker_->onSelectionChanged = [this](const std::optional<std::string>& id) {
    settings_.microphoneDeviceID = id;
    if (onMicrophoneDeviceIDChanged) onMicrophoneDeviceIDChanged(id);
    preview_->startMicrophone(id);
  };
  // The speaker is merely recorded and reported; the preview plays nothing, so there is nothing to
  // restart.
  speakerPicker_->onSelectionChanged = [this](const std::optional<std::string>& id) {
    settings_.speakerDeviceID = id;
    if (onSpeakerDeviceIDChanged) onSpeakerDeviceIDChanged(id);
  };

  // Just the level is handled here, since the picture follows the model on its own.
  observer_ = preview_->addObserver([this](MediaPreviewModel::Change change) {
    if (change == MediaPreviewModel::Change::micLevel) levelBar_->setLevel(preview_->micLevel());
  });
  picture_->setEffects(settings_.webcamEffects);
  updateSections();
}

MediaPreviewView::~MediaPreviewView() {
  // The observer captures this view and writes to the level bar, so it is taken out before
  // anything is torn down.
  preview_->removeObserver(observer_);
  // The picture observes the model, so it goes before the model does, not
  // with the other children after this class's members.
  delete picture_;
}

// A disabled device hides its whole section, picker included, while the speaker row stays. The
// overlays show only if at least one effect is set.
void MediaPreviewView::updateSections() {
  cameraSection_->setVisible(settings_.enableWebcam);
  microphoneSection_->setVisible(settings_.enableMicrophone);
  picture_->setOverlaysShown(settings_.webcamEffects.hasAnyEffect());
}

void MediaPreviewView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Spontaneous events come from the window system, for example when a minimized window is
  // restored. They are ignored, and appeared_ keeps a second show from restarting a running
  // preview.
  if (event->spontaneous() || appeared_) return;
  appeared_ = true;
  if (settings_.enableWebcam) preview_->startCamera(settings_.webcamDeviceID, settings_.webcamQuality);
  if (settings_.enableMicrophone) preview_->startMicrophone(settings_.microphoneDeviceID);
}

void MediaPreviewView::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  // The counterpart of the check in showEvent: minimizing the window leaves camera and meter
  // running, and a hide without an earlier show has nothing to stop.
  if (event->spontaneous() || !appeared_) return;
  appeared_ = false;
  // Showing the view again restarts camera and meter but not the processor, so whoever installed
  // one through preview() has to install it again.
  preview_->setFrameProcessor({});
  preview_->stopCamera();
  preview_->stopMicrophone();
}

// Makes no start call of its own; the stored id is what the next show or enabling passes to the
// model. The two setters below follow the same pattern.
void MediaPreviewView::setWebcamDeviceID(const std::optional<std::string>& id) {
  settings_.webcamDeviceID = id;
  cameraPicker_->setSelection(id);
}

void MediaPreviewView::setMicrophoneDeviceID(const std::optional<std::string>& id) {
  settings_.microphoneDeviceID = id;
  microphonePicker_->setSelection(id);
}

void MediaPreviewView::setSpeakerDeviceID(const std::optional<std::string>& id) {
  settings_.speakerDeviceID = id;
  speakerPicker_->setSelection(id);
}

void MediaPreviewView::setEnableWebcam(bool enable) {
  // An unchanged value returns early, so a host that repeats its settings does not restart the
  // camera.
  if (enable == settings_.enableWebcam) return;
  settings_.enableWebcam = enable;
  updateSections();
  // While hidden the switch is only stored; showEvent reads it and starts what is enabled.
  if (!appeared_) return;
  if (enable) {
    preview_->startCamera(settings_.webcamDeviceID, settings_.webcamQuality);
  } else {
    preview_->stopCamera();
  }
}

void MediaPreviewView::setEnableMicrophone(bool enable) {
  if (enable == settings_.enableMicrophone) return;
  settings_.enableMicrophone = enable;
  updateSections();
  if (!appeared_) return;
  if (enable) {
    preview_->startMicrophone(settings_.microphoneDeviceID);
  } else {
    // Stopping also sets the model's level to zero, and the observer carries a changed level to
    // the bar.
    preview_->stopMicrophone();
  }
}

void MediaPreviewView::setWebcamQuality(WebcamQuality quality) {
  if (quality == settings_.webcamQuality) return;
  settings_.webcamQuality = quality;
  // A running capture restarts in the new format. Otherwise the value waits in settings_: changed
  // from low to medium while hidden, the next show starts the camera with medium.
  if (appeared_ && settings_.enableWebcam) preview_->setQuality(quality);
}

void MediaPreviewView::setWebcamEffects(const WebcamEffects& effects) {
  settings_.webcamEffects = effects;
  picture_->setEffects(effects);
  // Needed after the effects change, because going from none to some, or back, switches the
  // overlays on or off.
  updateSections();
}

}  // namespace halcyte
