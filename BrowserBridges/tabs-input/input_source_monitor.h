#pragma once

// The host's selected keyboard input source and its changes, for the CJK
// input bridge. The application reads it from the desktop (GNOME's input
// sources, Fcitx5, the toolkit's input-method locale); tests use a fake.

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace halcyte {

// How the desktop names an input source: the framework ("ibus", "fcitx5",
// "xkb", or "locale" for a toolkit's input-method locale) and its name
// within it ("libpinyin", "mozc-jp", "us", "ja_JP").
struct InputSource {
  std::string framework;
  std::string name;
  bool operator==(const InputSource&) const = default;
};

class InputSourceMonitor {
 public:
  // Keeps a change subscription alive; destroying it ends it.
  class Watch {
   public:
    virtual ~Watch() = default;
  };

  virtual ~InputSourceMonitor() = default;
  virtual std::optional<InputSource> currentInputSource() = 0;
  // Calls `onChange`, on any thread, whenever the selection may have changed.
  virtual std::unique_ptr<Watch> watch(std::function<void()> onChange) = 0;
};

// True for the input methods of Chinese, Japanese and Korean: engines named
// by a known prefix (pinyin, rime, chewing, anthy, mozc, hangul, …), and a
// toolkit locale of zh, ja or ko. XKB layouts never are.
bool isCJKInputSource(const std::optional<InputSource>& source);

}  // namespace halcyte
