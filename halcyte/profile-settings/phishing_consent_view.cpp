/*
 * Builds the consent view in one pass: a heading, a scroll area with four bullets, and a footer
 * with the two buttons. Small helpers make the labels, dividers and bullet rows, so fonts and
 * colours are set in one place. Mouse and keyboard end in the same button clicks, which call the
 * callback given for that answer. The view holds no record of the answer and can report more than
 * one, so whoever supplies the callbacks has to act on the first.
 */
#include "halcyte/profile-settings/phishing_consent_view.h"

#include <QCoreApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QVBoxLayout>

#include "halcyte/window-kit/house_style.h"
#include "halcyte/window-kit/symbols.h"

namespace halcyte {
namespace {

// The free functions here have no tr() of their own, so the context is named explicitly;
// translations are looked up under textContext.
QString consentText(const char* text) { return QCoreApplication::translate(PhishingConsentView::textContext, text); }

const QColor kOrange(255, 149, 0);
constexpr int kMargin = 16;  // the standard margin

// The parent must not be null, as its device pixel ratio sets the pixmap's resolution. The fixed
// width gives symbols of different shapes the same column, so the bullets' texts start at one left
// edge.
QLabel* symbolLabel(const char* name, double points, int width, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setPixmap(Symbols::pixmap(QString::fromLatin1(name), kOrange, points, parent->devicePixelRatioF()));
  label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  label->setFixedWidth(width);
  return label;
}

QLabel* phishingConsentViewText(const QString& content, double points, bool bold, bool secondary, bool centred, QWidget* parent) {
  auto* label = new QLabel(content, parent);
  // Plain text keeps QLabel from guessing at markup, so a server host containing tags is displayed
  // literally.
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setFont(SetupStyle::font(points, bold ? QFont::Bold : QFont::Normal));
  if (secondary) SetupStyle::setTextColor(label, SetupStyle::secondary(label->palette()));
  if (centred) label->setAlignment(Qt::AlignHCenter);
  return label;
}

QFrame* divider(QWidget* parent) {
  auto* line = new QFrame(parent);
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Plain);
  line->setFixedHeight(1);
  QPalette palette = line->palette();
  // A plain frame line is drawn in the WindowText colour. Taking that colour at 15 percent opacity
  // gives a faint line that suits dark and light palettes alike, as they are when the view is
  // built.
  QColor colour = palette.color(QPalette::WindowText);
  colour.setAlphaF(0.15);
  palette.setColor(QPalette::WindowText, colour);
  line->setPalette(palette);
  return line;
}

// The symbol is aligned to the top so that it stays beside the title when the body wraps over
// several lines. The text column takes all the remaining width.
QWidget* bullet(const char* symbol, const QString& title, const QString& body, QWidget* parent) {
  auto* row = new QWidget(parent);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(12);
  layout->addWidget(symbolLabel(symbol, 16, 22, row), 0, Qt::AlignTop);
  auto* column = new QVBoxLayout;
  column->setSpacing(2);
  column->addWidget(phishingConsentViewText(title, 11, true, false, false, row));
  column->addWidget(phishingConsentViewText(body, 10, false, true, false, row));
  layout->addLayout(column, 1);
  return row;
}

}  // namespace

