/*
 * Builds the enrolment form, submits it to the application state and manages the single window
 * that holds it. The form's look follows from the code field, `inFlight_` and `errorMessage_`:
 * refresh() turns these into button, spinner and error line, and has to run after any of them
 * changes. submit() captures the fields, starts the attempt and takes its result in a callback
 * that may find the view gone. Success and cancelling both end in `onDone`, through which the host
 * hides the window, drops it and schedules its deletion.
 */
#include "halcyte/enrollment/enrollment_view.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QToolButton>
#include <QVBoxLayout>

#include "Platform/core/task.h"
#include "Platform/http/url.h"
#include "SandboxEngine/managed/enrollment_server_url.h"
#include "halcyte/app-state/app_state.h"
#include "halcyte/window-kit/activity_indicators.h"
#include "halcyte/window-kit/house_style.h"

namespace halcyte {

namespace {

// Text sizes, in points: the window's type scale.
constexpr double kBodyPoints = 13;
constexpr double kTitlePoints = 17;
constexpr double kCalloutPoints = 12;
constexpr double kSubheadlinePoints = 11;
// Distances from here on are in Qt's device-independent pixels, unlike the point sizes above.
constexpr int kMargin = 24;
constexpr int kGroupSpacing = 16;
constexpr int kLineSpacing = 6;
constexpr int kAdvancedSpacing = 4;
constexpr int kMinimumWidth = 440;
constexpr int kFieldMinimumWidth = 360;

// Text and note together select the entry in the string table, so a text looked up in two places,
// such as the Enroll button's title, needs the same note in both.
QString localized(const char* text, const char* note = nullptr) {
  return QCoreApplication::translate(EnrollmentView::textContext, text, note);
}

QLabel* label(const QString& text, const QFont& font, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setFont(font);
  return label;
}

QLineEdit* field(bool monospaced, QWidget* parent) {
  auto* edit = new QLineEdit(parent);
  edit->setMinimumWidth(kFieldMinimumWidth);
  if (monospaced) edit->setFont(SetupStyle::monospacedFont(kBodyPoints));
  // No completion or correction: a code and a name are taken as typed.
  edit->setInputMethodHints(Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
  return edit;
}

// The layout is created without a parent. The caller has to pass it to addLayout(), which takes
// ownership; the zero margins leave the outer distance to the window's column.
QVBoxLayout* group(int spacing) {
  auto* layout = new QVBoxLayout;
  layout->setSpacing(spacing);
  layout->setContentsMargins(0, 0, 0, 0);
  return layout;
}

}  // namespace

EnrollmentView::EnrollmentView(std::shared_ptr<AppState> state, std::function<void()> onDone,
                               const QString& deviceName, std::function<std::string()> defaultServerURL,
                               QWidget* parent)
    : QDialog(parent),
      state_(std::move(state)),
      onDone_(std::move(onDone)),
      defaultServerURL_(std::move(defaultServerURL)) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(kMargin, kMargin, kMargin, kMargin);
  column->setSpacing(kGroupSpacing);
  // The window follows the layout's size hint, so it grows and shrinks by itself as the Advanced
  // part or the error line appears and goes, and the user cannot resize it.
  column->setSizeConstraint(QLayout::SetFixedSize);

  auto* header = group(kLineSpacing);
  header->addWidget(label(localized("Enroll in Enterprise Management", "Enrollment window title"),
                          SetupStyle::font(kTitlePoints, QFont::Bold), this));
  auto* subtitle = label(localized("Your administrator will give you a 6-word enrollment code. Paste it below to receive "
                            "managed profiles for this organization.",
                            "Enrollment window subtitle"),
                         SetupStyle::font(kCalloutPoints), this);
  subtitle->setWordWrap(true);
  SetupStyle::setTextColor(subtitle, SetupStyle::secondary(palette()));
  header->addWidget(subtitle);
  column->addLayout(header);

  auto* codeGroup = group(kLineSpacing);
  codeGroup->addWidget(label(localized("Enrollment Code", "Enrollment code label"), SetupStyle::font(kBodyPoints, QFont::Bold), this));
  code_ = field(true, this);
  code_->setPlaceholderText(QStringLiteral("six-word-enrollment-code"));
  codeGroup->addWidget(code_);
  column->addLayout(codeGroup);

  auto* deviceGroup = group(kLineSpacing);
  deviceGroup->addWidget(
      label(localized("Device Name", "Device name label in enrollment"), SetupStyle::font(kBodyPoints, QFont::Bold), this));
  device_ = field(false, this);
  device_->setText(deviceName);
  deviceGroup->addWidget(device_);
  auto* help = label(localized("Shown to your administrator so they can recognize this device.", "Device name help"),
                     SetupStyle::font(SetupStyle::captionPoints), this);
  SetupStyle::setTextColor(help, SetupStyle::secondary(palette()));
  deviceGroup->addWidget(help);
  column->addLayout(deviceGroup);

