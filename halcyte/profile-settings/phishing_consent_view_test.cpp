/*
 * Checks the consent view inside its real window, with callbacks that merely count. The tests
 * cover the keys and buttons, the window's refusal to close, and a layout that holds its size for
 * an empty or a very long host.
 */
#include "halcyte/profile-settings/phishing_consent_view.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>

#include "halcyte/profile-settings/phishing_consent_window.h"

namespace halcyte {
namespace {

// The callbacks hold references to this, so each test declares it before the window and it is
// destroyed after it.
struct Presses {
  int accepted = 0;
  int declined = 0;
};

std::unique_ptr<PhishingConsentWindow> consentWindow(Presses& presses, std::string host = "scan.example.net") {
  auto window = std::make_unique<PhishingConsentWindow>(new PhishingConsentView(
      std::move(host), [&] { ++presses.accepted; }, [&] { ++presses.declined; }));
  window->show();
  return window;
}

// Searches at any depth, so it finds labels inside the scroll area too.
bool hasLabelStartingWith(QWidget* root, const QString& start) {
  for (auto* label : root->findChildren<QLabel*>()) {
    if (label->text().startsWith(start)) return true;
  }
  return false;
}

// Accept counts three: Return on the view, keypad Enter while Decline receives the key, and the
// direct click. Decline counts two: Escape and its click. The window is still visible after all
// five, since neither callback closes it.
TEST(PhishingConsentView, EscapeDeclinesReturnAcceptsAndTheViewNeverClosesItself) {
  Presses presses;
  auto window = consentWindow(presses);
  PhishingConsentView* view = window->view();
  QTest::keyClick(view, Qt::Key_Escape);
  EXPECT_EQ(presses.declined, 1);
  QTest::keyClick(view, Qt::Key_Return);
  QTest::keyClick(view->declineButton(), Qt::Key_Enter, Qt::KeypadModifier);
  EXPECT_EQ(presses.accepted, 2) << "Return is the default action wherever the focus is";
  view->declineButton()->click();
  view->acceptButton()->click();
  EXPECT_EQ(presses.declined, 2);
  EXPECT_EQ(presses.accepted, 3);
  EXPECT_TRUE(window->isVisible());
}

// Equal minimum and maximum sizes are what fix the window's size. A refused close() must also
// leave both counts at 0, so it isn't taken as an answer.
TEST(PhishingConsentView, TheWindowHasATitleButNoWayOutButTheButtons) {
  Presses presses;
  auto window = consentWindow(presses);
  Qt::WindowFlags flags = window->windowFlags();
  EXPECT_TRUE(flags.testFlag(Qt::WindowTitleHint));
  EXPECT_TRUE(flags.testFlag(Qt::CustomizeWindowHint));
  for (auto button : {Qt::WindowCloseButtonHint, Qt::WindowMinimizeButtonHint, Qt::WindowMaximizeButtonHint})
    EXPECT_FALSE(flags.testFlag(button));
  EXPECT_EQ(window->windowTitle(), "AI Phishing Detection");
  EXPECT_EQ(window->minimumSize(), window->maximumSize()) << "not resizable";
  EXPECT_EQ(window->width(), PhishingConsentView::kWidth);
  EXPECT_FALSE(window->close()) << "the window manager's close request is refused";
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(presses.accepted + presses.declined, 0);
}

TEST(PhishingConsentView, NamesTheServerAndScrollsLongBullets) {
  Presses presses;
  auto window = consentWindow(presses, "scan.example.net");
  EXPECT_TRUE(hasLabelStartingWith(window.get(), "Requests go to scan.example.net, operated by Halcyte."));
  auto empty = consentWindow(presses, "");
  EXPECT_TRUE(hasLabelStartingWith(empty.get(), "Requests go to , operated by Halcyte."));

  // A very long host wraps inside the fixed width; the bullets scroll, the footer stays.
  auto longHost = consentWindow(presses, std::string(2000, 'a') + ".example");
  auto* scroll = longHost->findChild<QScrollArea*>();
  ASSERT_TRUE(scroll);
  EXPECT_EQ(scroll->height(), 240);
  EXPECT_EQ(longHost->width(), PhishingConsentView::kWidth);
  // The first window has a short host, so equal heights show that 2000 extra letters lengthen only
  // the scrolled content.
  EXPECT_EQ(longHost->height(), window->height());
}

}  // namespace
}  // namespace halcyte
