/*
 * Builds the WARP consent form and the window that hosts it. Mouse clicks and keys meet in the two
 * buttons' clicked signals, which call the view's public callbacks. The view leaves the window's
 * state alone, so the window's owner must call markAnswered() before closing it after a press;
 * otherwise the close reports a Decline on top of that answer. The window also holds acceptance
 * callbacks until its owner takes them.
 */
#include "halcyte/warp-terms/warp_eula_view.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QVBoxLayout>
#include <utility>

#include "halcyte/settings/settings_rows.h"
#include "halcyte/window-kit/brand.h"
#include "halcyte/window-kit/house_style.h"
#include "halcyte/window-kit/symbols.h"

namespace halcyte {
namespace {

using SettingsRows::TextStyle;

QString warpEulaViewViewText(const char* english) { return QCoreApplication::translate("WarpEULAView", english); }

QLabel* centredText(const QString& text, TextStyle style, QWidget* parent) {
  auto* label = SettingsRows::label(text, style, parent);
  label->setWordWrap(true);
  label->setAlignment(Qt::AlignHCenter);
  SetupStyle::setTextColor(label, SetupStyle::secondary(label->palette()));
  return label;
}

}  // namespace

WarpEULAView::WarpEULAView(std::function<void()> accept, std::function<void()> decline, QWidget* parent)
    : QWidget(parent), onAccept(std::move(accept)), onDecline(std::move(decline)) {
  setFixedWidth(kWidth);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  // Header: the shield, the title and what WARP does.
  auto* header = new QWidget(this);
  auto* headerLayout = new QVBoxLayout(header);
  headerLayout->setContentsMargins(16, 24, 16, 16);
  headerLayout->setSpacing(12);
  auto* symbol = new QLabel(header);
  Brand::Scheme scheme = Brand::schemeOf(palette());
  QColor blue = scheme == Brand::Scheme::dark ? QColor(0x0A, 0x84, 0xFF) : QColor(0x00, 0x7A, 0xFF);
  symbol->setPixmap(Symbols::pixmap("shield.lefthalf.filled", blue, 36, 2));
  symbol->setAlignment(Qt::AlignHCenter);
  headerLayout->addWidget(symbol);
  auto* title = SettingsRows::label(warpEulaViewViewText("Cloudflare WARP"), TextStyle::title2, header);
  title->setAlignment(Qt::AlignHCenter);
  headerLayout->addWidget(title);
  headerLayout->addWidget(centredText(
      warpEulaViewViewText("Halcyte can route your VM traffic through Cloudflare’s encrypted WARP network for additional privacy "
               "and security."),
      TextStyle::subheadline, header));
  column->addWidget(header);
  column->addWidget(SettingsRows::hairline());

  // The summary is ours, not the service's legal text: it says so, and
  // links the terms that bind the user.
  QString address = termsAddress().toHtmlEscaped();
  summaryNote_ = centredText(
      warpEulaViewViewText("Below is a summary of the service’s terms, not the terms themselves. Read the full terms at %1.")
          .arg("<a href=\"" + address + "\">" + address + "</a>"),
      TextStyle::caption, this);
  summaryNote_->setTextFormat(Qt::RichText);
  summaryNote_->setOpenExternalLinks(true);
  summaryNote_->setContentsMargins(16, 8, 16, 8);
  column->addWidget(summaryNote_);

  // The summary, verbatim, scrolling inside a fixed height.
  termsArea_ = new QScrollArea(this);
  termsArea_->setFixedHeight(kTermsHeight);
  termsArea_->setFrameShape(QFrame::NoFrame);
  termsArea_->setWidgetResizable(true);
  termsArea_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Has no parent yet because setWidget() below gives it to the scroll area, which then owns it.
  // The area fits it to the viewport's width, so long lines wrap and the overflow scrolls
  // vertically.
  auto* termsText = new QLabel(terms());
  termsText->setTextFormat(Qt::PlainText);
  termsText->setWordWrap(true);
  termsText->setFont(SetupStyle::monospacedFont(SetupStyle::captionPoints));
  termsText->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  termsText->setContentsMargins(16, 16, 16, 16);
  termsText->setTextInteractionFlags(Qt::TextSelectableByMouse);
  termsText->setAutoFillBackground(true);
  QPalette termsPalette = termsText->palette();
  QColor window = palette().color(QPalette::Window);
  // The factors are percentages of brightness, giving a slight contrast with the window: a dark
  // grey of 40 rises to 46, while white at 255 drops to about 245, since lightening white would
  // change nothing.
  termsPalette.setColor(QPalette::Window, scheme == Brand::Scheme::dark ? window.lighter(115) : window.darker(104));
  termsText->setPalette(termsPalette);
  termsArea_->setWidget(termsText);
  column->addWidget(termsArea_);
  column->addWidget(SettingsRows::hairline());

  // Footer: the agreement and the two answers.
  auto* footer = new QWidget(this);
  auto* footerLayout = new QVBoxLayout(footer);
  footerLayout->setContentsMargins(16, 16, 16, 16);
  footerLayout->setSpacing(12);
  footerLayout->addWidget(centredText(warpEulaViewViewText("By clicking Accept, you agree to the Cloudflare Application Terms of "
                                               "Service and Privacy Policy."),
                                      TextStyle::caption, footer));
  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(12);
  buttons->addStretch();
  decline_ = new QPushButton(warpEulaViewViewText("Decline"), footer);
  accept_ = new QPushButton(warpEulaViewViewText("Accept"), footer);
  SetupStyle::styleButton(decline_, false);
  SetupStyle::styleButton(accept_, true);
  accept_->setDefault(true);
  buttons->addWidget(decline_);
  buttons->addWidget(accept_);
  buttons->addStretch();
  footerLayout->addLayout(buttons);
  column->addWidget(footer);

  // The buttons' callbacks are read at the press, so a caller may set them later.
  connect(accept_, &QPushButton::clicked, this, [this] {
    // Calling an empty std::function throws, and the constructor accepts empty ones, so an unset
    // callback makes the press do nothing.
    if (onAccept) onAccept();
  });
  connect(decline_, &QPushButton::clicked, this, [this] {
    if (onDecline) onDecline();
  });
  // setDefault() makes a button answer Return only inside a QDialog, and this is a plain QWidget,
  // so the main and keypad Enter keys are bound here. Using click() sends keys down the same path
  // as the mouse.
  for (auto key : {Qt::Key_Return, Qt::Key_Enter}) {
    auto* shortcut = new QShortcut(QKeySequence(key), this);
    connect(shortcut, &QShortcut::activated, accept_, &QPushButton::click);
  }
  auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
  connect(escape, &QShortcut::activated, decline_, &QPushButton::click);
}

// Read on the first call and kept for the life of the process. A resource that fails to open is
// kept as an empty string too, so later calls don't retry.
QString WarpEULAView::terms() {
  static const QString text = [] {
    QFile file(QStringLiteral(":/warp/warp-terms.txt"));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
  }();
  return text;
}

QString WarpEULAView::termsAddress() {
  QStringList lines = terms().split('\n');
  // The size check keeps index 1 valid, as empty text still splits into one empty line. The prefix
  // is tested before trimming: leading spaces give an empty address, while a trailing carriage
  // return is just removed.
  return lines.size() > 1 && lines[1].startsWith("https://") ? lines[1].trimmed() : QString();
}

// CustomizeWindowHint turns off the default title bar controls, leaving the title alone. The
// layout reparents the view to this window, which then deletes it with itself, so the view must be
// non-null and on the heap.
WarpEULAWindow::WarpEULAWindow(WarpEULAView* view)
    : QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint), view_(view) {
  setWindowTitle(QCoreApplication::translate("WarpEULAView", "Cloudflare WARP Terms of Service"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(view);
  layout->setSizeConstraint(QLayout::SetFixedSize);
}

// Empty callbacks are dropped here, so whoever takes the list can call each entry unchecked.
void WarpEULAWindow::addOnAccepted(std::function<void()> callback) {
  if (callback) onAccepted_.push_back(std::move(callback));
}

// The list is emptied before the caller runs anything, so a callback added during that run waits
// for the next take.
std::vector<std::function<void()>> WarpEULAWindow::takeOnAccepted() { return std::exchange(onAccepted_, {}); }

void WarpEULAWindow::closeEvent(QCloseEvent* event) {
  // The window has no close control; a close from the window manager is a Decline.
  if (!answered_ && view_->onDecline) view_->onDecline();
  event->accept();
}

}  // namespace halcyte
