/*
 * Edits a set of webcam effects below two live previews, one mirrored and one as others receive
 * it. A control's signal calls a setter, the setter changes a copy of effects_, and write() stores
 * it, refreshes the controls, tells the host and, if the face swap's inputs changed, replaces the
 * engine. Engines are built on a worker; their results, the alert's answer and the download's
 * reports check alive_ before they touch the view. Edits reach the host at once, so cancelling
 * means writing back the snapshot taken on show. The camera starts on show and stops on hide.
 */
#include "halcyte/media/webcam_effects_view.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QShowEvent>
#include <QTimeZone>
#include <QVBoxLayout>
#include <asio/post.hpp>

#include "BrowserBridges/webcam/face_swap_error.h"
#include "BrowserBridges/webcam/inference_session.h"
#include "Platform/core/log.h"
#include "Platform/core/worker_pool.h"
#include "halcyte/media/image_import.h"
#include "halcyte/media/overlay_drawing.h"
#include "halcyte/media/preview_picture.h"
#include "halcyte/window-kit/house_style.h"

namespace halcyte {

// The zone strings are looked up by QTimeZone and stored in effects_, so they must be exact IANA
// identifiers. That is why Mumbai has Asia/Kolkata, the one zone for India.
const std::array<WebcamEffectsView::City, 20> WebcamEffectsView::kCities = {{
    {"New York", "America/New_York"},   {"Los Angeles", "America/Los_Angeles"}, {"Chicago", "America/Chicago"},
    {"London", "Europe/London"},        {"Paris", "Europe/Paris"},              {"Berlin", "Europe/Berlin"},
    {"Tokyo", "Asia/Tokyo"},            {"Shanghai", "Asia/Shanghai"},          {"Dubai", "Asia/Dubai"},
    {"Sydney", "Australia/Sydney"},     {"Mumbai", "Asia/Kolkata"},             {"São Paulo", "America/Sao_Paulo"},
    {"Toronto", "America/Toronto"},     {"Singapore", "Asia/Singapore"},        {"Hong Kong", "Asia/Hong_Kong"},
    {"Seoul", "Asia/Seoul"},            {"Moscow", "Europe/Moscow"},            {"Istanbul", "Europe/Istanbul"},
    {"Mexico City", "America/Mexico_City"}, {"Johannesburg", "Africa/Johannesburg"},
}};

namespace {

using SetupStyle::sized;

QLabel* wrappingLabel(const QString& text, const QFont& font, const QColor& color, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setFont(font);
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, color);
  label->setPalette(palette);
  label->setWordWrap(true);
  return label;
}

QFrame* divider(QWidget* parent) {
  auto* line = new QFrame(parent);
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Plain);
  line->setStyleSheet("color: rgba(128,128,128,90);");
  return line;
}

QPushButton* smallButton(const QString& title, const QString& symbolName, QWidget* parent) {
  auto* button = new QPushButton(title, parent);
  button->setIcon(QIcon(overlay::symbol(symbolName, parent->palette().color(QPalette::ButtonText), 14)));
  button->setFont(sized(parent, 11));
  return button;
}

// `image` cut to a rounded rectangle `height` high (or a circle `height`
// across), outlined in the secondary colour.
QPixmap thumbnail(const QImage& image, int height, bool circle, const QWidget* widget) {
  // The width follows the picture's proportions: a 200 × 100 logo at height 40 becomes 80 wide.
  // The lower bounds prevent a division by zero and keep a very narrow picture at least one pixel
  // wide.
  const QSize size = circle ? QSize(height, height)
                            : QSize(std::max(1, height * image.width() / std::max(1, image.height())), height);
  const qreal ratio = 2;
  // Twice the pixels in each direction, for sharp edges on dense screens. With the device pixel
  // ratio set, the painter below still works in logical units.
  QPixmap pixmap(size * ratio);
  pixmap.setDevicePixelRatio(ratio);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  QPainterPath shape;
  // The half-unit inset keeps the outline, one unit wide and centred on the path, inside the
  // pixmap.
  const QRectF area(0.5, 0.5, size.width() - 1, size.height() - 1);
  if (circle) {
    shape.addEllipse(area);
  } else {
    shape.addRoundedRect(area, 4, 4);
  }
  painter.setClipPath(shape);
  // A circle must be filled, so the picture covers it and the clip cuts off the excess: 200 × 100
  // in a circle of 48 is drawn 96 × 48, starting at x = -24. A logo is fitted whole instead.
  QSizeF drawn = image.size().scaled(size, circle ? Qt::KeepAspectRatioByExpanding : Qt::KeepAspectRatio);
  painter.drawImage(QRectF(QPointF((size.width() - drawn.width()) / 2, (size.height() - drawn.height()) / 2), drawn),
                    image);
  // With the clip still on, the outer half of the outline would be cut away.
  painter.setClipping(false);
  painter.setPen(QPen(overlay::secondary(widget, 0.3), 1));
  painter.drawPath(shape);
  return pixmap;
}

}  // namespace

