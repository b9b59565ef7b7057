/*
 * Builds the Settings window and keeps its widgets in step with the model. A sidebar choice goes
 * to the model's select(); changes come back through a callback to redraw(), which moves the
 * sidebar row and then either swaps the pane or refreshes the one in place. Questions arrive
 * through a second callback at present(), whose sheet passes a yes or no back to the model.
 * Showing the window loads the model and hiding it flushes the model.
 */
#include "halcyte/settings/settings_window.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QListWidget>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalBlocker>

#include "halcyte/app-state/alert_presenter.h"
#include "halcyte/settings/settings_panes.h"
#include "halcyte/window-kit/brand.h"
#include "halcyte/window-kit/settings_sidebar.h"

namespace halcyte {

namespace SettingsColors {

// Looks the name up in a fixed table by exact, case-sensitive match. An unknown name yields the
// same pair as "gray", so the caller gets a valid colour for any string.
QColor named(const std::string& name, bool dark) {
  struct Pair {
    const char* name;
    QColor light;
    QColor dark;
  };
  static const Pair colors[] = {
      {"red", QColor(255, 59, 48), QColor(255, 69, 58)},      {"orange", QColor(255, 149, 0), QColor(255, 159, 10)},
      {"yellow", QColor(255, 204, 0), QColor(255, 214, 10)},  {"green", QColor(52, 199, 89), QColor(48, 209, 88)},
      {"blue", QColor(0, 122, 255), QColor(10, 132, 255)},    {"indigo", QColor(88, 86, 214), QColor(94, 92, 230)},
      {"purple", QColor(175, 82, 222), QColor(191, 90, 242)}, {"pink", QColor(255, 45, 85), QColor(255, 55, 95)},
      {"gray", QColor(142, 142, 147), QColor(152, 152, 157)},
  };
  for (const auto& pair : colors) {
    if (name == pair.name) return dark ? pair.dark : pair.light;
  }
  return dark ? QColor(152, 152, 157) : QColor(142, 142, 147);
}

QColor named(const char* name, const QPalette& palette) {
  return named(std::string(name), Brand::schemeOf(palette) == Brand::Scheme::dark);
}

}  // namespace SettingsColors

// The switch has no default, so a compiler can warn when a new category is left out. The return
// after it covers a value outside the enumerators.
SettingsPane* makePane(SettingsModel& model, AppSettingsCategory category) {
  switch (category) {
    case AppSettingsCategory::general: return makeGeneralPane(model);
    case AppSettingsCategory::hardware: return makeHardwarePane(model);
    case AppSettingsCategory::input: return makeInputPane(model);
    case AppSettingsCategory::display: return makeDisplayPane(model);
    case AppSettingsCategory::network: return makeNetworkPane(model);
    case AppSettingsCategory::automation: return makeAutomationPane(model);
    case AppSettingsCategory::managed: return makeManagedPane(model);
    case AppSettingsCategory::storage: return makeStoragePane(model);
  }
  return makeGeneralPane(model);
}

// The environment is taken by value so that host and state can be moved on into the model. The
// order of the steps matters: the model comes first because the sidebar handler and redraw() use
// it, and the sidebar and scroll area must exist before the closing redraw() fills them.
SettingsWindow::SettingsWindow(Environment environment, const std::optional<std::string>& initialPane,
                               QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint), alerts_(environment.alerts) {
  setWindowTitle(settingsText("Settings"));
  setFixedSize(kWidth, kHeight);
  model_ = std::make_unique<SettingsModel>(
      SettingsModel::Environment{environment.executor, environment.defaults, environment.clipboard,
                                 std::move(environment.host), std::move(environment.state)},
      initialPane);

  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  std::vector<SettingsSidebar::Entry> entries;
  for (const auto& info : appSettingsCategories()) {
    // Rows are added in the order of appSettingsCategories(), and both the handler below and
    // redraw() rely on that when they use a row as an index into the list. The tile colour is
    // chosen from the palette at construction.
    entries.push_back({settingsText(info.title), info.symbol, SettingsColors::named(info.tile, palette()),
                       int(info.category)});
  }
  sidebar_ = SettingsSidebar::make(entries, kSidebarWidth, this);
  layout->addWidget(sidebar_);
  connect(sidebar_, &QListWidget::currentRowChanged, this, [this](int row) {
    const auto& list = appSettingsCategories();
    // A list without a current item reports row -1. The sign is tested before the cast, which
    // would turn -1 into a huge index.
    if (row >= 0 && std::size_t(row) < list.size()) model_->select(list[std::size_t(row)].category);
  });

  auto* divider = new QFrame(this);
  divider->setFrameShape(QFrame::VLine);
  divider->setFrameShadow(QFrame::Plain);
  divider->setFixedWidth(1);
  QPalette dividerPalette = divider->palette();
  dividerPalette.setColor(QPalette::WindowText, palette().color(QPalette::Mid));
  divider->setPalette(dividerPalette);
  layout->addWidget(divider);

  detail_ = new QScrollArea(this);
  detail_->setObjectName("detail");
  detail_->setWidgetResizable(true);
  detail_->setFrameShape(QFrame::NoFrame);
  detail_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  detail_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  layout->addWidget(detail_, 1);

  // The callbacks hold a guarded pointer, which becomes null when the window is destroyed, so a
  // later call does nothing.
  QPointer<SettingsWindow> self(this);
  model_->setOnChange([self] {
    if (self) self->redraw();
  });
  model_->setOnConfirm([self](SettingsModel::Confirmation confirmation) {
    if (self) self->present(confirmation);
  });
  // No pane exists yet, so this call always takes the showPane() branch.
  redraw();
}

// The callbacks are cleared while all members are still alive. The guarded pointer would not be
// enough here: it turns null only in the base class destructors, after the members are gone, so a
// report from the dying model could still reach redraw().
SettingsWindow::~SettingsWindow() {
  model_->setOnChange(nullptr);
  model_->setOnConfirm(nullptr);
}

void SettingsWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Loading belongs to showing, not to construction, so a window that was hidden and is opened
  // again loads once more.
  model_->load();
}

