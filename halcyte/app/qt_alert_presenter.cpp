/*
 * Turns an Alert into a QMessageBox, and the way the box ended back into an AlertResponse.
 * makeMessageBox() stamps each button with its index in the alert's list and responseOf() reads
 * the stamp, so the answer does not depend on the order in which the platform lays buttons out.
 * runModal() waits in a nested event loop, while beginSheet() returns at once and answers through
 * its completion, unless it has no window and falls back to runModal().
 */
#include "halcyte/app/qt_alert_presenter.h"

#include <QApplication>
#include <QCheckBox>
#include <QMessageBox>
#include <QPushButton>
#include <QVariant>

namespace halcyte {

namespace {

constexpr const char* buttonIndexProperty = "halcyteButtonIndex";

QMessageBox::Icon iconFor(Alert::Style style) {
  switch (style) {
    case Alert::Style::informational:
      return QMessageBox::Information;
    case Alert::Style::warning:
      return QMessageBox::Warning;
    case Alert::Style::critical:
      return QMessageBox::Critical;
  }
  return QMessageBox::NoIcon;
}

}  // namespace

std::unique_ptr<QMessageBox> QtAlertPresenter::makeMessageBox(const Alert& alert, QWidget* parent) {
  auto box = std::make_unique<QMessageBox>(parent);
  box->setIcon(iconFor(alert.style));
  box->setText(QString::fromStdString(alert.messageText));
  box->setInformativeText(QString::fromStdString(alert.informativeText));
  box->setTextFormat(Qt::PlainText);  // message texts may carry guest- or user-supplied words
  std::vector<std::string> titles = alert.buttons;
  // An alert without buttons still needs a way out; this one gets index 0.
  if (titles.empty()) titles.push_back(QMessageBox::tr("OK").toStdString());
  for (std::size_t i = 0; i < titles.size(); ++i) {
    // The first button answers Return; the last one Escape when there are several.
    auto role = i == 0 ? QMessageBox::AcceptRole : QMessageBox::RejectRole;
    QPushButton* button = box->addButton(QString::fromStdString(titles[i]), role);
    button->setProperty(buttonIndexProperty, QVariant::fromValue<qulonglong>(i));
    if (i == 0) box->setDefaultButton(button);
    // Named explicitly because with three titles, indexes 1 and 2 both have RejectRole and Qt
    // could not choose between them. Qt treats a sole button as the escape button by itself.
    if (i + 1 == titles.size() && i > 0) box->setEscapeButton(button);
  }
  if (alert.suppressionTitle) box->setCheckBox(new QCheckBox(QString::fromStdString(*alert.suppressionTitle)));
  return box;
}

AlertResponse QtAlertPresenter::responseOf(const QMessageBox& box) {
  AlertResponse response;
  // Without a recorded click the escape button's index stands in; with neither, the response keeps
  // its default button.
  if (auto* clicked = box.clickedButton()) {
    response.button = static_cast<std::size_t>(clicked->property(buttonIndexProperty).toULongLong());
  } else if (auto* escape = box.escapeButton()) {
    response.button = static_cast<std::size_t>(escape->property(buttonIndexProperty).toULongLong());
  }
  response.suppressed = box.checkBox() && box.checkBox()->isChecked();
  return response;
}

AlertResponse QtAlertPresenter::runModal(const Alert& alert) {
  auto box = makeMessageBox(alert, nullptr);
  box->setWindowModality(Qt::ApplicationModal);
  box->exec();
  return responseOf(*box);
}

void QtAlertPresenter::beginSheet(const Alert& alert, QWidget* window, Completion done) {
  if (!window) {
    auto response = runModal(alert);
    // Here the completion runs before beginSheet() returns, unlike on the sheet path.
    if (done) done(response);
    return;
  }
  // Ownership passes to Qt: the box outlives this call and its answer comes later, so a unique_ptr
  // here would destroy it while open.
  QMessageBox* box = makeMessageBox(alert, window).release();  // deleted when it closes
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::WindowModal);
  // The box can still be read here, because Qt defers the delete-on-close until control is back in
  // the event loop.
  QObject::connect(box, &QMessageBox::finished, box, [box, done = std::move(done)](int) {
    if (done) done(responseOf(*box));
  });
  box->open();
}

// Any modal widget of the application counts, not just the boxes made here.
bool QtAlertPresenter::modalWindowUp() const { return QApplication::activeModalWidget() != nullptr; }

}  // namespace halcyte
