// The Host Isolation page: native tabs (locked while extensions are on),
// the shared clipboard, the keyboard layout, passkeys (no provider on
// Linux), keyring passwords and printing (locked while native tabs are off).

#include <QLabel>

#include "halcyte/profile-settings/settings_pages.h"
#include "halcyte/settings/settings_rows.h"
#include "halcyte/window-kit/house_style.h"

namespace halcyte {
namespace {

namespace Rows = ProfileSettingsRows;
using settings_text::tr;

// The name becomes the object name, by which the label can be found in the widget tree. The colour
// is worked out from the label's own palette, so the label has to exist first.
QLabel* captionNote(const QString& text, const char* name) {
  auto* note = SettingsRows::label(text, SettingsRows::TextStyle::caption);
  note->setWordWrap(true);
  note->setObjectName(name);
  SetupStyle::setTextColor(note, SetupStyle::secondary(note->palette()));
  return note;
}

}  // namespace

// Some rows here can be locked by another setting. Such a row gets a predicate for its toggle and
// a note beneath it that gives the reason, and both ask the model, so the rules themselves stay
// out of the page.
void buildHostIsolationPage(ProfileSettingsPage& page) {
  ProfileSettingsModel& model = page.model();
  // Takes an optional predicate for whether the row can be used. Rows without a lock leave it out
  // and pass on an empty std::function. The description is held as a pointer and translated on
  // request, so it has to be a literal or live as long.
  auto toggle = [&page, &model](const char* title, const char* description, bool ProfileSettings::*field,
                                std::function<bool()> enabled = nullptr) {
    return Rows::settingToggle(page, {tr(title), [description] { return tr(description); },
                                      [&model, field] { return model.settings().*field; },
                                      [&model, field](bool on) { model.setToggle(field, on); }, std::move(enabled)});
  };

  page.add(Rows::sectionHeader(tr("Host Isolation"), tr("Control how this browser interacts with your computer")));

  // The toggle shows the stored nativeChrome value, while nativeTabsEnabled just decides whether
  // it can be changed. A locked row therefore still tells the user what is set.
  auto* tabs = toggle("Native Tabs",
                      "Hide Chromium\u2019s tab strip and address bar, and render them as native toolbar items of the "
                      "window instead. Tabs, favicons, the URL bar, and a share button appear in the window\u2019s "
                      "header row \u2014 so the page uses the full window and the browser feels like a native desktop "
                      "app.",
                      &ProfileSettings::nativeChrome, [&model] { return model.nativeTabsEnabled(); });
  // The text gives the way out of the lock: extensions have to go off first. From the other side,
  // turning extensions on while native tabs are on can lead to the alert that offers to switch the
  // tabs off.
  auto* extensionsNote = captionNote(tr("Native Tabs is disabled because extensions are enabled. Disable extensions "
                                        "first to re-enable Native Tabs."),
                                     "extensionsNote");
  // The note follows its own model answer and not the toggle's enabled state, so a change to the
  // lock rule has to keep the two in agreement.
  Rows::shownWhile(page, extensionsNote, [&model] { return model.extensionsNoteShown(); });
  // Toggle and note form one stack, which keeps the note close to its row and inside the same pair
  // of dividers.
  page.add(Rows::stack({tabs, extensionsNote}, 4));
  page.add(Rows::settingsDivider());

  // This row and the keyboard one pass no predicate, as no other setting on the page locks them.
  page.add(toggle("Shared Clipboard",
                  "Copy and paste text and images between your computer and this browser. When turned off, the "
                  "browser\u2019s clipboard is completely isolated.",
                  &ProfileSettings::enableClipboardSharing));
  page.add(Rows::settingsDivider());
  page.add(toggle("Match Keyboard Layout",
                  "Automatically switch the browser\u2019s keyboard layout when you change it on your computer. Turn "
                  "this off to always use the layout set in Halcyte \u2192 Settings \u2192 Input.",
                  &ProfileSettings::matchKeyboardLayout));
  page.add(Rows::settingsDivider());

  // No passkey provider exists on Linux: the row shows the stored value, disabled.
  auto* passkeys = toggle("Use System Passkeys",
                          "Sign in to websites using passkeys stored on your computer. Each request requires your "
                          "approval.",
                          &ProfileSettings::keychainPasskeys, [] { return ProfileSettingsModel::passkeysAvailable; });
  // Tied to no condition, unlike the other notes on this page: what it says depends on the
  // platform and not on a setting, so it stays in view.
  auto* passkeysNote = captionNote(tr("Not available on Linux: this computer has no system passkey provider. The "
                                      "setting keeps its value."),
                                   "passkeysNote");
  page.add(Rows::stack({passkeys, passkeysNote}, 4));
  page.add(Rows::settingsDivider());

  // This row has no lock, although the passkeys row above is disabled: the two are separate
  // settings, and the missing passkey provider does not affect this one.
  page.add(toggle("Use Keyring Passwords",
                  "Autofill usernames and passwords from the passwords saved in your computer\u2019s keyring. "
                  "Disables Chromium\u2019s built-in password manager.",
                  &ProfileSettings::keychainPasswords));
  page.add(Rows::settingsDivider());

  // The predicate comes from the model, so turning Native Tabs off locks this row without the page
  // comparing the two settings itself. The stored printing value is what the toggle goes on
  // showing.
  auto* printing = toggle("Allow Printing",
                          "When this is on, pressing Super+P captures the current page as a PDF and hands it to the "
                          "system print dialog \u2014 so you can pick a real printer or save to a file. The PDF stays "
                          "in memory; nothing is written to your computer\u2019s disk.",
                          &ProfileSettings::allowPrinting, [&model] { return model.printingEnabled(); });
  // A coloured box instead of the plain caption used above. Its blue is taken from the page's
  // palette, as the box does not exist yet when the colour is needed.
  auto* printingNote = Rows::noteBox("info.circle.fill", Rows::systemBlue(page.palette()),
                                     tr("Printing relies on the tab agent that ships with Native Tabs. Turn Native "
                                        "Tabs on first to enable printing."));
  printingNote->setObjectName("printingNote");
  // Shown by the model's own answer for the note, which must agree with printingEnabled; otherwise
  // a locked row would stand without its reason.
  Rows::shownWhile(page, printingNote, [&model] { return model.printingNoteShown(); });
  page.add(Rows::stack({printing, printingNote}, 6));
}

}  // namespace halcyte