WebcamEffectsView::WebcamEffectsView(WebcamEffectsEnvironment environment, WebcamEffects effects,
                                     std::optional<std::string> webcamDeviceID, std::function<void()> onDismiss,
                                     QWidget* parent)
    : QWidget(parent),
      environment_(std::move(environment)),
      effects_(std::move(effects)),
      snapshot_(effects_),
      webcamDeviceID_(std::move(webcamDeviceID)),
      onDismiss_(std::move(onDismiss)),
      preview_(std::make_unique<MediaPreviewModel>(environment_.preview)) {
  // Builds the widgets first and fills them last. Nothing is captured yet: the camera and the face
  // swap engine wait for showEvent().
  setFixedSize(kWidth, kHeight);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  auto* previews = new QWidget(this);
  auto* row = new QHBoxLayout(previews);
  row->setContentsMargins(20, 20, 20, 20);
  row->setSpacing(16);
  auto pane = [&](bool mirrored, const char* caption) {
    auto* box = new QWidget(previews);
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    auto* picture = new PreviewPicture(*preview_, EffectOverlayLayer::Rendition::editor,
                                       {.video = mirrored, .placeholder = mirrored, .overlays = mirrored}, box);
    // Takes off the row's side margins (20 + 20) and the gap (16), halves the rest and applies
    // 4:3. A kWidth of 600 would give panes 272 wide and 204 high. The margins and spacing set on
    // `row` must change together with these numbers.
    picture->setFixedHeight((kWidth - 40 - 16) / 2 * 3 / 4);
    layout->addWidget(picture);
    layout->addWidget(wrappingLabel(caption, sized(this, 10), overlay::secondary(this), box), 0, Qt::AlignHCenter);
    row->addWidget(box, 1);
    return picture;
  };
  mirroredPane_ = pane(true, "What you see");
  receivedPane_ = pane(false, "What they see");
  column->addWidget(previews);
  column->addWidget(divider(this));

  auto* scroll = new QScrollArea(this);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  // A bar that is always there keeps the content's width, and so its line breaks, steady when rows
  // appear or vanish.
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setWidget(buildSections(scroll));
  column->addWidget(scroll, 1);
  column->addWidget(divider(this));

  auto* bar = new QWidget(this);
  auto* buttons = new QHBoxLayout(bar);
  buttons->setContentsMargins(12, 12, 12, 12);
  auto* cancelButton = new QPushButton("Cancel", bar);
  auto* doneButton = new QPushButton("Done", bar);
  doneButton->setDefault(true);
  buttons->addWidget(cancelButton);
  buttons->addStretch(1);
  buttons->addWidget(doneButton);
  column->addWidget(bar);
  connect(cancelButton, &QPushButton::clicked, this, [this] { cancel(); });
  connect(doneButton, &QPushButton::clicked, this, [this] { done(); });
  // A QShortcut applies to the whole window by default, so Escape and Return work while a text
  // field has the focus.
  auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
  connect(escape, &QShortcut::activated, this, [this] { cancel(); });
  for (auto key : {Qt::Key_Return, Qt::Key_Enter}) {
    auto* enter = new QShortcut(QKeySequence(key), this);
    connect(enter, &QShortcut::activated, this, [this] { done(); });
  }

  // Needs the panes and every control from buildSections(), since it uses their pointers
  // unchecked.
  refreshControls();
}

