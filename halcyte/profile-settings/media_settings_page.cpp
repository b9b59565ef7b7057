// The Media page: sound and its volume, the camera with its preview,
// quality and effects, the microphone with its preview, and the speaker.
// One picker edits the speaker at a time: the microphone block's preview
// while the microphone is shared, else the speaker block (the camera
// block's preview shows no speaker picker).

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>

#include "halcyte/media/device_picker.h"
#include "halcyte/media/media_preview_view.h"
#include "halcyte/profile-settings/settings_pages.h"
#include "halcyte/settings/settings_rows.h"
#include "halcyte/window-kit/house_style.h"
#include "halcyte/window-kit/symbols.h"

namespace halcyte {
namespace {

namespace Rows = ProfileSettingsRows;
using settings_text::tr;

// The switch has no default, so a compiler that checks enum switches can point at a quality added
// without a label. The return after it serves a value outside the three enumerators.
QString qualityLabel(WebcamQuality quality) {
  switch (quality) {
    case WebcamQuality::low: return tr("Low (640\u00D7480)");
    case WebcamQuality::medium: return tr("Medium (1280\u00D7720)");
    case WebcamQuality::high: return tr("High (1920\u00D71080)");
  }
  return tr("High (1920\u00D71080)");
}

// The symbol is painted once, in the colour given, so a later palette change doesn't recolour it.
// The last argument of Symbols::pixmap, where the consent view passes its device pixel ratio, is
// fixed at 2 here.
QLabel* symbolLabel(const char* symbol, const QColor& color, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setPixmap(Symbols::pixmap(symbol, color, 14, 2));
  label->setFixedSize(16, 16);
  return label;
}

// Ties the row to the model in both directions: a move of the slider writes through
// setAudioVolume, and a refresh sets the slider and the text. The callbacks refer to the page's
// model itself, not to a local, so they stay valid after this returns for as long as the model
// lives.
QWidget* volumeBlock(ProfileSettingsPage& page) {
  ProfileSettingsModel& model = page.model();
  auto* row = new QWidget;
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(8);
  QColor secondary = SetupStyle::secondary(row->palette());
  layout->addWidget(symbolLabel("speaker.fill", secondary, row), 0, Qt::AlignVCenter);
  // The slider's positions are steps of 5 percent.
  auto* slider = new QSlider(Qt::Horizontal, row);
  slider->setObjectName("volume");
  slider->setRange(0, 20);
  slider->setPageStep(1);
  layout->addWidget(slider, 1);
  layout->addWidget(symbolLabel("speaker.wave.3.fill", secondary, row), 0, Qt::AlignVCenter);
  auto* percent = SettingsRows::label(QString(), SettingsRows::TextStyle::body, row);
  percent->setObjectName("volumeText");
  percent->setFont(SetupStyle::monospacedFont(12));
  // The fixed width keeps the slider from changing length as the text goes from "5%" to "100%".
  percent->setFixedWidth(40);
  percent->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  layout->addWidget(percent);
  // Position 7 is written as 35.0. The model clamps to 0 to 100 and drops any fraction, so the
  // slider can store only multiples of 5.
  QObject::connect(slider, &QSlider::valueChanged, slider, [&model](int step) { model.setAudioVolume(step * 5.0); });
  page.onRefresh([&model, slider, percent] {
    // Without the blocker, setValue would emit valueChanged and write the rounded position back: a
    // stored 37 would turn into 35 through a mere refresh.
    QSignalBlocker blocker(slider);
    auto volume = model.settings().audioVolume;
    // Adding 2 before the division picks the nearest step: 37 gives 39 / 5 = 7, the position for
    // 35, and 38 gives 40 / 5 = 8, the position for 40. The text keeps the exact stored number.
    slider->setValue(int((volume + 2) / 5));
    percent->setText(QStringLiteral("%1%").arg(volume));
  });
  auto* block = Rows::stack({Rows::heading(tr("Volume")), row}, 6);
  block->setObjectName("volumeBlock");
  return block;
}

// The "Effects…" button's dot: 6 points of system blue.
class EffectsDot final : public QWidget {
 public:
  explicit EffectsDot(QWidget* parent) : QWidget(parent) { setFixedSize(6, 6); }

 protected:
  // The colour is worked out from the palette at each paint, unlike the pixmap in symbolLabel,
  // which is fixed when made. With no pen, no outline spills over the 6 by 6 area.
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Rows::systemBlue(palette()));
    painter.drawEllipse(QRectF(0, 0, 6, 6));
  }
};

