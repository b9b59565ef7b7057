#include "halcyte/warp-terms/warp_eula_view.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

namespace halcyte {
namespace {

TEST(WarpEULAView, KeysButtonsAndTheTermsArea) {
  int accepted = 0, declined = 0;
  WarpEULAWindow window(new WarpEULAView([&] { ++accepted; }, [&] { ++declined; }));
  window.show();
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  WarpEULAView* view = window.view();
  EXPECT_EQ(view->width(), 500);
  EXPECT_EQ(view->termsArea()->height(), 200);
  EXPECT_GT(view->termsArea()->verticalScrollBar()->maximum(), 0) << "the terms scroll inside the fixed height";

  QTest::keyClick(&window, Qt::Key_Escape);
  EXPECT_EQ(declined, 1) << "Escape is Decline";
  QTest::keyClick(&window, Qt::Key_Return);
  EXPECT_EQ(accepted, 1) << "Return is Accept";
  view->declineButton()->click();
  view->acceptButton()->click();
  EXPECT_EQ(declined, 2);
  EXPECT_EQ(accepted, 2);

  // Titled only: no close, minimise or maximise control.
  Qt::WindowFlags flags = window.windowFlags();
  EXPECT_TRUE(flags.testFlag(Qt::CustomizeWindowHint) && flags.testFlag(Qt::WindowTitleHint));
  EXPECT_FALSE(flags & (Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));
  EXPECT_EQ(window.windowTitle(), "Cloudflare WARP Terms of Service");

  // A close from the window manager is a Decline, unless the user has answered.
  window.close();
  EXPECT_EQ(declined, 3);
  window.show();
  window.markAnswered();
  window.close();
  EXPECT_EQ(declined, 3);
}

TEST(WarpEULAView, TheTermsHaveTheirForm) {
  QString terms = WarpEULAView::terms();
  EXPECT_EQ(terms.size(), 1511);
  EXPECT_EQ(terms.count('\n'), 25) << "26 lines";
  EXPECT_FALSE(terms.endsWith('\n'));
  for (QChar c : terms) EXPECT_LT(c.unicode(), 128) << "plain ASCII";
  EXPECT_TRUE(terms.split('\n')[1].startsWith("https://"));
}

// The text shipped is a summary: the window says so and links the service's
// own terms, at the address the summary names.
TEST(WarpEULAView, TheSummaryIsShownAsASummaryWithTheTermsAddress) {
  WarpEULAView view(nullptr, nullptr);
  QString address = WarpEULAView::termsAddress();
  ASSERT_EQ(address, WarpEULAView::terms().split('\n')[1]);
  ASSERT_NE(view.summaryNote(), nullptr);
  EXPECT_TRUE(view.summaryNote()->text().startsWith("Below is a summary of the service’s terms, not the terms"));
  EXPECT_TRUE(view.summaryNote()->text().contains("<a href=\"" + address + "\">"));
  EXPECT_TRUE(view.summaryNote()->openExternalLinks());
}

}  // namespace
}  // namespace halcyte