// Clearing the flag first turns callbacks that are still pending, from an engine build, a download
// or an open alert, into no-ops.
WebcamEffectsView::~WebcamEffectsView() {
  *alive_ = false;
  // The two pictures observe the model, so they go before the model does,
  // not with the other children after this class's members.
  delete mirroredPane_;
  delete receivedPane_;
}

// Creates the scrolling form and connects its controls. No effect values are set here; that is
// left to refreshControls(), so there is one place that maps effects_ to widgets.
QWidget* WebcamEffectsView::buildSections(QWidget* parent) {
  auto* content = new QWidget(parent);
  auto* sections = new QVBoxLayout(content);
  sections->setContentsMargins(20, 20, 20, 20);
  sections->setSpacing(16);
  auto section = [&](const char* title, const char* description) {
    auto* box = new QWidget(content);
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    layout->addWidget(wrappingLabel(title, sized(this, 13, true), palette().color(QPalette::WindowText), box));
    layout->addWidget(wrappingLabel(description, sized(this, 12), overlay::secondary(this), box));
    // The count is taken before the box is added, so the first section gets no line above it.
    if (sections->count() > 0) sections->addWidget(divider(content));
    sections->addWidget(box);
    return std::pair{box, layout};
  };

  {
    auto [box, layout] = section("City & Time", "Shows a city name and its current local time in the top-left corner.");
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    cityField_ = new QLineEdit(box);
    cityField_->setPlaceholderText("City name");
    cityField_->setFixedWidth(150);
    zonePicker_ = new QComboBox(box);
    zonePicker_->setFixedWidth(220);
    zonePicker_->setAccessibleName("Time zone");
    zonePicker_->addItem("Select…", QString());
    // The separator occupies an index of its own and the cities begin at 2. The handler below
    // therefore reads the zone from the item's data and does not compute a position in kCities.
    zonePicker_->insertSeparator(1);
    // One moment serves all labels, and they are not renewed while the view exists.
    const auto now = environment_.preview.wallClock ? environment_.preview.wallClock() : std::chrono::system_clock::now();
    for (const City& city : kCities) zonePicker_->addItem(cityLabel(city, now), QString(city.zone));
    row->addWidget(cityField_);
    row->addWidget(zonePicker_);
    row->addStretch(1);
    layout->addLayout(row);
    // textEdited, like activated and clicked below, fires for the user's input and not for changes
    // made in code. refreshControls() can thus set the controls without calling the setters again;
    // textChanged would lead back into write().
    connect(cityField_, &QLineEdit::textEdited, this, [this](const QString& text) { setCityName(text.toStdString()); });
    connect(zonePicker_, &QComboBox::activated, this, [this](int index) {
      setTimeZoneIdentifier(zonePicker_->itemData(index).toString().toStdString());
    });
  }
  {
    auto [box, layout] =
        section("Name Badge", "Your name and title appear in the bottom-right corner, like a TV news anchor.");
    nameField_ = new QLineEdit(box);
    nameField_->setPlaceholderText("Display name");
    nameField_->setFixedWidth(250);
    titleField_ = new QLineEdit(box);
    titleField_->setPlaceholderText("Job title");
    titleField_->setFixedWidth(250);
    layout->addWidget(nameField_);
    layout->addWidget(titleField_);
    connect(nameField_, &QLineEdit::textEdited, this, [this](const QString& text) { setDisplayName(text.toStdString()); });
    connect(titleField_, &QLineEdit::textEdited, this,
            [this](const QString& text) { setDisplayTitle(text.toStdString()); });
  }
  {
    auto [box, layout] = section("Logo", "An image displayed in the top-right corner of the video.");
    auto* row = new QHBoxLayout;
    row->setSpacing(12);
    logoThumbnail_ = new QLabel(box);
    logoRemove_ = smallButton("Remove", "trash", box);
    logoRemove_->setStyleSheet("color: rgb(255,59,48);");
    logoChoose_ = smallButton("Choose Image…", "photo", box);
    row->addWidget(logoThumbnail_);
    row->addWidget(logoRemove_);
    row->addWidget(logoChoose_);
    row->addStretch(1);
    layout->addLayout(row);
    connect(logoRemove_, &QPushButton::clicked, this, [this] { removeLogo(); });
    connect(logoChoose_, &QPushButton::clicked, this, [this] { pickLogo(); });
  }
  {
    auto [box, layout] = section("Face Swap",
                                 "Replace your face with another in the video feed. A red banner will indicate the "
                                 "effect is active.");
    faceSwapToggle_ = new QCheckBox("Enable Face Swap", box);
    layout->addWidget(faceSwapToggle_);
    connect(faceSwapToggle_, &QCheckBox::clicked, this, [this](bool on) { setFaceSwapEnabled(on); });
    faceRow_ = new QWidget(box);
    auto* row = new QHBoxLayout(faceRow_);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    faceThumbnail_ = new QLabel(faceRow_);
    faceRemove_ = smallButton("Remove", "trash", faceRow_);
    faceRemove_->setStyleSheet("color: rgb(255,59,48);");
    faceChoose_ = smallButton("Choose Face…", "person.crop.circle", faceRow_);
    row->addWidget(faceThumbnail_);
    row->addWidget(faceRemove_);
    row->addWidget(faceChoose_);
    row->addStretch(1);
    layout->addWidget(faceRow_);
    connect(faceRemove_, &QPushButton::clicked, this, [this] { removeFaceSwapImage(); });
    connect(faceChoose_, &QPushButton::clicked, this, [this] { pickFaceSwapImage(); });

    downloadRow_ = new QWidget(box);
    auto* progress = new QVBoxLayout(downloadRow_);
    progress->setContentsMargins(0, 0, 0, 0);
    progress->setSpacing(4);
    downloadBar_ = new QProgressBar(downloadRow_);
    // The bar takes whole numbers, so the fraction is shown in thousandths: 0.256 becomes 256.
    downloadBar_->setRange(0, 1000);
    downloadBar_->setTextVisible(false);
    downloadBar_->setFixedWidth(200);
    progress->addWidget(downloadBar_);
    progress->addWidget(wrappingLabel("Downloading face swap models…", sized(this, 10), overlay::secondary(this),
                                  downloadRow_));
    layout->addWidget(downloadRow_);
    downloadErrorLabel_ = wrappingLabel(QString(), sized(this, 10), QColor(255, 59, 48), box);
    layout->addWidget(downloadErrorLabel_);
    modelsUnavailableLabel_ = wrappingLabel(
        "Face swap is not available in this build of Halcyte: it was built without the download locations of "
        "the face swap models.",
        sized(this, 10), overlay::secondary(this), box);
    modelsUnavailableLabel_->setWordWrap(true);
    layout->addWidget(modelsUnavailableLabel_);
  }
  sections->addStretch(1);
  return content;
}