  // No spacing here: the gap below the toggle is the body's own top margin, so it disappears with
  // the body.
  auto* advancedGroup = group(0);
  advanced_ = new QToolButton(this);
  advanced_->setText(localized("Advanced", "Advanced section in enrollment"));
  advanced_->setCheckable(true);
  advanced_->setAutoRaise(true);
  advanced_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  advancedGroup->addWidget(advanced_);
  // A widget of its own rather than a bare layout, so that one setVisible() hides the label and
  // the field together.
  advancedBody_ = new QWidget(this);
  auto* advancedLines = new QVBoxLayout(advancedBody_);
  advancedLines->setContentsMargins(0, kAdvancedSpacing, 0, 0);
  advancedLines->setSpacing(kAdvancedSpacing);
  advancedLines->addWidget(label(localized("Server URL (optional)", "Server URL label"), SetupStyle::font(kSubheadlinePoints), advancedBody_));
  server_ = field(true, advancedBody_);
  advancedLines->addWidget(server_);
  advancedGroup->addWidget(advancedBody_);
  column->addLayout(advancedGroup);

  error_ = new QLabel(this);
  error_->setWordWrap(true);
  error_->setFont(SetupStyle::font(kCalloutPoints));
  // Lets the user select the message and copy it, for instance to pass it on to the administrator.
  error_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  SetupStyle::setTextColor(error_, SetupStyle::systemRed(Brand::schemeOf(palette())));
  column->addWidget(error_);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  cancel_ = new QPushButton(localized("Cancel"), this);
  // Buttons in a dialog are auto-default unless told otherwise, and a focused one then takes the
  // Return key. With this off, Return goes to Enroll even while Cancel has the focus.
  cancel_->setAutoDefault(false);
  enroll_ = new QPushButton(localized("Enroll", "Submit button in enrollment window"), this);
  enroll_->setDefault(true);
  // The spinner sits in the button, centred, in place of the title.
  spinner_ = new MiniSpinner(enroll_);
  spinner_->setFixedSize(spinner_->sizeHint());
  spinner_->hide();
  auto* inButton = new QHBoxLayout(enroll_);
  inButton->setContentsMargins(0, 0, 0, 0);
  inButton->addWidget(spinner_, 0, Qt::AlignCenter);
  // Measured while the title is still set. refresh() empties the title during an attempt, and
  // without this minimum the button would shrink around the spinner.
  enroll_->setMinimumWidth(enroll_->sizeHint().width());
  buttons->addWidget(cancel_);
  buttons->addWidget(enroll_);
  column->addLayout(buttons);
  setMinimumWidth(kMinimumWidth);

