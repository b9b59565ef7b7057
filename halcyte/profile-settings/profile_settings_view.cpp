/*
 * Builds the profile settings panel, with a category sidebar, a scrolling page and a footer of
 * buttons, around one model that holds all the state. Clicks and keys only call the model. The
 * model then notifies the view's observer, which puts the sidebar in step, refreshes the page or
 * rebuilds it if the category changed, and presents dialogs last. The model is created before the
 * widgets, because its read-only state decides which of them exist, and the observer is added once
 * they are all in place.
 */
#include "halcyte/profile-settings/profile_settings_view.h"

#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QTextEdit>
#include <QVBoxLayout>

#include "halcyte/profile-settings/settings_pages.h"
#include "halcyte/settings/settings_rows.h"
#include "halcyte/window-kit/house_style.h"
#include "halcyte/window-kit/settings_sidebar.h"
#include "halcyte/window-kit/symbols.h"

namespace halcyte {
namespace {

using ProfileSettingsRows::systemColor;

// A rounded fill of the control background behind the banner.
class BannerFrame final : public QFrame {
 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 6, 6);
    painter.fillPath(path, palette().color(QPalette::Base));
  }
};

// The lock and text colour is read from the palette once, here, while the frame behind them reads
// its fill at each paint.
QWidget* makeBanner(QWidget* parent) {
  auto* banner = new BannerFrame;
  banner->setParent(parent);
  banner->setObjectName("readOnlyBanner");
  auto* row = new QHBoxLayout(banner);
  row->setContentsMargins(10, 10, 10, 10);
  row->setSpacing(8);
  QColor secondary = SetupStyle::secondary(banner->palette());
  auto* lock = new QLabel(banner);
  lock->setPixmap(Symbols::pixmap("lock.fill", secondary, 14, 2));
  lock->setFixedSize(16, 16);
  row->addWidget(lock, 0, Qt::AlignVCenter);
  auto* text = SettingsRows::label(
      profileSettingsText("This profile is managed by your organization. Settings are read-only."),
      SettingsRows::TextStyle::callout, banner);
  text->setWordWrap(true);
  SetupStyle::setTextColor(text, secondary);
  row->addWidget(text, 1, Qt::AlignVCenter);
  return banner;
}

QFrame* line(QFrame::Shape shape, QWidget* parent) {
  auto* divider = new QFrame(parent);
  divider->setFrameShape(shape);
  divider->setFrameShadow(QFrame::Plain);
  if (shape == QFrame::VLine) {
    divider->setFixedWidth(1);
  } else {
    divider->setFixedHeight(1);
  }
  QPalette palette = divider->palette();
  // A plain QFrame line is drawn in the WindowText colour, so that role is given the softer Mid
  // colour to tint the divider.
  palette.setColor(QPalette::WindowText, palette.color(QPalette::Mid));
  divider->setPalette(palette);
  return divider;
}

}  // namespace

ProfileSettingsView::ProfileSettingsView(ProfileSettingsInputs inputs, ProfileSettingsEnvironment environment,
                                         QWidget* parent)
    : QWidget(parent), environment_(std::move(environment)) {
  // Both slots are filled before the inputs are moved into the model. The closures look up model_
  // only when called, so they may run only once it exists, and the QPointer turns a call after the
  // view's end into nothing.
  if (inputs.showCategory) {
    QPointer<ProfileSettingsView> self(this);
    *inputs.showCategory = [self](SettingsCategory category) {
      if (self) self->model_->selectCategory(category);
    };
  }
  if (inputs.showSaveFailure) {
    QPointer<ProfileSettingsView> self(this);
    *inputs.showSaveFailure = [self](std::string reason) {
      if (self) self->model_->showProfileSaveFailure(std::move(reason));
    };
  }
  model_ = std::make_unique<ProfileSettingsModel>(std::move(inputs), environment_.model);
  const bool readOnly = model_->isReadOnly();

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  auto* main = new QWidget(this);
  auto* row = new QHBoxLayout(main);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  std::vector<SettingsSidebar::Entry> entries;
  for (const auto& info : settingsCategories()) {
    entries.push_back(
        {profileSettingsText(info.title), info.symbol, systemColor(info.tile, palette()), int(info.category)});
  }
  sidebar_ = SettingsSidebar::make(entries, kSidebarWidth, main);
  row->addWidget(sidebar_);
  // The row number is an index into settingsCategories(), because the entries were built in that
  // order. Qt reports -1 when no row is current, and the old row is then restored.
  connect(sidebar_, &QListWidget::currentRowChanged, this, [this](int index) {
    const auto& list = settingsCategories();
    if (index >= 0 && std::size_t(index) < list.size()) {
      model_->selectCategory(list[std::size_t(index)].category);
    } else {
      syncSidebar();  // exactly one category is always selected
    }
  });
  row->addWidget(line(QFrame::VLine, main));

  detail_ = new QScrollArea(main);
  detail_->setObjectName("detail");
  detail_->setWidgetResizable(true);
  detail_->setFrameShape(QFrame::NoFrame);
  detail_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  detail_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  row->addWidget(detail_, 1);
  column->addWidget(main, 1);
  column->addWidget(line(QFrame::HLine, this));

  auto* footer = new QWidget(this);
  auto* buttons = new QHBoxLayout(footer);
  buttons->setContentsMargins(12, 12, 12, 12);
  cancel_ = new QPushButton(readOnly ? profileSettingsText("Close") : profileSettingsText("Cancel"), footer);
  cancel_->setObjectName("cancel");
  connect(cancel_, &QPushButton::clicked, this, [this] { model_->cancel(); });
  buttons->addWidget(cancel_);
  buttons->addStretch();
  // A read-only panel has no Save button and leaves save_ unassigned, so code that uses save_ must
  // test it first.
  if (!readOnly) {
    save_ = new QPushButton(profileSettingsText("Save"), footer);
    save_->setObjectName("save");
    save_->setDefault(true);
    connect(save_, &QPushButton::clicked, this, [this] { model_->save(); });
    buttons->addWidget(save_);
  }
  column->addWidget(footer);

  QPointer<ProfileSettingsView> self(this);
  observer_ = model_->addObserver([self](const ProfileSettingsModel::Fields& changed) {
    if (self) self->modelChanged(changed);
  });
  // The observer hears only later changes, so the opening state is shown by hand.
  syncSidebar();
  showPage();
}