// The abbreviation depends on the moment, not just on the zone: New York can read EST in January
// and EDT in July. Where the zone or its abbreviation is unknown, the identifier takes its place,
// as in "New York (America/New_York)".
QString WebcamEffectsView::cityLabel(const City& city, std::chrono::system_clock::time_point moment) {
  QString abbreviation;
  QTimeZone zone(QByteArray(city.zone));
  if (zone.isValid()) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(moment.time_since_epoch()).count();
    abbreviation = zone.abbreviation(QDateTime::fromMSecsSinceEpoch(ms, QTimeZone::utc()));
  }
  if (abbreviation.isEmpty()) abbreviation = city.zone;
  return QString::fromUtf8(city.name) + " (" + abbreviation + ")";
}

// Makes every control and both previews show the current state. It derives everything from the
// members and changes none of them, so it can be called after any change, and more than once.
void WebcamEffectsView::refreshControls() {
  // setText() moves the cursor to the end. Without the comparison, typing in the middle of a name
  // would throw the cursor out of place after each key, since each key comes back here through
  // write().
  if (cityField_->text().toStdString() != effects_.cityName) cityField_->setText(QString::fromStdString(effects_.cityName));
  if (nameField_->text().toStdString() != effects_.displayName)
    nameField_->setText(QString::fromStdString(effects_.displayName));
  if (titleField_->text().toStdString() != effects_.displayTitle)
    titleField_->setText(QString::fromStdString(effects_.displayTitle));
  // A zone that is not in the list gives -1, which clears the selection; the identifier in
  // effects_ stays as it is.
  const int zoneIndex = zonePicker_->findData(QString::fromStdString(effects_.timeZoneIdentifier));
  zonePicker_->setCurrentIndex(zoneIndex);

  // Bytes that do not decode give a null image, and then no thumbnail is drawn.
  const QImage logo =
      effects_.logoPNGData ? QImage::fromData(QByteArray::fromStdString(*effects_.logoPNGData)) : QImage();
  logoThumbnail_->setVisible(!logo.isNull());
  logoRemove_->setVisible(!logo.isNull());
  if (!logo.isNull()) logoThumbnail_->setPixmap(thumbnail(logo, 40, false, this));
  logoChoose_->setText(effects_.logoPNGData ? "Replace…" : "Choose Image…");

  faceSwapToggle_->setChecked(effects_.faceSwapEnabled);
  faceRow_->setVisible(effects_.faceSwapEnabled);
  const QImage face =
      effects_.faceSwapImageData ? QImage::fromData(QByteArray::fromStdString(*effects_.faceSwapImageData)) : QImage();
  faceThumbnail_->setVisible(!face.isNull());
  faceRemove_->setVisible(!face.isNull());
  if (!face.isNull()) faceThumbnail_->setPixmap(thumbnail(face, 48, true, this));
  faceChoose_->setText(effects_.faceSwapImageData ? "Replace…" : "Choose Face…");

  downloadRow_->setVisible(isDownloadingModels_);
  downloadBar_->setValue(static_cast<int>(downloadProgress_ * 1000));
  downloadErrorLabel_->setVisible(downloadError_.has_value());
  // Without the models and without their locations the switch cannot work: the editor says so.
  const bool unavailable = environment_.downloader && !environment_.downloader->modelsExist() &&
                           !environment_.downloader->hasDownloadLocations();
  modelsUnavailableLabel_->setVisible(unavailable);
  // A face swap that is already on keeps the switch usable, so that it can still be turned off.
  faceSwapToggle_->setEnabled(!unavailable || effects_.faceSwapEnabled);
  downloadErrorLabel_->setText(QString::fromStdString(downloadError_.value_or("")));

  mirroredPane_->setEffects(effects_);
  receivedPane_->setEffects(effects_);
}

