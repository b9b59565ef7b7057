#pragma once

// The X server's keyboard layout as `setxkbmap -query` reports it, read off
// the caller's thread. The tool may take up to its 2 s limit (longer on a
// busy X server), and the layout is read on the main sequence whenever a
// window opens, so a read hands back the answer kept from the last run at
// once and starts the next run in the background, unless one is running.
// Thread-safe; a run still going when the query is destroyed finishes on its
// own thread and its answer is dropped.

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace halcyte {

class XkbLayoutQuery {
 public:
  // Runs the tool and answers the layout it names ("de" or "de:nodeadkeys");
  // none when it fails or names none. Blocks.
  using Run = std::function<std::optional<std::string>()>;

  explicit XkbLayoutQuery(Run run = runSetxkbmap);
  ~XkbLayoutQuery();
  XkbLayoutQuery(const XkbLayoutQuery&) = delete;
  XkbLayoutQuery& operator=(const XkbLayoutQuery&) = delete;

  // The layout of the last run that answered; none before the first has.
  // Starts a new run. Never waits.
  std::optional<std::string> layout();
  // Starts a run unless one is running.
  void refresh();

  // `setxkbmap -query` with its 2 s limit.
  static std::optional<std::string> runSetxkbmap();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace halcyte