void SettingsWindow::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  model_->flush();  // a kernel-options or DNS edit restarts the pool at once when the window closes
}

void SettingsWindow::showPane() {
  auto category = model_->selectedCategory();
  // Keeps a pane that already shows this category. The test of pane_ lets the first call through.
  if (shownCategory_ == category && pane_) return;
  shownCategory_ = category;
  // pane_ is pointed at the new pane before setWidget() deletes the old one, so it is not left
  // aimed at a deleted widget.
  pane_ = makePane(*model_, category);
  detail_->setWidget(pane_);  // deletes the previous pane
  detail_->verticalScrollBar()->setValue(0);
}

void SettingsWindow::redraw() {
  if (!sidebar_) return;
  const auto& list = appSettingsCategories();
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].category == model_->selectedCategory() && sidebar_->currentRow() != int(i)) {
      // The row is following the model here. Without the blocker currentRowChanged would send the
      // same category back into select().
      QSignalBlocker blocker(sidebar_);
      sidebar_->setCurrentRow(int(i));
    }
  }
  // Only a change of category replaces the pane. Otherwise the same pane object is refreshed, so a
  // field being typed in is not torn down with every change.
  if (shownCategory_ != model_->selectedCategory() || !pane_) {
    showPane();
  } else {
    pane_->refresh();
  }
}

// Fills in the alert and picks the model method that receives the answer. Each alert lists the
// confirming button first, which makes index 0 a yes: for the rebuild question 0 is "Rebuild
// Image" and 1 is "Cancel". Any other index counts as no.
void SettingsWindow::present(SettingsModel::Confirmation confirmation) {
  Alert alert;
  alert.style = Alert::Style::warning;
  std::function<void(bool)> answer;
  SettingsModel* model = model_.get();
  switch (confirmation) {
    case SettingsModel::Confirmation::rebuild:
      alert.messageText = settingsText("Rebuild required").toStdString();
      alert.informativeText = settingsText("Changing this setting requires rebuilding the base image. All open browser "
                                           "windows will be closed and any unsaved data will be lost.")
                                  .toStdString();
      alert.buttons = {settingsText("Rebuild Image").toStdString(), settingsText("Cancel").toStdString()};
      answer = [model](bool yes) { model->answerRebuild(yes); };
      break;
    case SettingsModel::Confirmation::reset:
      alert.messageText = settingsText("Delete the base image?").toStdString();
      alert.informativeText =
          settingsText("This will delete the Linux base image. You’ll need to run setup again.").toStdString();
      alert.buttons = {settingsText("Delete").toStdString(), settingsText("Cancel").toStdString()};
      answer = [model](bool yes) { model->answerReset(yes); };
      break;
    case SettingsModel::Confirmation::unenroll:
      alert.messageText = settingsText("Unenroll from this organization?").toStdString();
      alert.informativeText = settingsText("Managed profiles and any issued mTLS certificates from this organization "
                                           "will be removed. Profiles you created yourself are untouched.")
                                  .toStdString();
      alert.buttons = {settingsText("Unenroll").toStdString(), settingsText("Cancel").toStdString()};
      answer = [model](bool yes) { model->answerUnenroll(yes); };
      break;
  }
  QPointer<SettingsWindow> self(this);
  alerts_.beginSheet(alert, this, [self, answer](AlertResponse response) {
    // The window owns the model that answer points to, so self must be checked before answer is
    // called; a sheet answered after the window is gone is ignored.
    if (self) answer(response.button == 0);
  });
}

}  // namespace halcyte
