/*
 * Exercises the Qt presenter on real widgets: a message box that is built but never shown, then an
 * application-modal run, then a sheet on a window. Answers come from clicking the actual buttons,
 * looked up by title, so the expected indices follow the order of the alert's button list. The
 * last test puts the scripted fake through the same interface. The widgets need a QApplication to
 * exist before the tests run.
 */
#include "halcyte/window-kit/qt_alert_presenter.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include "testing/fake_alert_presenter.h"

namespace halcyte {
namespace {

// Restore is button 0 and Start Fresh button 1; the expected answers below depend on that order.
Alert restoreTabs() {
  Alert alert;
  alert.style = Alert::Style::informational;
  alert.messageText = "Restore previous tabs?";
  alert.informativeText = "This profile has data from a previous session. <b>Would</b> you like to restore your open tabs?";
  alert.buttons = {"Restore", "Start Fresh"};
  alert.suppressionTitle = "Remember my decision";
  return alert;
}

// The title must match exactly, including any mnemonic ampersand in the button's text. The result
// is null when nothing matches, and the tests that click it rely on a match.
QPushButton* buttonTitled(QMessageBox& box, const QString& title) {
  for (auto* button : box.buttons()) {
    if (button->text() == title) return qobject_cast<QPushButton*>(button);
  }
  return nullptr;
}

TEST(QtAlertPresenter, BuildsTheMessageBoxFromTheAlert) {
  auto box = QtAlertPresenter::makeMessageBox(restoreTabs(), nullptr);
  EXPECT_EQ(box->icon(), QMessageBox::Information);
  EXPECT_EQ(box->text(), "Restore previous tabs?");
  EXPECT_EQ(box->textFormat(), Qt::PlainText) << "markup in a message stays text";
  ASSERT_EQ(box->buttons().size(), 2);
  EXPECT_EQ(box->defaultButton(), buttonTitled(*box, "Restore")) << "the first button is the default";
  EXPECT_EQ(box->escapeButton(), buttonTitled(*box, "Start Fresh"));
  ASSERT_NE(box->checkBox(), nullptr);
  EXPECT_EQ(box->checkBox()->text(), "Remember my decision");
  EXPECT_FALSE(box->checkBox()->isChecked());

  // Buttons and suppression title keep their defaults here, which must give a single OK button and
  // no check box.
  Alert plain;
  plain.style = Alert::Style::critical;
  plain.messageText = "Invalid Trace File";
  auto single = QtAlertPresenter::makeMessageBox(plain, nullptr);
  EXPECT_EQ(single->icon(), QMessageBox::Critical);
  ASSERT_EQ(single->buttons().size(), 1);
  EXPECT_EQ(single->buttons().front()->text(), "OK");
  EXPECT_EQ(single->checkBox(), nullptr);
}

// An application-modal alert blocks until answered and reports the button and
// the suppression box; a modal window is up meanwhile.
TEST(QtAlertPresenter, RunsApplicationModalAlerts) {
  QtAlertPresenter presenter;
  EXPECT_FALSE(presenter.modalWindowUp());
  bool upWhileShown = false;
  // Queued before runModal because that call blocks: the timer fires in the dialog's own event
  // loop. The captured locals are still alive then, as this test is waiting inside runModal.
  QTimer::singleShot(0, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    ASSERT_NE(box, nullptr);
    upWhileShown = presenter.modalWindowUp();
    EXPECT_EQ(box->windowModality(), Qt::ApplicationModal);
    // Ticked before the click, since the click ends the dialog and the answer includes the box's
    // state.
    box->checkBox()->setChecked(true);
    buttonTitled(*box, "Start Fresh")->click();
  });
  auto response = presenter.runModal(restoreTabs());
  EXPECT_TRUE(upWhileShown);
  EXPECT_EQ(response.button, 1u);
  EXPECT_TRUE(response.suppressed);
  EXPECT_FALSE(presenter.modalWindowUp());
}

// A sheet is modal to its window, does not block, and answers through the callback.
TEST(QtAlertPresenter, ShowsSheetsOnAWindow) {
  QtAlertPresenter presenter;
  QWidget window;
  window.show();
  // Empty until the callback runs, which tells "not answered yet" apart from an answer with button
  // 0.
  std::optional<AlertResponse> answer;
  presenter.beginSheet(restoreTabs(), &window, [&](AlertResponse response) { answer = response; });
  auto* box = window.findChild<QMessageBox*>();
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->windowModality(), Qt::WindowModal);
  EXPECT_FALSE(answer);
  EXPECT_TRUE(presenter.modalWindowUp());
  buttonTitled(*box, "Restore")->click();
  // The callback has to run within the click itself, as no event loop turns between the two lines.
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->button, 0u);
  EXPECT_FALSE(answer->suppressed);
  // Deferred deletions wait for an event loop, and none runs in this test, so they are delivered
  // by hand.
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(window.findChild<QMessageBox*>(), nullptr) << "the sheet is deleted once answered";
}

// Scripted answers are used up in order: the modal run takes 1 and the held sheet takes 0. Holding
// keeps the sheet open until answerHeldSheet, so the state in between can be checked.
TEST(FakeAlertPresenter, AnswersFromItsScriptAndRecordsThePresentation) {
  testing::FakeAlertPresenter presenter;
  presenter.answer(1, true);
  presenter.answer(0);
  EXPECT_EQ(presenter.runModal(restoreTabs()).button, 1u);
  QWidget window;
  presenter.holdSheets(true);
  std::optional<AlertResponse> answer;
  presenter.beginSheet(restoreTabs(), &window, [&](AlertResponse response) { answer = response; });
  EXPECT_TRUE(presenter.modalWindowUp());
  EXPECT_FALSE(answer);
  presenter.answerHeldSheet();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->button, 0u);
  ASSERT_EQ(presenter.shown().size(), 2u);
  EXPECT_EQ(presenter.shown()[1].presentation, testing::FakeAlertPresenter::Presentation::sheet);
  EXPECT_EQ(presenter.shown()[1].window, &window);
}

}  // namespace
}  // namespace halcyte