  connect(code_, &QLineEdit::textChanged, this, [this] { refresh(); });
  connect(advanced_, &QToolButton::toggled, this, [this](bool shown) { setAdvancedShown(shown); });
  connect(cancel_, &QPushButton::clicked, this, [this] { reject(); });
  connect(enroll_, &QPushButton::clicked, this, [this] { submit(); });
  // The toggle starts unchecked, so no toggled signal comes for the initial state. The arrow and
  // the hidden body have to be set directly.
  setAdvancedShown(false);
  // Brings the empty form into its first state: Enroll disabled and the error line hidden.
  refresh();
}

void EnrollmentView::setAdvancedShown(bool shown) {
  advanced_->setArrowType(shown ? Qt::DownArrow : Qt::RightArrow);
  advancedBody_->setVisible(shown);
}

void EnrollmentView::showEvent(QShowEvent* event) {
  // Read again at every show. It is only a placeholder: a field left empty still counts as empty
  // in request(), and the default address is not sent as if it had been typed.
  if (defaultServerURL_) server_->setPlaceholderText(QString::fromStdString(defaultServerURL_()));
  QDialog::showEvent(event);
}

void EnrollmentView::refresh() {
  // A code of blanks only trims to nothing and leaves the button disabled. The fields themselves
  // stay editable during an attempt, which works on the values captured at submission.
  enroll_->setEnabled(!inFlight_ && !code_->text().trimmed().isEmpty());
  // While in flight the button keeps its size and shows the spinner in place of its title.
  if (inFlight_) {
    enroll_->setText(QString());
    spinner_->show();
  } else {
    spinner_->hide();
    enroll_->setText(localized("Enroll", "Submit button in enrollment window"));
  }
  // Typing does not clear an error. It stays until the next submit() resets it, since textChanged
  // only leads here.
  error_->setVisible(errorMessage_.has_value());
  error_->setText(errorMessage_.value_or(QString()));
}

EnrollmentView::Request EnrollmentView::request() const {
  Request request;
  request.code = code_->text().trimmed().toStdString();
  request.serverURL = enrollmentServerURL(server_->text().trimmed().toStdString());
  // Not trimmed, and always set: an emptied field gives an empty string, not an absent name.
  request.deviceName = device_->text().toStdString();
  return request;
}

void EnrollmentView::submit() {
  // submit() is public and can be called without the button, so it repeats the button's
  // conditions. The in-flight test keeps a second attempt from starting beside the first.
  if (inFlight_ || code_->text().trimmed().isEmpty()) return;
  errorMessage_.reset();
  Request captured;
  try {
    // Runs before `inFlight_` is set, so a refused server address starts no attempt and leaves the
    // form ready for a correction.
    captured = request();
  } catch (const EnrollmentServerURLError& refused) {
    // The code never goes to a server other than the one typed.
    errorMessage_ = QString::fromStdString(refused.description());
    refresh();
    return;
  }
  // Set before the attempt starts, so that the callback's reset comes last however early it runs.
  inFlight_ = true;
  refresh();
  // The callback must not keep the view alive, nor use it once destroyed; a QPointer turns null
  // when its object is deleted.
  QPointer<EnrollmentView> self(this);
  // A copy, because calling `onDone` may destroy the view and with it the member function object
  // that would then still be running.
  auto onDone = onDone_;
  spawn(state_->enrollManagedProfile(captured.code, captured.serverURL, captured.deviceName),
        [self, onDone](std::exception_ptr error) {
          if (!self) return;  // the window closed while the attempt ran
          if (!error) {
            // Reached only while the view exists. The host's callback closes whichever window it
            // holds at that moment, so a late result of a closed window must not call it: a newer
            // window could be open.
            if (onDone) onDone();
            // `onDone` may have deleted the view, so it is tested again before its members are
            // touched. The host only schedules the deletion, in which case the lines below still
            // run on the hidden view.
            if (!self) return;
          } else {
            self->errorMessage_ = QString::fromStdString(AppState::localizedMessage(error));
          }
          self->inFlight_ = false;
          self->refresh();
        });
}

void EnrollmentView::reject() {
  // QDialog::reject() is deliberately not called: hiding and deleting the window is left to the
  // owner, so without a callback the dialog stays open. A running attempt is not cancelled.
  if (onDone_) onDone_();
}

EnrollmentWindowHost::EnrollmentWindowHost(std::shared_ptr<AppState> state,
                                           std::function<std::optional<std::string>()> computerName,
                                           std::function<std::string()> defaultServerURL)
    : state_(std::move(state)), computerName_(std::move(computerName)), defaultServerURL_(std::move(defaultServerURL)) {}

// The window's callback holds a raw pointer to this host, so an open window is deleted with it.
// Without a window the pointer is null and the delete does nothing.
EnrollmentWindowHost::~EnrollmentWindowHost() { delete window_.data(); }

void EnrollmentWindowHost::show() {
  if (window_ && window_->isVisible()) {
    window_->raise();
    window_->activateWindow();
    return;
  }
  // A window that exists but is not visible is discarded, so its fields are not carried over into
  // the new one.
  delete window_.data();
  // A missing function and a function that finds no name both lead to an empty device field.
  auto name = computerName_ ? computerName_().value_or("") : std::string();
  auto* view = new EnrollmentView(
      state_,
      [this] {
        // Called from the view's own handlers, such as the Cancel click, so the view cannot be
        // deleted on the spot; deleteLater() waits for the event loop. `window_` is cleared at
        // once, so the next show() builds a new window and a repeated call does nothing.
        if (!window_) return;
        window_->hide();
        window_->deleteLater();
        window_ = nullptr;
      },
      QString::fromStdString(name), defaultServerURL_);
  // CustomizeWindowHint switches off the default decorations, leaving just the title and the close
  // button named here.
  view->setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
  // The note differs from that of the heading inside the form, so the same English text has two
  // entries and can be translated differently in each place.
  view->setWindowTitle(QCoreApplication::translate(EnrollmentView::textContext, "Enroll in Enterprise Management",
                                                   "Enrollment window title bar"));
  window_ = view;
  // Gives the window its final size before it is centred; the position below is computed from that
  // size.
  view->adjustSize();
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect frame = view->frameGeometry();
    // The available geometry leaves out task bars and docks. With 1920 x 1040 free at the origin
    // and a frame of 440 x 400, the centre is (959, 519) and the window goes to (740, 320).
    // Without a primary screen the placement is left to the platform.
    frame.moveCenter(screen->availableGeometry().center());
    view->move(frame.topLeft());
  }
  view->show();
  view->raise();
  view->activateWindow();
}

}  // namespace halcyte