ProfileSettingsView::~ProfileSettingsView() {
  // The observer goes first, so a change reported while the sheet closes can't reach a view that
  // is being destroyed.
  model_->removeObserver(observer_);
  closeEffectsSheet();
}

ProfileSettingsViewFactory ProfileSettingsView::factory(std::function<ProfileSettingsEnvironment()> environment) {
  // The environment function is called for each view, not once when the factory is made.
  return [environment = std::move(environment)](ProfileSettingsInputs inputs) -> std::unique_ptr<QWidget> {
    return std::make_unique<ProfileSettingsView>(std::move(inputs), environment());
  };
}

ProfileSettingsViewFactory ProfileSettingsView::applicationFactory(MainExecutor& executor, UserDefaults& defaults,
                                                                   AlertPresenter& alerts) {
  // The three services are captured by reference and must outlive the factory and its use.
  return factory([&executor, &defaults, &alerts] {
    return ProfileSettingsEnvironment::application(executor, defaults, alerts);
  });
}

void ProfileSettingsView::syncSidebar() {
  const auto& list = settingsCategories();
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].category == model_->selectedCategory() && sidebar_->currentRow() != int(i)) {
      // Without the blocker, moving the row would signal currentRowChanged and send the selection
      // back to the model as if the user had clicked.
      QSignalBlocker blocker(sidebar_);
      sidebar_->setCurrentRow(int(i));
    }
  }
}

void ProfileSettingsView::showPage() {
  const SettingsCategory category = model_->selectedCategory();
  shownCategory_ = category;
  auto* content = new QWidget;
  content->setObjectName("detailContent");
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(24, 24, 24, 24);
  column->setSpacing(16);
  column->setAlignment(Qt::AlignTop);
  // The old banner is deleted with the old content below, so the pointer is cleared even when no
  // new banner follows.
  banner_ = nullptr;
  if (model_->isReadOnly()) {
    banner_ = makeBanner(content);
    column->addWidget(banner_);
  }
  page_ = makeSettingsPage(*model_, environment_, category);
  page_->setParent(content);
  // Disabling the page disables all its controls, while the scroll area outside it still scrolls.
  page_->setEnabled(!model_->isReadOnly());
  column->addWidget(page_);
  detail_->setWidget(content);  // deletes the previous page
  detail_->verticalScrollBar()->setValue(0);
}

// A page of the same category is refreshed in place, which keeps its widgets, focus and scroll
// position. Which fields changed makes no difference.
void ProfileSettingsView::modelChanged(const ProfileSettingsModel::Fields& changed) {
  syncSidebar();
  if (shownCategory_ != model_->selectedCategory() || !page_) {
    showPage();
  } else {
    page_->refresh();
  }
  (void)changed;
  presentDialogs();
}

void ProfileSettingsView::keyPressEvent(QKeyEvent* event) {
  const int key = event->key();
  if (key == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
    model_->cancel();
    return event->accept();
  }
  // The keypad's Enter carries KeypadModifier, so that flag is masked out; Return with Shift or
  // Control still goes to the base class.
  if ((key == Qt::Key_Return || key == Qt::Key_Enter) &&
      (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
    QWidget* focus = focusWidget();  // this window's, active or not
    // Text editors need Return for a new line, and other widgets can claim it through the
    // property, which reads as false where it isn't set.
    bool keeps = focus && (qobject_cast<QPlainTextEdit*>(focus) || qobject_cast<QTextEdit*>(focus) ||
                           focus->property(kOwnsReturn).toBool());
    if (!keeps) {
      // Going through click() means a disabled button saves nothing. The key is accepted even
      // without a Save button, so a read-only panel swallows it.
      if (save_) save_->click();
      return event->accept();
    }
  }
  QWidget::keyPressEvent(event);
}

}  // namespace halcyte
