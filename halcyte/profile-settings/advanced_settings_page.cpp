// The Advanced page: automation access with its notice (following the
// application's automation switch live), session recording with its level
// notices, and disk encryption (its rule in advanced_settings_rules.cpp).

#include <QComboBox>
#include <QCheckBox>
#include <QLabel>

#include "halcyte/profile-settings/settings_pages.h"

namespace halcyte {
namespace {

namespace Rows = ProfileSettingsRows;
using settings_text::tr;

// The picker's value of a level.
std::string traceLevelName(TraceLevel level) {
  // These strings are also the values of the picker's entries below, and the picker both reads and
  // writes the level through them. A spelling changed on one side alone leaves that level without
  // a matching entry.
  switch (level) {
    case TraceLevel::disabled: return "disabled";
    case TraceLevel::basic: return "basic";
    case TraceLevel::headers: return "headers";
    case TraceLevel::full: return "full";
  }
  // Reached when the value matches none of the four cases; such a level then shows as "disabled".
  return "disabled";
}

}  // namespace

// Builds every row once and leaves the changing parts to callbacks: getters read the model,
// setters write to it, and conditional rows exist from the start and are shown or hidden by their
// condition.
void buildAdvancedPage(ProfileSettingsPage& page) {
  // The callbacks capture this reference with `&model`, which binds to the model itself and not to
  // the local name. They stay valid after this function returns, but only as long as the model
  // lives.
  ProfileSettingsModel& model = page.model();
  const QPalette palette = page.palette();
  const QColor orange = Rows::systemColor(SettingsTileColor::orange, palette);
  const QColor red = Rows::systemRed(palette);

  page.add(Rows::sectionHeader(tr("Advanced"), tr("Additional options for power users")));

  // Captured by value below, because the help callback is kept beyond the end of this function.
  QString automationHelp =
      tr("Let external tools (Vudore Code, Puppeteer, Playwright) create browser sessions and control this profile "
         "remotely. When turned off, this profile is hidden from the automation API.");
  auto* automation = Rows::settingToggle(
      page, {tr("Allow Automation"), [automationHelp] { return automationHelp; },
             [&model] { return model.settings().allowAutomation; },
             [&model](bool on) { model.setToggle(&ProfileSettings::allowAutomation, on); }});
  auto* automationNotice = Rows::noteBox("exclamationmark.triangle.fill", orange,
                                         tr("The automation server is currently disabled. Enable it in Halcyte "
                                            "\u2192 Settings \u2192 Automation."));
  automationNotice->setObjectName("automationNotice");
  // The condition joins the draft's own toggle with the application's automation switch, so the
  // notice can change without an edit to this profile.
  Rows::shownWhile(page, automationNotice, [&model] { return model.showsAutomationNotice(); });
  page.add(Rows::stack({automation, automationNotice}, 6));
  page.add(Rows::settingsDivider());

  auto* levels = Rows::popUp(
      page, 320,
      [] {
        // The first string of an entry is the translated label and can be reworded freely. The
        // second must stay untranslated and equal to what traceLevelName returns.
        return std::vector<Rows::MenuEntry>{
            {tr("Disabled"), "disabled"},
            {tr("Basic \u2014 URLs only"), "basic"},
            {tr("Headers \u2014 URLs + headers + POST data"), "headers"},
            {tr("Full \u2014 URLs + headers + response bodies"), "full"},
        };
      },
      [&model] { return std::optional<std::string>(traceLevelName(model.settings().traceLevel)); },
      [&model](const std::string& value) {
        // Finds the level by comparing names: for "headers", disabled and basic do not match,
        // headers does, and the draft gets TraceLevel::headers. The names are distinct, so one
        // pick makes at most one edit, and an unknown value makes none. A new level has to be
        // added here, in the entries above and in traceLevelName.
        for (TraceLevel level : {TraceLevel::disabled, TraceLevel::basic, TraceLevel::headers, TraceLevel::full}) {
          if (traceLevelName(level) == value)
            model.editSettings([&](ProfileSettings& settings) { settings.traceLevel = level; });
        }
      });
  levels->setObjectName("captureLevel");
  levels->setAccessibleName(tr("Capture Level"));
  auto* headersNotice = Rows::noteBox("exclamationmark.triangle.fill", orange,
                                      tr("This level captures POST data which may include passwords, tokens, and "
                                         "form submissions in clear text."));
  headersNotice->setObjectName("headersNotice");
  // This condition and the one for the full notice test the same level for equality, so at most
  // one of the two notices shows. Full capture replaces the headers warning and does not add to
  // it.
  Rows::shownWhile(page, headersNotice, [&model] { return model.settings().traceLevel == TraceLevel::headers; });
  auto* fullNotice = Rows::noteBox(
      "exclamationmark.triangle.fill", red,
      tr("Full capture records all request and response bodies including passwords, authentication tokens, "
         "personal data, and any sensitive content transmitted over the network. Use only for security analysis of "
         "untrusted links."));
  fullNotice->setObjectName("fullNotice");
  Rows::shownWhile(page, fullNotice, [&model] { return model.settings().traceLevel == TraceLevel::full; });
  QString autoStartHelp = tr("Begin capturing requests as soon as the session opens. When off, recording starts only "
                             "when you click the record button in the window\u2019s header row.");
  // The divider sits in the same stack as the toggle so that both disappear together and no stray
  // line is left when recording is disabled.
  auto* autoStart = Rows::stack(
      {Rows::settingsDivider(),
       Rows::settingToggle(page, {tr("Start Recording Automatically"), [autoStartHelp] { return autoStartHelp; },
                                  [&model] { return model.settings().traceAutoStart; },
                                  [&model](bool on) { model.setToggle(&ProfileSettings::traceAutoStart, on); }})},
      6);
  autoStart->setObjectName("autoStart");
  // Only the visibility depends on the level. Choosing "Disabled" here does not reset
  // traceAutoStart, so the earlier choice is back when a level is picked again.
  Rows::shownWhile(page, autoStart, [&model] { return model.settings().traceLevel != TraceLevel::disabled; });
  page.add(Rows::stack({Rows::heading(tr("Session Recording")),
                        Rows::settingDescription(tr("Record all HTTP requests made during this browsing session. "
                                                    "Useful for analyzing what a suspicious link does behind the "
                                                    "scenes. When the session ends, you can save or discard the "
                                                    "recording.")),
                        levels, headersNotice, fullNotice, autoStart},
                       6));
  page.add(Rows::settingsDivider());

  QString encryptionHelp =
      tr("Encrypts all saved browsing data on your computer\u2019s disk using LUKS. The encryption key is stored "
         "securely in your keyring. If you lose the key, your data cannot be recovered.");
  // Filled in by settingToggle through its last argument. The refresh callback below copies the
  // pointer, so it has to be registered after that call.
  QCheckBox* encryptBox = nullptr;
  // The setter goes through setEncryptOnDisk and not setToggle, because that method refuses the
  // change while the toggle is locked and raises a warning when the change needs confirmation. The
  // last callback greys the toggle by the same rule the method checks.
  auto* encryption = Rows::settingToggle(
      page, {tr("Encrypt Browsing Data"), [encryptionHelp] { return encryptionHelp; },
             [&model] { return model.settings().encryptOnDisk; }, [&model](bool on) { model.setEncryptOnDisk(on); },
             [&model] { return model.encryptionToggleEnabled(); }},
      &encryptBox);
  encryption->setObjectName("encryptionRow");
  // The disk is in use while a session of the profile runs, as on the General page.
  page.onRefresh([&model, encryptBox] {
    // Worked out again on each refresh, so the explanation goes away once the toggle is unlocked.
    encryptBox->setToolTip(model.encryptionToggleEnabled()
                               ? QString()
                               : tr("Close the session before deleting browsing data"));
  });
  // This condition and the note's are exact opposites on `persistent`, so one of the two is shown
  // at a time: the toggle when browsing data is retained, otherwise the hint on where to turn that
  // on.
  Rows::shownWhile(page, encryption, [&model] { return model.settings().persistent; });
  auto* encryptionNote =
      Rows::stack({Rows::heading(tr("Encryption")),
                   Rows::settingDescription(tr("Turn on \u201CRetain Browsing Data\u201D in General to access disk "
                                               "encryption options."))},
                  6);
  encryptionNote->setObjectName("encryptionNote");
  Rows::shownWhile(page, encryptionNote, [&model] { return !model.settings().persistent; });
  page.add(encryption);
  page.add(encryptionNote);
}

}  // namespace halcyte
