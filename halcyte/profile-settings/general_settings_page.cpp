// The General page: name, default profile, browser, persistence with the
// deletion of browsing data, window colour, home page, language, comments.

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalBlocker>

#include "halcyte/profile-settings/browser_glyph.h"
#include "halcyte/profile-settings/profile_colors.h"
#include "halcyte/profile-settings/settings_pages.h"
#include "halcyte/settings/settings_rows.h"
#include "halcyte/window-kit/brand.h"
#include "halcyte/window-kit/symbols.h"

namespace halcyte {
namespace {

namespace Rows = ProfileSettingsRows;
using Rows::MenuEntry;

using settings_text::tr;

// Each value other than chrome is named Chromium, so a further browser would need its own case
// here.
QString browserName(BrowserChoice browser) {
  return tr(browser == BrowserChoice::chrome ? "Google Chrome" : "Chromium");
}

// A section: its headline title, a description when given, then the control.
QWidget* section(const QString& title, const QString& description, QWidget* control) {
  // An empty description adds no label at all, so the control moves up instead of leaving a gap.
  std::vector<QWidget*> items{Rows::heading(title)};
  if (!description.isEmpty()) items.push_back(Rows::settingDescription(description));
  items.push_back(control);
  return Rows::stack(items, 6);
}

// The menu is built from the enum's cases, with the raw value as each entry's identifier. That
// same raw value is what the getter returns to mark the current entry and what the setter receives
// on a choice.
QWidget* browserBlock(ProfileSettingsPage& page) {
  ProfileSettingsModel& model = page.model();
  auto* menu = Rows::popUp(
      page, 220,
      [] {
        std::vector<MenuEntry> entries;
        for (BrowserChoice browser : allCases<BrowserChoice>()) {
          entries.push_back({browserName(browser), std::string(rawValue(browser)),
                             QIcon(QPixmap::fromImage(BrowserGlyph::icon(browser)))});
        }
        return entries;
      },
      [&model] { return std::optional<std::string>(rawValue(model.settings().browser)); },
      [&model](const std::string& raw) {
        // A raw value that matches no case is ignored and the browser stays as it was. setBrowser
        // may also raise the enrollment alert, so the choice must not be written to the settings
        // directly.
        if (auto browser = fromRawValue<BrowserChoice>(raw)) model.setBrowser(*browser);
      });
  menu->setObjectName("browserMenu");
  menu->setIconSize(QSize(16, 16));
  auto* note = Rows::settingDescription(QString());
  note->setObjectName("browserNote");
  // The lock and its explanation come from two separate model answers. The note's text is set even
  // while it is hidden, so it names the right browser as soon as it appears.
  page.onRefresh([&model, menu, note] {
    menu->setEnabled(model.browserMenuEnabled());
    note->setVisible(model.profileDiskExists());
    note->setText(tr("This profile's saved browsing data was created by %1. Delete the profile data below to "
                     "switch browsers.")
                      .arg(browserName(model.settings().browser)));
  });
  return Rows::stack({Rows::heading(tr("Browser")), menu, note}, 6);
}

QWidget* persistenceBlock(ProfileSettingsPage& page) {
  ProfileSettingsModel& model = page.model();
  // Goes through setPersistent and not the general toggle, because turning retention off must also
  // switch off the settings that depend on kept data.
  auto* retain = Rows::settingToggle(
      page, {tr("Retain Browsing Data"),
             [] {
               return tr("Keep your bookmarks, history, cookies, and passwords between sessions. When turned off, "
                         "everything is erased each time you close the browser.");
             },
             [&model] { return model.settings().persistent; }, [&model](bool on) { model.setPersistent(on); }});
  auto* remove = new QPushButton(tr("Delete Browsing Data\u2026"));
  remove->setObjectName("deleteBrowsingData");
  remove->setFlat(true);
  remove->setFont(SettingsRows::font(SettingsRows::TextStyle::caption));
  remove->setCursor(Qt::PointingHandCursor);
  // One colour for both the icon and the text: the icon is a ready-painted pixmap and does not
  // follow the button's text colour.
  QColor red = Rows::systemRed(remove->palette());
  remove->setIcon(QIcon(Symbols::pixmap("trash", red, 11, 2)));
  remove->setIconSize(QSize(11, 11));
  // A changed copy set back on the button, since the widget's own palette can be read but not
  // edited in place.
  QPalette palette = remove->palette();
  palette.setColor(QPalette::ButtonText, red);
  remove->setPalette(palette);
  // This asks for confirmation and deletes nothing yet; the deletion belongs to answerDeleteData.
  QObject::connect(remove, &QPushButton::clicked, remove, [&model] { model.requestDeleteData(); });
  // Shown and enabled are separate states. A button that is shown but disabled stays in view so
  // that its tooltip can say the session has to be closed first.
  page.onRefresh([&model, remove] {
    remove->setVisible(model.deleteDataButtonShown());
    remove->setEnabled(model.deleteDataButtonEnabled());
    remove->setToolTip(model.deleteDataButtonEnabled()
                           ? tr("Permanently delete all saved browsing data for this profile")
                           : tr("Close the session before deleting browsing data"));
  });
  // The button sits in the same holder as the toggle, close beneath it, so the two read as one row
  // of the page. Adding both to the layout makes the holder their parent and owner.
  auto* holder = new QWidget;
  auto* layout = new QVBoxLayout(holder);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(2);
  layout->addWidget(retain);
  layout->addWidget(remove, 0, Qt::AlignRight);
  return holder;
}

QWidget* colorMenu(ProfileSettingsPage& page) {
  ProfileSettingsModel& model = page.model();
  auto* menu = Rows::popUp(
      page, 200,
      [palette = page.palette()] {
        // "None" carries the empty identifier. The getter below returns the same empty text for a
        // profile without a colour, and the setter turns it back into no value, so the three must
        // stay in step.
        std::vector<MenuEntry> entries{{tr("None"), ""}, {{}, {}, {}, true}};
        for (ProfileColor color : allCases<ProfileColor>()) {
          entries.push_back({ProfileColors::label(color), std::string(rawValue(color)),
                             ProfileColors::swatch(color, Brand::schemeOf(palette), 12)});
        }
        return entries;
      },
      [&model] {
        // The colour belongs to the profile and not to its browser settings, hence draft() here
        // and editProfile below. An empty optional would not name the "None" entry, so the missing
        // colour is returned as an empty string.
        const auto& color = model.draft().color;
        return std::optional<std::string>(color ? std::string(rawValue(*color)) : std::string());
      },
      [&model](const std::string& raw) {
        // The empty text is caught first, as it stands for "None" and is not a colour's raw value.
        auto color = raw.empty() ? std::nullopt : fromRawValue<ProfileColor>(raw);
        model.editProfile([&](Profile& profile) { profile.color = color; });
      });
  menu->setObjectName("colorMenu");
  menu->setIconSize(QSize(12, 12));
  return menu;
}

QWidget* languageMenu(ProfileSettingsPage& page) {
  ProfileSettingsModel& model = page.model();
  auto* menu = Rows::popUp(
      page, 200,
      [] {
        std::vector<MenuEntry> entries;
        const auto& languages = ProfileSettingsModel::languages();
        // Counts by index because the first language is special: it is translated and is followed
        // by an extra entry. That extra entry shifts the rest, so English is index 1 in the list
        // but 2 in the entries; choices therefore travel by identifier and not by position.
        for (std::size_t i = 0; i < languages.size(); ++i) {
          // Only "Same as System" is translated: each language is named in itself.
          entries.push_back({i == 0 ? tr(languages[i].title) : QString::fromUtf8(languages[i].title),
                             languages[i].identifier});
          if (i == 0) entries.push_back({{}, {}, {}, true});
        }
        return entries;
      },
      [&model] { return std::optional<std::string>(model.languageValue()); },
      [&model](const std::string& identifier) { model.setLanguage(identifier); });
  menu->setObjectName("languageMenu");
  return menu;
}

QWidget* commentsEditor(ProfileSettingsPage& page) {
  ProfileSettingsModel& model = page.model();
  auto* editor = new QPlainTextEdit;
  editor->setObjectName("comments");
  editor->setFont(SettingsRows::font(SettingsRows::TextStyle::body));
  editor->setFixedHeight(56);
  // Tab moves on to the next control instead of typing a tab character into the note.
  editor->setTabChangesFocus(true);
  QColor stroke = editor->palette().color(QPalette::Text);
  // The border is the text colour made faint, so it fits light and dark palettes alike. The alpha
  // goes into the style sheet on the 0 to 255 scale, where 0.18 becomes 46.
  stroke.setAlphaF(0.18f);
  editor->setStyleSheet(QStringLiteral("QPlainTextEdit { border: 1px solid rgba(%1, %2, %3, %4); border-radius: 5px; }")
                            .arg(stroke.red())
                            .arg(stroke.green())
                            .arg(stroke.blue())
                            .arg(stroke.alpha()));
  // textChanged carries no text, so it is read from the editor. Each edit goes into the draft at
  // once; there is no separate commit when the focus leaves.
  QObject::connect(editor, &QPlainTextEdit::textChanged, editor, [&model, editor] {
    std::string text = editor->toPlainText().toStdString();
    model.editProfile([&](Profile& profile) { profile.comments = text; });
  });
  // Brings the editor in line with a draft that changed elsewhere.
  page.onRefresh([&model, editor] {
    QString text = QString::fromStdString(model.draft().comments);
    // Text typed here already matches the draft, and setting it again would throw the cursor back
    // to the start and clear the undo history.
    if (editor->toPlainText() == text) return;
    // Stops setPlainText from firing textChanged, which would write the text just read from the
    // draft back into it.
    QSignalBlocker blocker(editor);
    editor->setPlainText(text);
  });
  return editor;
}

}  // namespace

// Adds the sections from top to bottom with a divider between neighbours. Each control reads its
// value through a getter and writes through the model, so nothing on the page holds a second copy
// of the settings.
void buildGeneralPage(ProfileSettingsPage& page) {
  ProfileSettingsModel& model = page.model();
  page.add(Rows::sectionHeader(tr("General"), tr("Basic profile settings")));

  auto* name = Rows::textField(
      page, tr("Name"), 0, [&model] { return model.draft().name; },
      [&model](const std::string& text) { model.editProfile([&](Profile& profile) { profile.name = text; }); });
  name->setObjectName("profileName");
  page.add(section(tr("Profile Name"), QString(), name));
  page.add(Rows::settingsDivider());

  // Unlike its neighbours, this switch does not edit the draft: the model writes it straight to
  // the app-wide defaults.
  page.add(Rows::settingToggle(
      page, {tr("Default Profile"),
             [] {
               return tr("Preselect this profile in the profile chooser shown before each new browser session "
                         "\u2014 instead of the one you used last.");
             },
             [&model] { return model.isDefaultProfile(); }, [&model](bool on) { model.setDefaultProfile(on); }}));
  page.add(Rows::settingsDivider());

  page.add(browserBlock(page));
  page.add(Rows::settingsDivider());

  page.add(persistenceBlock(page));
  page.add(Rows::settingsDivider());

  page.add(section(tr("Window Color"),
                   tr("A colored border around the browser window helps you tell profiles apart at a glance."),
                   colorMenu(page)));
  page.add(Rows::settingsDivider());

  // The address is stored as typed; this page neither completes nor checks it.
  auto* home = Rows::textField(
      page, tr("https://"), 0, [&model] { return model.settings().homePage; },
      [&model](const std::string& text) { model.editSettings([&](ProfileSettings& s) { s.homePage = text; }); });
  home->setObjectName("homePage");
  page.add(section(tr("Home Page"), tr("The website that opens when you launch this profile."), home));
  page.add(Rows::settingsDivider());

  page.add(section(tr("Language"),
                   tr("The language used by the browser. \u201CSame as System\u201D follows your computer\u2019s "
                      "language. Choosing a specific language reduces browser fingerprinting."),
                   languageMenu(page)));
  page.add(Rows::settingsDivider());

  page.add(section(tr("Comments"),
                   tr("A short note about this profile. Shown when you hover over it in the profile list."),
                   commentsEditor(page)));
}

}  // namespace halcyte
