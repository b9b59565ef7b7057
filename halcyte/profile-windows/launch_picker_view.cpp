/*
 * Builds the picker's widgets and keeps them in step with a LaunchPickerModel. Mouse, key and
 * button handlers pass input to the model; the model answers through onScrollTo and onChange, and
 * modelChanged() then repaints the rows, refreshes the network field and opens or closes the
 * new-profile sheet. Rows read selection and hover from the model when they paint, so they hold no
 * copy that could go stale. The rows are rebuilt only when the number of profiles differs from the
 * number they were built for.
 */
#include "halcyte/profile-windows/launch_picker_view.h"

#include <QCoreApplication>
#include <QDialog>
#include <QEnterEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QVBoxLayout>

#include "halcyte/profile-settings/profile_colors.h"
#include "halcyte/profile-windows/network_field.h"
#include "halcyte/profile-windows/new_profile_form.h"
#include "halcyte/window-kit/brand_header.h"
#include "halcyte/window-kit/house_style.h"
#include "halcyte/window-kit/profile_text.h"
#include "halcyte/window-kit/symbols.h"

namespace halcyte {
namespace {

QString launchPickerViewText(const char* source) { return QCoreApplication::translate("LaunchPickerView", source); }

QColor withAlpha(QColor color, double alpha) {
  color.setAlphaF(float(alpha));
  return color;
}

// These add up to the model's sizes and must change with them: 38 + 2 is its kRowStep of 40, and
// the "New Profile…" row with both insets, 38 + 4 + 4, is its kListExtra of 46. Two profiles make
// 3 x 38 + 2 x 2 + 8 = 126, the same as listHeight(2).
constexpr int kRowHeight = 38;
constexpr int kRowSpacing = 2;
constexpr int kListInset = 4;

// One row of the list: a profile or "New Profile…", painted from the model.
class PickerRow final : public QWidget {
 public:
  // `profileID` none: the "New Profile…" row.
  PickerRow(LaunchPickerModel& model, std::optional<UUID> profileID, QWidget* onClickFocus, QWidget* parent)
      : QWidget(parent), model_(model), id_(std::move(profileID)), focus_(onClickFocus) {
    setFixedHeight(kRowHeight);
    setAttribute(Qt::WA_Hover);
    if (id_) {
      // Name and colour are copied once here; painting does not look the profile up again.
      for (const auto& profile : model_.profiles()) {
        if (profile.id() == *id_) {
          name_ = QString::fromStdString(profile.name);
          color_ = profile.color;
        }
      }
      setAccessibleName(ProfileText::singleLine(name_));
    } else {
      setAccessibleName(launchPickerViewText("New Profile…"));
    }
  }

 protected:
  void mousePressEvent(QMouseEvent* event) override {
    if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
    // Returns without giving the list the focus, because by then updateSheet() has opened the
    // sheet and put the focus in its form.
    if (!id_) return model_.beginCreatingProfile();
    // Selecting leaves the number of profiles as it is, so the notification it sends does not
    // rebuild the rows and delete this one while its handler is running.
    model_.select(*id_);
    if (focus_) focus_->setFocus(Qt::MouseFocusReason);
  }
  void mouseDoubleClickEvent(QMouseEvent* event) override { mousePressEvent(event); }  // selects only
  void enterEvent(QEnterEvent*) override {
    if (id_) {
      model_.pointerEntered(*id_);
    } else {
      model_.setHoveredNewProfile(true);
    }
  }
  void leaveEvent(QEvent*) override {
    if (id_) {
      model_.pointerLeft(*id_);
    } else {
      model_.setHoveredNewProfile(false);
    }
  }

  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPalette colours = palette();
    QColor primary = colours.color(QPalette::WindowText);
    Brand::Scheme scheme = Brand::schemeOf(colours);
    QColor accent = Brand::accent(scheme);
    bool selected = id_ && *id_ == model_.profileID();
    // The test of id_ matters: with no profile hovered the model's value is none, and comparing it
    // with the none of the "New Profile…" row would paint that row as hovered.
    bool hovered = id_ ? model_.hoveredProfile() == id_ : model_.hoveredNewProfile();
    // Selection goes before hover, so the selected row looks the same with the pointer over it.
    QColor fill = selected ? withAlpha(accent, 0.14) : hovered ? withAlpha(primary, 0.05) : QColor(Qt::transparent);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(QRectF(rect()), 8, 8);