// The host is moved into serverHost_ before the body runs, so the text below must read the member;
// the parameter has been moved from.
PhishingConsentView::PhishingConsentView(std::string serverHost, std::function<void()> onAccept,
                                         std::function<void()> onDecline, QWidget* parent)
    : QWidget(parent),
      serverHost_(std::move(serverHost)),
      onAccept_(std::move(onAccept)),
      onDecline_(std::move(onDecline)) {
  setFixedWidth(kWidth);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  // Heading.
  auto* heading = new QWidget(this);
  auto* headingLayout = new QVBoxLayout(heading);
  headingLayout->setContentsMargins(kMargin, 24, kMargin, 16);
  headingLayout->setSpacing(12);
  auto* shield = symbolLabel("shield.righthalf.filled", 36, 48, heading);
  headingLayout->addWidget(shield, 0, Qt::AlignHCenter);
  auto* title = phishingConsentViewText(consentText("AI Phishing Detection"), 17, true, false, true, heading);
  headingLayout->addWidget(title);
  headingLayout->addWidget(phishingConsentViewText(consentText("Halcyte can analyze pages with a large language model to flag scams and phishing "
                                   "attempts before you fall for them."),
                                11, false, true, true, heading));
  column->addWidget(heading);
  column->addWidget(divider(this));

  // The four bullets in a fixed-height scroll area.
  auto* scroll = new QScrollArea(this);
  scroll->setFrameShape(QFrame::NoFrame);
  // The fixed height keeps the length of the texts, and of the host in them, from changing the
  // view's height. The content is resized to the viewport's width, so the labels wrap and no
  // horizontal scroll bar is needed.
  scroll->setFixedHeight(240);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* bullets = new QWidget;
  bullets->setAutoFillBackground(true);
  QPalette background = bullets->palette();
  background.setColor(QPalette::Window, background.color(QPalette::AlternateBase));
  bullets->setPalette(background);
  // The viewport gets the same palette as the bullets, so no other colour shows where they don't
  // cover it.
  scroll->viewport()->setAutoFillBackground(true);
  scroll->viewport()->setPalette(background);
  auto* list = new QVBoxLayout(bullets);
  list->setContentsMargins(kMargin, kMargin, kMargin, kMargin);
  list->setSpacing(12);
  list->addWidget(bullet("paperplane.fill", consentText("What gets sent"),
                         consentText("When a page looks suspicious, Halcyte sends the URL, the page\u2019s visible text, form "
                            "structure, and detected warning signals (e.g. look-alike domains, credential prompts) "
                            "to the analysis server."),
                         bullets));
  list->addWidget(bullet("network", consentText("Where it goes"),
                         consentText("Requests go to %1, operated by Halcyte. This is a third-party server from the "
                            "browser\u2019s perspective \u2014 data leaves the local VM.")
                             .arg(QString::fromStdString(serverHost_)),
                         bullets));
  list->addWidget(bullet("clock.arrow.circlepath", consentText("Retention"),
                         consentText("Analysis requests may be logged for abuse prevention and model improvement. Don\u2019t "
                            "enable this on profiles that browse highly sensitive content."),
                         bullets));
  list->addWidget(bullet("hand.raised.fill", consentText("Your choice"),
                         consentText("You can turn this off at any time in Profile Settings \u2192 Privacy & Safety. It is "
                            "disabled by default on every new profile."),
                         bullets));
  list->addStretch(1);
  // The layout has to be in place before this call, as QScrollArea requires. The scroll area then
  // owns the widget, which was made without a parent.
  scroll->setWidget(bullets);
  column->addWidget(scroll);
  column->addWidget(divider(this));

  // Footer.
  auto* footer = new QWidget(this);
  auto* footerLayout = new QVBoxLayout(footer);
  footerLayout->setContentsMargins(kMargin, 16, kMargin, 16);
  footerLayout->setSpacing(12);
  footerLayout->addWidget(phishingConsentViewText(consentText("By clicking Accept, you agree to have the pages you browse in this profile "
                                  "analyzed by the Halcyte phishing-detection service."),
                               10, false, true, true, footer));
  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(12);
  buttons->addStretch(1);
  decline_ = new QPushButton(consentText("Decline"), footer);
  accept_ = new QPushButton(consentText("Accept"), footer);
  SetupStyle::styleButton(decline_, false);
  SetupStyle::styleButton(accept_, true);
  accept_->setDefault(true);
  // Without auto-default, a focused Decline doesn't take Return for itself; the key passes up to
  // keyPressEvent, which presses Accept.
  accept_->setAutoDefault(false);
  decline_->setAutoDefault(false);
  buttons->addWidget(decline_);
  buttons->addWidget(accept_);
  buttons->addStretch(1);
  footerLayout->addLayout(buttons);
  column->addWidget(footer);

  // An empty callback is allowed and makes the button do nothing.
  connect(accept_, &QPushButton::clicked, this, [this] {
    if (onAccept_) onAccept_();
  });
  connect(decline_, &QPushButton::clicked, this, [this] {
    if (onDecline_) onDecline_();
  });
  // A plain QWidget takes no focus by default; this lets the view receive keys when neither button
  // has the focus.
  setFocusPolicy(Qt::StrongFocus);
}

// Keys are turned into clicks, so they run the same handlers as the mouse. Enter on the number pad
// arrives with KeypadModifier, hence the two accepted states; Shift+Return, for one, falls through
// to QWidget and presses nothing.
void PhishingConsentView::keyPressEvent(QKeyEvent* event) {
  // Escape is the cancel action, Return and Enter the default one.
  if (event->modifiers() == Qt::NoModifier || event->modifiers() == Qt::KeypadModifier) {
    if (event->key() == Qt::Key_Escape) return decline_->click();
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) return accept_->click();
  }
  QWidget::keyPressEvent(event);
}

}  // namespace halcyte
