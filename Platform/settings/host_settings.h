#pragma once

// The host's input, language, appearance and display settings, as the guest
// should mirror them. Every call reads the host afresh. `current()` is the
// installed implementation (LinuxHostSettings unless the application or a
// test installs another).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/settings/xkb_layout_query.h"

namespace halcyte {

struct HostKeyRepeat {
  double delaySeconds = 0.5;       // before a held key repeats; >= 60 means repeat is off
  double intervalSeconds = 0.033;  // between repeats
};

// A keyboard input source as the desktop names it: ("xkb", "de") or
// ("ibus", "libpinyin").
struct HostInputSource {
  std::string type;
  std::string name;
  bool operator==(const HostInputSource&) const = default;
};

// Keeps a change subscription alive; destroying it ends the subscription
// (after it returns, the callback is not called again).
class HostSettingsWatch {
 public:
  virtual ~HostSettingsWatch() = default;
};

class HostSettings {
 public:
  virtual ~HostSettings() = default;

  // Calls `onChange`, on a thread of its own, whenever the keyboard layout may
  // have changed; the caller reads keyboardLayout() again. This default
  // polls keyboardLayout() once a second and reports each change of value.
  virtual std::unique_ptr<HostSettingsWatch> watchKeyboardLayout(std::function<void()> onChange);

  // Calls `onChange`, on a thread of its own, whenever the selected input
  // source may have changed; none when the desktop offers no change signal
  // (the caller then has no change to hear). This default offers none.
  virtual std::unique_ptr<HostSettingsWatch> watchInputSource(std::function<void()> onChange) {
    (void)onChange;
    return nullptr;
  }

  // XKB layout of the active input source: "de" or "de:nodeadkeys".
  virtual std::optional<std::string> keyboardLayout() = 0;
  // The selected input source, when the desktop reports one (an input
  // method as well as a layout). This default reports none.
  virtual std::optional<HostInputSource> inputSource() { return std::nullopt; }
  virtual std::optional<bool> naturalScrolling() = 0;
  virtual std::optional<bool> darkAppearance() = 0;
  // Preferred languages as BCP 47 tags, most preferred first ("en-US").
  virtual std::vector<std::string> preferredLanguages() = 0;
  // Scale factor of the main screen; absent without a screen.
  virtual std::optional<double> mainScreenScale() = 0;
  virtual std::optional<HostKeyRepeat> keyRepeat() = 0;
  // Highest refresh rate of each screen, in Hz; empty without screens.
  virtual std::vector<double> screenRefreshRates() = 0;

  static HostSettings& current();
  static void install(std::shared_ptr<HostSettings> settings);
};

// Linux desktop settings: GSettings (GNOME keys, read in this process and
// kept current by their change signal) where present, then setxkbmap (run in
// the background, its last answer kept) and the locale environment. The
// screen scale comes from the GUI (setMainScreenScale), since this layer has
// no display connection. No read waits on another process.
class LinuxHostSettings final : public HostSettings {
 public:
  LinuxHostSettings();
  // With `runSetxkbmap` in place of the tool, for tests.
  explicit LinuxHostSettings(XkbLayoutQuery::Run runSetxkbmap);
  ~LinuxHostSettings() override;

  // GNOME's input sources' change signal; the polling default where the
  // layout comes from elsewhere.
  std::unique_ptr<HostSettingsWatch> watchKeyboardLayout(std::function<void()> onChange) override;
  std::unique_ptr<HostSettingsWatch> watchInputSource(std::function<void()> onChange) override;
  std::optional<std::string> keyboardLayout() override;
  // GNOME's most recently selected source (the first of "mru-sources",
  // else of "sources").
  std::optional<HostInputSource> inputSource() override;
  std::optional<bool> naturalScrolling() override;
  std::optional<bool> darkAppearance() override;
  std::vector<std::string> preferredLanguages() override;
  std::optional<double> mainScreenScale() override;
  std::optional<HostKeyRepeat> keyRepeat() override;
  std::vector<double> screenRefreshRates() override;

  // The GUI reports the screens, since this layer has no display connection.
  void setMainScreenScale(std::optional<double> scale);
  void setScreenRefreshRates(std::vector<double> rates);

  // Parsers of the tools' output, exposed for tests.
  static std::optional<std::string> layoutFromGSettingsSources(const std::string& text);
  static std::optional<std::string> layoutFromSetxkbmap(const std::string& text);
  // The first ('type', 'name') pair of a GSettings source list.
  static std::optional<HostInputSource> firstSourceFromGSettings(const std::string& text);
  static std::vector<std::string> languagesFromEnvironment(const char* language, const char* lcAll,
                                                           const char* lcMessages, const char* lang);

 private:
  std::optional<double> screenScale_;
  std::vector<double> refreshRates_;
  std::unique_ptr<XkbLayoutQuery> xkbLayout_;
};

}  // namespace halcyte