    double centre = height() / 2.0;
    QRectF dot(12, centre - 5, 10, 10);
    double textLeft = dot.right() + 10;
    if (!id_) {
      Symbols::paint(painter, "plus", dot, accent);
      painter.setFont(SetupStyle::font(13));
      painter.setPen(accent);
      painter.drawText(QRectF(textLeft, 0, width() - textLeft - 12, height()), Qt::AlignLeft | Qt::AlignVCenter,
                       launchPickerViewText("New Profile…"));
      return;
    }
    if (color_) {
      painter.setBrush(ProfileColors::color(*color_, scheme));
      painter.drawEllipse(dot);
    } else {
      painter.setBrush(Qt::NoBrush);
      painter.setPen(QPen(withAlpha(SetupStyle::secondary(colours), 0.6), 1.5));
      // Pulled in by half the 1.5 pen, so the ring's outer edge matches the filled dot of the
      // coloured profiles.
      painter.drawEllipse(dot.adjusted(0.75, 0.75, -0.75, -0.75));
    }
    QRectF check(width() - 12 - 14, centre - 7, 14, 14);
    if (selected) Symbols::paint(painter, "checkmark.circle.fill", check, accent);  // keeps its place when hidden
    QFont font = SetupStyle::font(13, selected ? QFont::DemiBold : QFont::Normal);
    painter.setFont(font);
    painter.setPen(primary);
    // In a row 344 wide the check starts at 344 - 26 = 318 and the name gets 318 - 8 - 32 = 278.
    // The room for the check is kept in unselected rows too, so a name has the same width either
    // way. In a row narrower than 66 the width stops at 0 instead of going negative.
    double nameWidth = std::max(0.0, check.left() - 8 - textLeft);
    painter.drawText(QRectF(textLeft, 0, nameWidth, height()), Qt::AlignLeft | Qt::AlignVCenter,
                     ProfileText::elided(name_, QFontMetrics(font), nameWidth));
  }

 private:
  LaunchPickerModel& model_;
  std::optional<UUID> id_;
  QWidget* focus_;
  QString name_;
  std::optional<ProfileColor> color_;
};

// The list: takes keyboard focus (no focus ring) and moves the selection with Up and Down.
class ProfileListArea final : public QScrollArea {
 public:
  ProfileListArea(LaunchPickerModel& model, QWidget* parent) : QScrollArea(parent), model_(model) {
    setFocusPolicy(Qt::StrongFocus);
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    viewport()->setAutoFillBackground(false);
    setAccessibleName(launchPickerViewText("Profile"));
  }