// The one way in which effects_ changes after construction. Equal values end here, so the host
// hears of real changes only. The face inputs are compared before effects_ is overwritten; typing
// a city name leaves the engine alone, while a new photo or a flip of the switch replaces it. The
// host is told before the engine work begins.
void WebcamEffectsView::write(const WebcamEffects& next) {
  if (next == effects_) return;
  const bool faceInputsChanged =
      next.faceSwapEnabled != effects_.faceSwapEnabled || next.faceSwapImageData != effects_.faceSwapImageData;
  effects_ = next;
  refreshControls();
  if (onEffectsChanged) onEffectsChanged(effects_);
  if (faceInputsChanged) updateFaceSwapProcessor();
}

// The setters work on a copy because write() needs old and new values side by side; changing
// effects_ directly would make it see no difference and skip the refresh and the callback.
void WebcamEffectsView::setCityName(const std::string& name) {
  auto next = effects_;
  next.cityName = name;
  write(next);
}

void WebcamEffectsView::setTimeZoneIdentifier(const std::string& zone) {
  auto next = effects_;
  next.timeZoneIdentifier = zone;
  write(next);
}

void WebcamEffectsView::setDisplayName(const std::string& name) {
  auto next = effects_;
  next.displayName = name;
  write(next);
}

void WebcamEffectsView::setDisplayTitle(const std::string& title) {
  auto next = effects_;
  next.displayTitle = title;
  write(next);
}

void WebcamEffectsView::removeLogo() {
  auto next = effects_;
  next.logoPNGData.reset();
  write(next);
}