// Stacks the preview, when there is one, above the quality menu and the Effects button. User
// choices go into the model through editSettings or openWebcamEffects, and the refresh callbacks
// carry the model's state back to the widgets.
QWidget* cameraBlock(ProfileSettingsPage& page) {
  ProfileSettingsModel& model = page.model();
  std::vector<QWidget*> items;
  // previewServices is a factory that may be unset; the block then holds the controls row alone.
  if (const auto& services = page.environment().previewServices) {
    const auto& s = model.settings();
    // This is a snapshot for the start, which the refresh below keeps current. No microphone or
    // speaker is named, and the webcam starts off if the effects are already showing.
    MediaPreviewView::Settings settings{s.webcamDeviceID,    std::nullopt, std::nullopt, !model.showWebcamEffects(),
                                        false,               s.webcamQuality, s.webcamEffects};
    auto* preview = new MediaPreviewView(services(), settings);
    preview->setObjectName("cameraPreview");
    preview->setFixedHeight(260);
    // The speaker is chosen in the speaker block while only the camera is shared.
    preview->speakerPicker()->parentWidget()->hide();
    preview->onWebcamDeviceIDChanged = [&model](const std::optional<std::string>& id) {
      model.editSettings([&](ProfileSettings& settings) { settings.webcamDeviceID = id; });
    };
    // The device and the effects are passed on only when they differ from what the preview holds,
    // so an unrelated refresh doesn't set them again. The webcam is switched off while
    // showWebcamEffects() is true and on again afterwards.
    page.onRefresh([&model, preview] {
      const auto& s = model.settings();
      if (preview->settings().webcamDeviceID != s.webcamDeviceID) preview->setWebcamDeviceID(s.webcamDeviceID);
      preview->setWebcamQuality(s.webcamQuality);
      if (!(preview->settings().webcamEffects == s.webcamEffects)) preview->setWebcamEffects(s.webcamEffects);
      preview->setEnableWebcam(!model.showWebcamEffects());
    });
    items.push_back(preview);
  }

  auto* controls = new QWidget;
  auto* row = new QHBoxLayout(controls);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(12);
  auto* quality = new QWidget(controls);
  auto* qualityRow = new QHBoxLayout(quality);
  qualityRow->setContentsMargins(0, 0, 0, 0);
  qualityRow->setSpacing(6);
  qualityRow->addWidget(SettingsRows::label(tr("Quality"), SettingsRows::TextStyle::body, quality));
  // The labels are translated, while the values are raw names that don't depend on the language.
  // The entries follow the selected camera but the current value is the stored quality, so that
  // value can be absent from the entries.
  auto* picker = Rows::popUp(
      page, 160,
      [&model] {
        std::vector<Rows::MenuEntry> entries;
        for (WebcamQuality option : model.qualityOptions()) {
          entries.push_back({qualityLabel(option), std::string(rawValue(option))});
        }
        return entries;
      },
      [&model] { return std::optional<std::string>(rawValue(model.settings().webcamQuality)); },
      [&model](const std::string& raw) {
        // Text that names no quality gives no value here and leaves the setting as it was.
        if (auto chosen = fromRawValue<WebcamQuality>(raw)) {
          model.editSettings([&](ProfileSettings& settings) { settings.webcamQuality = *chosen; });
        }
      });
  picker->setObjectName("quality");
  qualityRow->addWidget(picker);
  quality->setFixedWidth(220);
  row->addWidget(quality);

  auto* effects = new QPushButton(controls);
  effects->setObjectName("effects");
  auto* effectsRow = new QHBoxLayout(effects);
  effectsRow->setContentsMargins(8, 2, 8, 2);
  effectsRow->setSpacing(4);
  auto* effectsText = SettingsRows::label(tr("Effects\u2026"), SettingsRows::TextStyle::callout, effects);
  // The label and the symbol lie on top of the button, so they let mouse events through to it.
  effectsText->setAttribute(Qt::WA_TransparentForMouseEvents);
  effectsRow->addWidget(effectsText);
  auto* sparkles = symbolLabel("sparkles", effects->palette().color(QPalette::ButtonText), effects);
  sparkles->setAttribute(Qt::WA_TransparentForMouseEvents);
  effectsRow->addWidget(sparkles);
  auto* dot = new EffectsDot(effects);
  dot->setObjectName("effectsDot");
  effectsRow->addWidget(dot);
  effects->setFixedHeight(22);
  // A push button sizes itself from its own text and icon, both unset here, and not from a layout
  // inside it, so the width has to come from the layout. It is measured before the refresh below
  // can hide the dot, which keeps room for it.
  effects->setMinimumWidth(effectsRow->sizeHint().width());
  QObject::connect(effects, &QPushButton::clicked, effects, [&model] { model.openWebcamEffects(); });
  page.onRefresh([&model, dot] { dot->setVisible(model.settings().webcamEffects.hasAnyEffect()); });
  row->addWidget(effects);
  row->addStretch();
  items.push_back(controls);

  auto* block = Rows::stack(items, 6, 20);
  block->setObjectName("cameraBlock");
  return block;
}