 protected:
  void keyPressEvent(QKeyEvent* event) override {
    // The scroll area's own handler is not called, so the arrows move the selection instead of the
    // scroll bar; the list follows through onScrollTo.
    if (event->key() == Qt::Key_Up) return model_.moveSelection(-1);
    if (event->key() == Qt::Key_Down) return model_.moveSelection(+1);
    event->ignore();  // Return and Escape go to the picker's shortcuts
  }
  void paintEvent(QPaintEvent*) override {
    // A scroll area receives the paint events of its viewport here, so the painter has to be
    // opened on the viewport and not on the area itself.
    QPainter painter(viewport());
    painter.setRenderHint(QPainter::Antialiasing);
    QColor primary = palette().color(QPalette::WindowText);
    painter.setPen(QPen(withAlpha(primary, 0.08), 1));
    painter.setBrush(withAlpha(primary, 0.04));
    painter.drawRoundedRect(QRectF(viewport()->rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
  }

 private:
  LaunchPickerModel& model_;
};

QWidget* section(const QString& title, QWidget* content, QWidget* parent) {
  auto* box = new QWidget(parent);
  auto* layout = new QVBoxLayout(box);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(7);
  auto* header = new QLabel(title.toUpper(), box);
  QFont font = SetupStyle::font(11, QFont::DemiBold);
  font.setLetterSpacing(QFont::AbsoluteSpacing, 0.6);
  header->setFont(font);
  header->setContentsMargins(2, 0, 0, 0);
  SetupStyle::setTextColor(header, SetupStyle::secondary(box->palette()));
  layout->addWidget(header);
  // The layout makes the content a child of the box, so the box owns it from here on, whatever
  // parent it was created with.
  layout->addWidget(content);
  return box;
}

}  // namespace

LaunchPickerView::LaunchPickerView(LaunchPickerModel::Inputs inputs, const UserDefaults& defaults, QWidget* parent)
    : QWidget(parent), model_(std::make_unique<LaunchPickerModel>(std::move(inputs), defaults)) {
  setMinimumWidth(kWidth);
  setAutoFillBackground(true);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(new BrandHeader(118, 44, this));

  auto* column = new QVBoxLayout;
  column->setContentsMargins(24, 18, 24, 22);
  column->setSpacing(18);
  auto* heading = new QVBoxLayout;
  heading->setSpacing(4);
  auto* title = new QLabel(launchPickerViewText("Start a Browser Session"), this);
  title->setFont(SetupStyle::font(15, QFont::DemiBold));
  title->setAlignment(Qt::AlignHCenter);
  auto* subtitle = new QLabel(launchPickerViewText("Choose a profile and the network it connects through."), this);
  subtitle->setFont(SetupStyle::font(12));
  subtitle->setAlignment(Qt::AlignHCenter);
  subtitle->setWordWrap(true);
  SetupStyle::setTextColor(subtitle, SetupStyle::secondary(palette()));
  heading->addWidget(title);
  heading->addWidget(subtitle);
  column->addLayout(heading);

  list_ = new ProfileListArea(*model_, this);
  // The rows and the network field keep references to the model, which is why the model is created
  // in the initialiser list, ahead of them.
  rows_ = new QWidget(list_);
  rows_->setAutoFillBackground(false);
  rowsLayout_ = new QVBoxLayout(rows_);
  rowsLayout_->setContentsMargins(kListInset, kListInset, kListInset, kListInset);
  rowsLayout_->setSpacing(kRowSpacing);
  list_->setWidget(rows_);
  column->addWidget(section(launchPickerViewText("Profile"), list_, this));

  network_ = new NetworkField(*model_, this);
  column->addWidget(section(launchPickerViewText("Network"), network_, this));

  auto* buttons = new QHBoxLayout;
  buttons->setContentsMargins(0, 4, 0, 0);
  buttons->setSpacing(10);
  buttons->addStretch();
  cancel_ = new QPushButton(launchPickerViewText("Cancel"), this);
  SetupStyle::styleButton(cancel_, false, 6);
  open_ = new QPushButton(launchPickerViewText("Open"), this);
  SetupStyle::styleButton(open_, true, 14);
  // Without focus of their own the buttons leave it on the list when clicked, so Up and Down go on
  // working.
  cancel_->setFocusPolicy(Qt::NoFocus);
  open_->setFocusPolicy(Qt::NoFocus);
  buttons->addWidget(cancel_);
  buttons->addWidget(open_);
  column->addLayout(buttons);
  layout->addLayout(column);

  connect(cancel_, &QPushButton::clicked, this, [this] { model_->cancel(); });
  connect(open_, &QPushButton::clicked, this, [this] { model_->open(); });
  // Qt reports the main Return key and the keypad's Enter as two different keys, so each needs a
  // shortcut.
  for (auto key : {Qt::Key_Return, Qt::Key_Enter}) {
    auto* shortcut = new QShortcut(QKeySequence(key), this);
    // Works wherever the focus is in the picker's window. The new-profile sheet is a window of its
    // own, so keys typed there do not open or cancel the picker.
    shortcut->setContext(Qt::WindowShortcut);
    connect(shortcut, &QShortcut::activated, this, [this] { model_->open(); });
  }
  auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
  escape->setContext(Qt::WindowShortcut);
  connect(escape, &QShortcut::activated, this, [this] { model_->cancel(); });

  model_->onChange = [this] { modelChanged(); };
  model_->onScrollTo = [this](const UUID& id) {
    // There is no row yet while a new profile is being added; modelChanged() scrolls to it once
    // the row is built.
    if (QWidget* row = profileRow(id)) list_->ensureWidgetVisible(row, 0, kListInset);
  };
  rebuildRows();
  // Focus given to the view as a whole lands on the list.
  setFocusProxy(list_);
}

LaunchPickerView::~LaunchPickerView() {
  // Both callbacks capture this view, so they are cut before its members and child widgets go. The
  // sheet is deleted here, while the model still exists, because its form's callbacks lead to the
  // model; without a sheet the delete does nothing.
  model_->onChange = nullptr;
  model_->onScrollTo = nullptr;
  delete sheet_;
}

std::string LaunchPickerView::defaultNetwork(const std::optional<Profile>& profile,
                                             const std::vector<VMConfig::BridgedInterface>& interfaces,
                                             const UserDefaults& defaults) {
  return LaunchPickerModel::defaultNetwork(profile, interfaces, defaults);
}

QWidget* LaunchPickerView::profileRow(const UUID& id) const {
  auto found = rowOf_.find(id);
  return found == rowOf_.end() ? nullptr : found->second;
}

NewProfileForm* LaunchPickerView::sheetForm() const { return sheet_ ? sheet_->findChild<NewProfileForm*>() : nullptr; }

void LaunchPickerView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  list_->setFocus(Qt::OtherFocusReason);  // the arrow keys work at once
}

void LaunchPickerView::rebuildRows() {
  // Deleting a layout item does not delete its widget, so both are deleted. The stretch at the end
  // has no widget, and deleting null is harmless. The rows go at once, not later, so this must not
  // run from inside a row's own event handler.
  while (QLayoutItem* item = rowsLayout_->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  // The map still points to the rows just deleted, so it is emptied before it is filled again.
  rowOf_.clear();
  for (const auto& profile : model_->profiles()) {
    auto* row = new PickerRow(*model_, profile.id(), list_, rows_);
    rowOf_[profile.id()] = row;
    rowsLayout_->addWidget(row);
  }
  newProfileRow_ = new PickerRow(*model_, std::nullopt, list_, rows_);
  rowsLayout_->addWidget(newProfileRow_);
  rowsLayout_->addStretch();
  // The count alone tells modelChanged() whether the rows are out of date, which is enough because
  // the model only appends profiles and does not reorder or remove them.
  rowsBuiltFor_ = model_->profiles().size();
  std::size_t count = model_->profiles().size();
  list_->setFixedHeight(LaunchPickerModel::listHeight(count));
  bool scrolls = LaunchPickerModel::listScrolls(count);
  list_->setVerticalScrollBarPolicy(scrolls ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
  list_->verticalScrollBar()->setEnabled(scrolls);
}

void LaunchPickerView::modelChanged() {
  // Hovering and selecting come through here too; with the count unchanged they only repaint.
  if (model_->profiles().size() != rowsBuiltFor_) {
    rebuildRows();
    // A profile created here is selected before its row exists: scroll to it now.
    rowsLayout_->activate();
    // The layout would otherwise settle later, in the event loop, and the scroll range would still
    // be the old one. With five profiles the content is 6 x 38 + 5 x 2 + 8 = 246 high in a list of
    // 206, so there are 40 to scroll.
    rows_->resize(rows_->width(), rowsLayout_->sizeHint().height());
    if (QWidget* row = profileRow(model_->profileID())) list_->ensureWidgetVisible(row, 0, kListInset);
  }
  for (auto& [id, row] : rowOf_) row->update();
  newProfileRow_->update();
  network_->refresh();
  updateSheet();
}

void LaunchPickerView::updateSheet() {
  // A non-null sheet_ is the record that the sheet is up; nothing is done while it agrees with the
  // model.
  if (model_->creatingProfile() == (sheet_ != nullptr)) return;
  if (!model_->creatingProfile()) {
    QDialog* sheet = sheet_;
    // Cleared before the sheet is hidden, so a nested call finds the pointer and the model in
    // agreement and returns at once.
    sheet_ = nullptr;
    sheet->hide();
    sheet->deleteLater();  // its form may be the caller
    list_->setFocus(Qt::OtherFocusReason);
    return;
  }
  sheet_ = new QDialog(this, Qt::Sheet);
  sheet_->setWindowModality(Qt::WindowModal);
  sheet_->setWindowTitle(launchPickerViewText("New Profile"));
  auto* layout = new QVBoxLayout(sheet_);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* form = new NewProfileForm(
      model_->suggestedColor(),
      [this](std::string name, std::optional<ProfileColor> color) { model_->createProfile(name, color); },
      [this] { model_->cancelCreatingProfile(); }, sheet_);
  layout->addWidget(form);
  // The window manager's close is the form's Cancel.
  connect(sheet_, &QDialog::rejected, this, [this] { model_->cancelCreatingProfile(); });
  // Returns at once instead of running an event loop of its own, so the model's notification
  // finishes while the sheet stays up; the result arrives through the form's callbacks.
  sheet_->open();
  form->setFocus();
}

}  // namespace halcyte