// The switch keeps its position. write() notices the changed photo and has the processor replaced.
void WebcamEffectsView::removeFaceSwapImage() {
  auto next = effects_;
  next.faceSwapImageData.reset();
  write(next);
}

// A cancelled dialog changes nothing, and a failed import reports its error and leaves the
// previous logo in place.
void WebcamEffectsView::pickLogo() {
  if (!environment_.filePicker) return;
  auto file = environment_.filePicker->chooseImage(ImageFilePicker::Purpose::logo, this);
  if (!file) return;
  auto imported = ImageImport::importLogo(*file);
  if (!imported) return showImageError(imported.error());
  auto next = effects_;
  next.logoPNGData = *imported;
  write(next);
}

// Works like pickLogo(), but the new photo also makes write() start an engine build if the face
// swap is active.
void WebcamEffectsView::pickFaceSwapImage() {
  if (!environment_.filePicker) return;
  auto file = environment_.filePicker->chooseImage(ImageFilePicker::Purpose::facePhoto, this);
  if (!file) return;
  auto imported = ImageImport::importFacePhoto(*file);
  if (!imported) return showImageError(imported.error());
  auto next = effects_;
  next.faceSwapImageData = *imported;
  write(next);
}

// Only switching on depends on the models; switching off goes straight to write().
void WebcamEffectsView::setFaceSwapEnabled(bool enabled) {
  // Without the models the switch goes back off and the download is offered
  // (not while one runs: its progress is already on show).
  if (enabled && environment_.downloader && !environment_.downloader->modelsExist()) {
    // The click has already ticked the box, while effects_ still says off. setChecked() does not
    // emit clicked, so this does not call the method again.
    faceSwapToggle_->setChecked(false);
    if (!environment_.downloader->hasDownloadLocations()) return refreshControls();  // the note says why
    if (!environment_.downloader->isDownloading()) askToDownloadModels();
    return;
  }
  auto next = effects_;
  next.faceSwapEnabled = enabled;
  write(next);
}

void WebcamEffectsView::askToDownloadModels() {
  if (!environment_.alerts) return;
  Alert alert;
  alert.style = Alert::Style::informational;
  alert.messageText = "Download Face Swap Models?";
  alert.informativeText =
      "Face swap requires two AI models (~500 MB total). They will be downloaded from Hugging Face and stored "
      "locally.";
  alert.buttons = {"Download", "Cancel"};
  std::weak_ptr<bool> alive = alive_;
  // The sheet is answered later, when the view may be gone, so the answer counts only if the flag
  // can still be locked and is true. Button 0 is "Download", the first entry of alert.buttons;
  // reordering them changes what this test means.
  environment_.alerts->beginSheet(alert, window(), [this, alive](AlertResponse response) {
    if (alive.lock() && *alive.lock() && response.button == 0) startModelDownload();
  });
}

// Runs one download for this view and switches the face swap on when it succeeds. A second call
// while it runs is ignored.
void WebcamEffectsView::startModelDownload() {
  if (!environment_.downloader || isDownloadingModels_) return;
  std::weak_ptr<bool> alive = alive_;
  auto live = [alive] {
    auto flag = alive.lock();
    return flag && *flag;
  };
  // The state is reset before start(), so that nothing the callbacks report can be overwritten
  // afterwards. An error from an earlier attempt disappears at the same time.
  isDownloadingModels_ = true;
  downloadProgress_ = 0;
  downloadError_.reset();
  const bool started = environment_.downloader->start(
      [this, live](double fraction) {
        if (!live()) return;
        downloadProgress_ = fraction;
        refreshControls();
      },
      [this, live](std::optional<std::string> error) {
        if (!live()) return;
        isDownloadingModels_ = false;
        if (error) {
          downloadError_ = *error;
          refreshControls();
          return;
        }
        // effects_ is copied now and not when the download began, so edits made in the meantime
        // survive.
        auto next = effects_;
        next.faceSwapEnabled = true;
        // write() returns early when the switch was already on, and the progress row would then
        // stay visible; this call hides it in either case.
        refreshControls();
        write(next);
      });
  // Refused: another editor's download is running.
  if (!started) isDownloadingModels_ = false;
  refreshControls();
}

