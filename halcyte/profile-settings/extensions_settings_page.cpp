// The Extensions page: extensions against native tabs, the recommended
// switches, and custom extensions added by store address (the state and
// operations in extensions_page_state.h).

#include <QComboBox>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "SandboxEngine/profiles/curated_extensions.h"
#include "halcyte/profile-settings/settings_pages.h"
#include "halcyte/settings/settings_rows.h"
#include "halcyte/window-kit/house_style.h"
#include "halcyte/window-kit/symbols.h"

namespace halcyte {
namespace {

namespace Rows = ProfileSettingsRows;
using TextStyle = SettingsRows::TextStyle;
using settings_text::tr;

// The colour is taken from the parent's palette once, when the icon is made. The fixed box gives
// the texts beside the icons the same left edge whatever the symbol's width.
QLabel* symbol(const char* name, QWidget* parent) {
  auto* icon = new QLabel(parent);
  icon->setPixmap(Symbols::pixmap(name, SetupStyle::secondary(parent->palette()), 16, 2));
  icon->setFixedSize(18, 18);
  return icon;
}

using Rows::ListBox;

// Builds one row per curated extension. The switches keep no state of their own: a click goes to
// setRecommended, and the refresh sets the box from recommendedIsOn, so an entry of the same ID
// that came in by address shows here as on too.
QWidget* recommendedBlock(ProfileSettingsPage& page) {
  ProfileSettingsModel& model = page.model();
  auto* list = new ListBox;
  for (const UserExtension& recommended : CuratedExtensions::all()) {
    QHBoxLayout* row = list->addRow();
    QWidget* owner = row->parentWidget();
    row->addWidget(symbol("puzzlepiece.extension.fill", owner));
    row->addWidget(SettingsRows::label(QString::fromStdString(recommended.name), TextStyle::body, owner));
    row->addStretch(1);
    auto* toggle = new QCheckBox(owner);
    toggle->setObjectName(QString::fromStdString("recommended-" + recommended.extensionID));
    toggle->setAccessibleName(QString::fromStdString(recommended.name));
    row->addWidget(toggle);
    const UserExtension* entry = &recommended;  // the list lives for the run
    // clicked is sent for user actions and not for setChecked, so a refresh can't be mistaken for
    // a click. Naming the toggle as context ends the connection when it is destroyed.
    QObject::connect(toggle, &QCheckBox::clicked, toggle,
                     [&model, entry](bool on) { model.extensions().setRecommended(*entry, on); });
    page.onRefresh([&model, toggle, entry] {
      QSignalBlocker blocker(toggle);
      toggle->setChecked(model.extensions().recommendedIsOn(*entry));
    });
  }
  auto* heading = Rows::heading(tr("Recommended"));
  return Rows::stack({heading,
                      Rows::settingDescription(tr("Popular privacy and security extensions. Toggling an extension "
                                                  "will download it on first use.")),
                      list},
                     10);
}

// The custom rows, rebuilt when the custom entries change.
QWidget* customList(ProfileSettingsPage& page) {
  ProfileSettingsModel& model = page.model();
  auto* list = new ListBox;
  list->setObjectName("customList");
  // Holds the entries the rows were last built from. It is shared with the refresh function so
  // that it outlives this call and can be updated from inside the lambda.
  auto shown = std::make_shared<std::vector<UserExtension>>();
  page.onRefresh([&model, list, shown] {
    std::vector<UserExtension> custom;
    for (const auto& entry : model.settings().userExtensions) {
      // Curated entries have their switch in the recommended block and would otherwise be listed
      // twice.
      if (!entry.curated) custom.push_back(entry);
    }
    // Must come before the comparison: on a first refresh with no custom entries both lists are
    // empty, the function returns there, and the empty box would stay visible.
    list->setVisible(!custom.empty());
    // A refresh that finds the same entries keeps the existing rows. Any difference, a flipped
    // enabled flag included, rebuilds all of them.
    if (custom == *shown) return;
    *shown = custom;
    list->clear();
    for (const UserExtension& entry : custom) {
      QHBoxLayout* row = list->addRow();
      QWidget* owner = row->parentWidget();
      row->addWidget(symbol("puzzlepiece.extension", owner));
      auto* names = new QVBoxLayout;
      names->setSpacing(2);
      names->addWidget(SettingsRows::label(QString::fromStdString(entry.name), TextStyle::body, owner));
      auto* id = SettingsRows::label(QString::fromStdString(entry.extensionID), TextStyle::caption, owner);
      SetupStyle::setTextColor(id, SetupStyle::secondary(id->palette()));
      names->addWidget(id);
      row->addLayout(names);
      row->addStretch(1);
      auto* toggle = new QCheckBox(owner);
      // Set before the handler is connected, and the row is built anew when the flag changes, so
      // no refresh function is needed for this box.
      toggle->setChecked(entry.enabled);
      toggle->setAccessibleName(QString::fromStdString(entry.name));
      auto* remove = new QToolButton(owner);
      remove->setObjectName("removeExtension");
      remove->setAutoRaise(true);
      remove->setIcon(QIcon(Symbols::pixmap("trash", Rows::systemRed(owner->palette()), 16, 2)));
      remove->setAccessibleName(tr("Remove"));
      row->addWidget(toggle);
      row->addWidget(remove);
      // Copied by value, because entry belongs to a local vector that is gone when the refresh
      // returns, while the handlers below live as long as the row.
      UUID rowID = entry.id;
      QObject::connect(toggle, &QCheckBox::clicked, toggle,
                       [&model, rowID](bool on) { model.extensions().setCustomEnabled(rowID, on); });
      QObject::connect(remove, &QToolButton::clicked, remove,
                       [&model, rowID] { model.extensions().removeCustom(rowID); });
    }
  });
  return list;
}

// Builds the address field with its Add and Cancel buttons and a busy bar. The text lives in the
// page's state, not in the widget: edits go to setExtensionURL and the field reads it back through
// the model, which is how Cancel and a finished add empty it.
QWidget* urlEntryRow(ProfileSettingsPage& page) {
  ProfileSettingsModel& model = page.model();
  auto* row = new QWidget;
  row->setObjectName("urlEntryRow");
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(8);
  auto* field = Rows::textField(page, tr("Chrome Web Store URL"), 0, [&model] { return model.extensionURL(); },
                                [&model](const std::string& text) { model.extensions().setExtensionURL(text); });
  field->setObjectName("extensionURL");
  // Return works even when the Add button is disabled. With empty text it therefore reaches the
  // parser and brings up the message about the expected format.
  QObject::connect(field, &QLineEdit::returnPressed, field, [&model] { model.extensions().submitURLField(); });
  auto* add = new QPushButton(tr("Add"), row);
  add->setObjectName("addExtension");
  // In a dialog, push buttons are auto-default unless told otherwise, and Return in the field
  // could then press one of them besides submitting the address.
  add->setAutoDefault(false);
  auto* cancel = new QPushButton(tr("Cancel"), row);
  cancel->setObjectName("cancelExtension");
  cancel->setAutoDefault(false);
  auto* progress = new QProgressBar(row);
  progress->setRange(0, 0);  // indeterminate
  progress->setTextVisible(false);
  progress->setFixedSize(40, 8);
  line->addWidget(field, 1);
  line->addWidget(add);
  line->addWidget(cancel);
  line->addWidget(progress);
  QObject::connect(add, &QPushButton::clicked, add, [&model] { model.extensions().addExtensionFromURL(); });
  QObject::connect(cancel, &QPushButton::clicked, cancel, [&model] { model.extensions().cancelURLField(); });
  // Cancel is left enabled during a download, since it only closes the field. Add follows the raw
  // text, so an address of blanks alone enables it and is refused later by the parser.
  page.onRefresh([&model, add, progress] {
    add->setEnabled(model.extensions().canAdd());
    progress->setVisible(model.extensionDownloading());
  });
  return row;
}

}  // namespace

// Puts the page together from top to bottom: header, main switch, then one container with the
// recommended block and the collapsible custom part. Handlers pass user actions to the model, and
// the functions given to onRefresh bring the widgets in line with it.
void buildExtensionsPage(ProfileSettingsPage& page) {
  ProfileSettingsModel& model = page.model();
  page.add(Rows::sectionHeader(tr("Extensions"), tr("Add browser extensions to this profile")));

  auto* enable = new QCheckBox(tr("Enable Extensions"));
  enable->setObjectName("enableExtensions");
  enable->setFont(SettingsRows::font(TextStyle::body));
  QObject::connect(enable, &QCheckBox::clicked, enable, [&model](bool on) { model.setExtensionsEnabled(on); });
  page.onRefresh([&model, enable] {
    // Keeps the box from sending signals while it is set from the settings, so showing a value is
    // not taken for a change of it.
    QSignalBlocker blocker(enable);
    enable->setChecked(model.settings().extensionsEnabled);
  });
  page.add(Rows::stack({enable, Rows::settingDescription(tr("Extensions require Chrome's built-in toolbar. Enabling "
                                                            "extensions will disable Native Tabs for this profile."))},
                       6));

  // Everything below the main switch goes into this one widget, so that it can be shown or hidden
  // as a whole.
  auto* lists = new QWidget;
  lists->setObjectName("extensionLists");
  auto* listsColumn = new QVBoxLayout(lists);
  listsColumn->setContentsMargins(0, 0, 0, 0);
  listsColumn->setSpacing(20);
  listsColumn->addWidget(Rows::settingsDivider());
  listsColumn->addWidget(recommendedBlock(page));
  listsColumn->addWidget(Rows::settingsDivider());

  // "Custom Extensions", collapsed whenever the page is shown.
  auto* disclosure = new QToolButton;
  disclosure->setObjectName("customDisclosure");
  disclosure->setText(tr("Custom Extensions"));
  disclosure->setCheckable(true);
  // Whether the part is open is kept in this button alone; neither the model nor the draft knows
  // of it.
  disclosure->setChecked(false);
  disclosure->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  disclosure->setArrowType(Qt::RightArrow);
  disclosure->setAutoRaise(true);
  disclosure->setFont(SettingsRows::font(TextStyle::headline));

  auto* addButton = new QPushButton(QIcon(Symbols::pixmap("plus.circle", SetupStyle::secondary(lists->palette()), 14, 2)),
                                    tr("Add Extension\u2026"));
  addButton->setObjectName("openExtensionURL");
  addButton->setAutoDefault(false);
  QObject::connect(addButton, &QPushButton::clicked, addButton, [&model] { model.extensions().openURLField(); });
  auto* entry = urlEntryRow(page);
  auto* error = SettingsRows::label(QString(), TextStyle::caption);
  error->setObjectName("extensionImportError");
  error->setWordWrap(true);
  SetupStyle::setTextColor(error, Rows::systemRed(error->palette()));
  page.onRefresh([&model, addButton, entry, error] {
    // The row and the button depend on the same flag in opposite ways, so one of them takes the
    // other's place.
    entry->setVisible(model.showExtensionURLField());
    addButton->setVisible(!model.showExtensionURLField());
    // The message doesn't depend on the field being open: a download that fails after Cancel still
    // has its error shown here, below the Add Extension button.
    error->setVisible(bool(model.extensionImportError()));
    error->setText(QString::fromStdString(model.extensionImportError().value_or("")));
  });
  auto* content = Rows::stack(
      {Rows::settingDescription(tr("Add third-party extensions by pasting a Chrome Web Store URL. These extensions can "
                                   "access all browsing data within the session.")),
       Rows::noteBox("exclamationmark.triangle.fill", Rows::systemColor(SettingsTileColor::orange, lists->palette()),
                     tr("Custom extensions are not vetted by Halcyte. Only install extensions you trust.")),
       customList(page), entry, addButton, error},
      10);
  content->setObjectName("customContent");
  content->setContentsMargins(0, 8, 0, 0);
  // Set by hand to match the unchecked button and its right arrow, because toggled is sent only
  // when the checked state changes.
  content->setVisible(false);
  QObject::connect(disclosure, &QToolButton::toggled, content, [disclosure, content](bool open) {
    disclosure->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
    content->setVisible(open);
  });
  // The button and its content get a column of their own without spacing. Placed directly in
  // listsColumn they would stand 20 pixels apart; this way only the content's top margin of 8
  // separates them.
  auto* group = new QWidget;
  auto* groupColumn = new QVBoxLayout(group);
  groupColumn->setContentsMargins(0, 0, 0, 0);
  groupColumn->setSpacing(0);
  groupColumn->addWidget(disclosure, 0, Qt::AlignLeft);
  groupColumn->addWidget(content);
  listsColumn->addWidget(group);
  // Switching extensions off hides the lists, but this condition only reads the settings, so the
  // entries and their enabled flags are not touched by it.
  Rows::shownWhile(page, lists, [&model] { return model.settings().extensionsEnabled; });
  page.add(lists);
}

}  // namespace halcyte
