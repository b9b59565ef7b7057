/*
 * Turns an alert into a QMessageBox, shows it as a blocking dialog or as a sheet on a window, and
 * reads the answer back from the widgets. Both routes build the box and read the result through
 * the same two functions. Indices travel inside the box: each button holds its position as a
 * property and each selectable choice holds its own as item data, while the pop-up is found again
 * by its object name.
 */
#include "halcyte/window-kit/qt_alert_presenter.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFontMetricsF>
#include <QTextDocument>
#include <QGridLayout>
#include <QIcon>
#include <QStandardItemModel>
#include <QTextEdit>
#include <cmath>
#include <QMessageBox>
#include <QPushButton>
#include <QVariant>
#include <QVBoxLayout>

namespace halcyte {

namespace {

constexpr const char* buttonIndexProperty = "halcyteButtonIndex";
constexpr const char* choicesName = "halcyteChoices";
constexpr int kAccessoryWidth = 400;
constexpr int kPopUpHeight = 25;
constexpr int kDetailMaxLines = 10;

// The pop-up of choices and, below it, the detail text, placed above the buttons.
void addChoices(QMessageBox& box, const Alert& alert) {
  auto* container = new QWidget(&box);
  auto* layout = new QVBoxLayout(container);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(8);
  auto* popUp = new QComboBox(container);
  popUp->setObjectName(choicesName);
  popUp->setFixedSize(kAccessoryWidth, kPopUpHeight);
  // QComboBox has no call to disable a single item, so that goes through its standard item model.
  auto* model = qobject_cast<QStandardItemModel*>(popUp->model());
  for (std::size_t i = 0; i < alert.choices.size(); ++i) {
    const auto& choice = alert.choices[i];
    if (choice.separator) {
      popUp->insertSeparator(popUp->count());
      continue;
    }
    QIcon icon = choice.iconName.empty() ? QIcon() : QIcon::fromTheme(QString::fromStdString(choice.iconName));
    popUp->addItem(icon, QString::fromStdString(choice.title), QVariant::fromValue<qulonglong>(i));
    if (!choice.enabled && model) model->item(popUp->count() - 1)->setEnabled(false);
    // An initial choice that names a separator never reaches this line, and the combo box keeps
    // its own default.
    if (alert.initialChoice == i) popUp->setCurrentIndex(popUp->count() - 1);
  }
  popUp->setIconSize(QSize(16, 16));
  layout->addWidget(popUp);
  if (alert.detailText) {
    auto* text = new QTextEdit(container);
    text->setReadOnly(true);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    text->setPlainText(QString::fromStdString(*alert.detailText));
    text->setFrameShape(QFrame::NoFrame);
    text->viewport()->setAutoFillBackground(false);
    text->setAttribute(Qt::WA_TranslucentBackground);
    text->document()->setDocumentMargin(0);
    QFont font = text->font();
    font.setPointSizeF(font.pointSizeF() * 0.85);
    text->setFont(font);
    QPalette palette = text->palette();
    palette.setColor(QPalette::Text, palette.color(QPalette::Disabled, QPalette::WindowText));
    palette.setColor(QPalette::Base, Qt::transparent);
    text->setPalette(palette);
    text->setLineWrapMode(QTextEdit::WidgetWidth);
    text->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    text->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    QFontMetricsF metrics(font);
    double lineHeight = metrics.height();
    // Measured as the view lays it out: the document wrapped at the accessory's width.
    text->document()->setTextWidth(kAccessoryWidth);
    double textHeight = text->document()->size().height();
    double tenLines = std::ceil(kDetailMaxLines * lineHeight);
    // With 14-pixel lines the cap is 140: text 100 high gets a 104-pixel view without a scroll
    // bar, text 300 high gets 140 and scrolls.
    int visible = int(std::min(tenLines, std::ceil(textHeight) + 4));
    text->setVerticalScrollBarPolicy(tenLines < textHeight ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
    text->setFixedSize(kAccessoryWidth, visible);
    layout->addWidget(text);
  }
  // Relies on the grid QMessageBox builds for itself. The button row is taken out and put back one
  // row lower to make room, and the container starts at column 2 to line up with the message text
  // beside the icon. If the grid or the button box isn't found, the container just goes at the end
  // of the layout.
  auto* grid = qobject_cast<QGridLayout*>(box.layout());
  auto* buttons = box.findChild<QDialogButtonBox*>();
  if (!grid || !buttons) {
    box.layout()->addWidget(container);
    return;
  }
  int row = grid->rowCount();
  grid->removeWidget(buttons);
  grid->addWidget(container, row, 2, 1, grid->columnCount() - 2);
  grid->addWidget(buttons, row + 1, 0, 1, grid->columnCount());
}

QMessageBox::Icon iconFor(Alert::Style style) {
  switch (style) {
    case Alert::Style::informational:
      return QMessageBox::Information;
    case Alert::Style::warning:
      return QMessageBox::Warning;
    case Alert::Style::critical:
      return QMessageBox::Critical;
  }
  // Reached only by a value outside the enumerators.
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
  // Adding the button here, instead of leaving it to QMessageBox, gives it an index property like
  // any other.
  if (titles.empty()) titles.push_back(QMessageBox::tr("OK").toStdString());
  for (std::size_t i = 0; i < titles.size(); ++i) {
    // The first button answers Return; the last one Escape when there are several.
    auto role = i == 0 ? QMessageBox::AcceptRole : QMessageBox::RejectRole;
    QPushButton* button = box->addButton(QString::fromStdString(titles[i]), role);
    button->setProperty(buttonIndexProperty, QVariant::fromValue<qulonglong>(i));
    if (i == 0) box->setDefaultButton(button);
    if (i + 1 == titles.size() && i > 0) box->setEscapeButton(button);
  }
  if (alert.suppressionTitle) box->setCheckBox(new QCheckBox(QString::fromStdString(*alert.suppressionTitle)));
  // Comes last because setting the icon, the texts or the check box can make QMessageBox rebuild
  // its grid, which would undo the placement.
  if (!alert.choices.empty()) addChoices(*box, alert);
  return box;
}

// A box closed without a clicked button counts as answered by its escape button; with neither, the
// button index keeps its default. The choice is set only when the current item carries an index,
// which separators do not.
AlertResponse QtAlertPresenter::responseOf(const QMessageBox& box) {
  AlertResponse response;
  if (auto* clicked = box.clickedButton()) {
    response.button = static_cast<std::size_t>(clicked->property(buttonIndexProperty).toULongLong());
  } else if (auto* escape = box.escapeButton()) {
    response.button = static_cast<std::size_t>(escape->property(buttonIndexProperty).toULongLong());
  }
  response.suppressed = box.checkBox() && box.checkBox()->isChecked();
  if (auto* popUp = box.findChild<QComboBox*>(choicesName)) {
    QVariant index = popUp->currentData();
    if (index.isValid()) response.choice = std::size_t(index.toULongLong());
  }
  return response;
}

// Blocks in a nested event loop, so other events are still handled meanwhile. The box outlives the
// loop because the answer is read from its widgets.
AlertResponse QtAlertPresenter::runModal(const Alert& alert) {
  auto box = makeMessageBox(alert, nullptr);
  box->setWindowModality(Qt::ApplicationModal);
  box->exec();
  return responseOf(*box);
}

// Without a window this blocks and calls `done` before returning; with one it returns at once and
// `done` runs when the sheet finishes. Callers must cope with both orders.
void QtAlertPresenter::beginSheet(const Alert& alert, QWidget* window, Completion done) {
  if (!window) {
    auto response = runModal(alert);
    if (done) done(response);
    return;
  }
  QMessageBox* box = makeMessageBox(alert, window).release();  // deleted when it closes
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::WindowModal);
  // The answer is read while the box still exists, since deletion on close is deferred to the
  // event loop. Naming the box as context ends the connection along with it.
  QObject::connect(box, &QMessageBox::finished, box, [box, done = std::move(done)](int) {
    if (done) done(responseOf(*box));
  });
  box->open();
}

// Counts any modal window of the application, not just alerts shown from here.
bool QtAlertPresenter::modalWindowUp() const { return QApplication::activeModalWidget() != nullptr; }

}  // namespace halcyte