// Replaces the face swap engine to match effects_. The old one is detached at once, so the preview
// shows plain camera frames until the new one is ready. The build runs on a worker and the result
// is installed on the main thread.
void WebcamEffectsView::updateFaceSwapProcessor() {
  // Each call makes earlier builds stale. If build 4 is running when the photo changes, the
  // counter goes to 5, and build 4 is dropped whenever it finishes.
  const std::uint64_t generation = ++engineGeneration_;
  faceSwapEngine_.reset();
  preview_->setFrameProcessor({});
  if (!effects_.faceSwapActive()) return;

  // The worker gets copies of what it needs and does not read the view's members, which may change
  // or vanish meanwhile. `this` is carried along for the main thread only.
  auto makeEngine = environment_.makeEngine;
  MainExecutor* main = environment_.preview.main;
  WorkerPool& workers = environment_.preview.workers ? *environment_.preview.workers : WorkerPool::shared();
  std::weak_ptr<bool> alive = alive_;
  asio::post(workers.context(), [this, alive, generation, main, makeEngine, photo = *effects_.faceSwapImageData] {
    std::shared_ptr<FaceSwapEngine> engine;
    std::string error;
    // Exceptions must not escape into the worker pool. They become text here, and a null engine
    // tells the main thread that the build failed.
    try {
      engine = makeEngine ? makeEngine(photo) : std::make_shared<FaceSwapEngine>(photo);
      if (!engine) error = "no engine";
    } catch (const FaceSwapError& failure) {
      error = failure.description();
    } catch (const std::exception& failure) {
      error = failure.what();
    }
    main->post([this, alive, generation, engine, error] {
      // Both checks belong on the main thread, where the view is destroyed and the counter
      // changes, so neither answer can go out of date before the lines below run.
      auto flag = alive.lock();
      if (!flag || !*flag || generation != engineGeneration_) return;  // a later change made this build stale
      if (!engine) {
        logLine("FaceSwap", "engine init failed: " + error);
        showImageError("Face swap failed: " + error);
        return;
      }
      faceSwapEngine_ = engine;
      // The processor holds its own reference, so the engine lives as long as the processor does,
      // even after faceSwapEngine_ has been reset.
      preview_->setFrameProcessor([engine](QPainter& painter, BGRAFrame& frame) { engine->processFrame(painter, frame); });
    });
  });
}

// Also used for failed engine builds, not just for imports. The message is kept in imageError_
// even when there is no presenter to show it.
void WebcamEffectsView::showImageError(const std::string& message) {
  imageError_ = message;
  if (!environment_.alerts) return;
  Alert alert;
  alert.style = Alert::Style::critical;
  alert.messageText = "Image Error";
  alert.informativeText = imageError_.value_or("Unknown error");
  alert.buttons = {"OK"};
  environment_.alerts->beginSheet(alert, window(), {});
}

void WebcamEffectsView::cancel() {
  // The host has already received each edit, so the old state goes through write() like any other
  // change: the host is told again and the engine follows. Without edits this does nothing.
  write(snapshot_);
  if (onDismiss_) onDismiss_();
}

// Nothing is left to save, as write() has already passed every edit to the host.
void WebcamEffectsView::done() {
  if (onDismiss_) onDismiss_();
}

void WebcamEffectsView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Spontaneous events come from the window system, for example when a minimised window is
  // restored. They must not retake the snapshot, or Cancel would keep the edits made before.
  if (event->spontaneous() || appeared_) return;
  appeared_ = true;
  snapshot_ = effects_;
  preview_->startCamera(webcamDeviceID_, std::nullopt);
  // The effects may arrive with the face swap already active, and write() reacts to changes only,
  // so the first build has to be started here.
  updateFaceSwapProcessor();
}

void WebcamEffectsView::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  if (event->spontaneous() || !appeared_) return;
  appeared_ = false;
  // Makes a build that is still running stale; otherwise it would install its processor in a
  // hidden view. The next showEvent() starts a fresh one.
  ++engineGeneration_;
  preview_->setFrameProcessor({});
  preview_->stopCamera();
  preview_->stopMicrophone();
}

}  // namespace halcyte