// This preview offers both the microphone and the speaker picker, so two callbacks write to the
// model. It returns a block even without preview services, empty then, so that buildMediaPage can
// show or hide it without a null check.
QWidget* microphoneBlock(ProfileSettingsPage& page) {
  ProfileSettingsModel& model = page.model();
  std::vector<QWidget*> items;
  if (const auto& services = page.environment().previewServices) {
    const auto& s = model.settings();
    // Only the microphone is switched on. The quality and the effects just fill their places, as
    // the camera is off.
    MediaPreviewView::Settings settings{std::nullopt, s.microphoneDeviceID, s.speakerDeviceID, false, true,
                                        WebcamQuality::high, WebcamEffects{}};
    auto* preview = new MediaPreviewView(services(), settings);
    preview->setObjectName("microphonePreview");
    preview->onMicrophoneDeviceIDChanged = [&model](const std::optional<std::string>& id) {
      model.editSettings([&](ProfileSettings& settings) { settings.microphoneDeviceID = id; });
    };
    preview->onSpeakerDeviceIDChanged = [&model](const std::optional<std::string>& id) {
      model.editSettings([&](ProfileSettings& settings) { settings.speakerDeviceID = id; });
    };
    // Each device is compared first, so a refresh caused by another setting doesn't select the
    // same device again.
    page.onRefresh([&model, preview] {
      const auto& s = model.settings();
      if (preview->settings().microphoneDeviceID != s.microphoneDeviceID) {
        preview->setMicrophoneDeviceID(s.microphoneDeviceID);
      }
      if (preview->settings().speakerDeviceID != s.speakerDeviceID) preview->setSpeakerDeviceID(s.speakerDeviceID);
    });
    items.push_back(preview);
  }
  auto* block = Rows::stack(items, 6, 20);
  block->setObjectName("microphoneBlock");
  return block;
}

// Edits the same speakerDeviceID as the microphone block's preview; buildMediaPage shows one of
// the two at a time.
QWidget* speakerBlock(ProfileSettingsPage& page) {
  ProfileSettingsModel& model = page.model();
  auto devices = page.environment().devices;
  auto* picker = Rows::popUp(
      page, 250,
      [devices] {
        std::vector<Rows::MenuEntry> entries{{tr("Default"), ""}};
        // Without a device source the menu still offers "Default".
        if (devices) {
          for (const auto& device : devices->speakers()) {
            entries.push_back({QString::fromStdString(device.name), "=" + device.id});
          }
        }
        return entries;
      },
      // Entries stand for "=" + id, so that no device id can pass for "Default".
      [&model] {
        const auto& id = model.settings().speakerDeviceID;
        return std::optional<std::string>(id ? "=" + *id : std::string());
      },
      [&model](const std::string& value) {
        // Undoes the encoding: "=usb1" becomes the id "usb1", and an empty value becomes no id. A
        // bare "=" would give an id that is present but empty, which is distinct from having none.
        std::optional<std::string> id;
        if (!value.empty()) id = value.substr(1);
        model.editSettings([&](ProfileSettings& settings) { settings.speakerDeviceID = id; });
      });
  picker->setObjectName("speaker");
  auto* block = Rows::stack({Rows::settingsDivider(), Rows::heading(tr("Speaker")),
                             Rows::settingDescription(tr("Choose which speaker to use for audio output.")), picker},
                            6);
  block->setObjectName("speakerBlock");
  return block;
}

}  // namespace

// Builds all blocks once, whatever the switches say, and leaves it to the last refresh callback to
// show or hide them.
void buildMediaPage(ProfileSettingsPage& page) {
  ProfileSettingsModel& model = page.model();
  // The description is kept as a pointer and translated when asked for, so callers must pass text
  // that outlives the page, such as a literal. The member pointer lets one helper serve any plain
  // bool setting.
  auto toggle = [&page, &model](const char* title, const char* description, bool ProfileSettings::*field) {
    return Rows::settingToggle(page, {tr(title), [description] { return tr(description); },
                                      [&model, field] { return model.settings().*field; },
                                      [&model, field](bool on) { model.setToggle(field, on); }});
  };
  page.add(Rows::sectionHeader(tr("Media"), tr("Audio and device sharing")));
  page.add(toggle("Audio", "Play sounds, music, and video audio from websites.", &ProfileSettings::enableAudio));
  auto* volume = volumeBlock(page);
  page.add(volume);
  page.add(Rows::settingsDivider());
  page.add(toggle("Share Webcam",
                  "Let websites in this browser access your computer\u2019s camera for video calls and meetings.",
                  &ProfileSettings::enableWebcam));
  auto* camera = cameraBlock(page);
  page.add(camera);
  page.add(Rows::settingsDivider());
  page.add(toggle("Share Microphone",
                  "Let websites in this browser access your computer\u2019s microphone for calls and voice input.",
                  &ProfileSettings::enableMicrophone));
  auto* microphone = microphoneBlock(page);
  page.add(microphone);
  auto* speaker = speakerBlock(page);
  page.add(speaker);
  // With only the microphone on, mediaBlocks() gives microphone alone; with all three switches off
  // it gives speaker alone, since speaker is the inverse of the microphone switch.
  page.onRefresh([&model, volume, camera, microphone, speaker] {
    auto blocks = model.mediaBlocks();
    volume->setVisible(blocks.volume);
    camera->setVisible(blocks.camera);
    microphone->setVisible(blocks.microphone);
    speaker->setVisible(blocks.speaker);
  });
}

}  // namespace halcyte
