#pragma once

// Bounds the rate of a connection's progress events without losing the last
// one: the first progress goes out at once, later ones at most once per
// interval; what is held back meanwhile is only the newest, and it goes out
// when its time comes (the owner asks for it at due()), before any other
// event of the connection, before the progress of another file, and at the
// end. Every other event passes through in order. Not thread-safe: the
// connection's strand owns it.

#include <chrono>
#include <optional>
#include <vector>

#include "SandboxEngine/bridges/file_transfer_receiver.h"

namespace halcyte {

class FileTransferProgressPacer {
 public:
  using Clock = std::chrono::steady_clock;
  using Event = FileTransferReceiver::Event;

  // At most 20 progress events a second.
  static constexpr Clock::duration kInterval = std::chrono::milliseconds(50);

  explicit FileTransferProgressPacer(Clock::duration interval = kInterval) : interval_(interval) {}

  // Takes one read's events, in order, at `now`; appends to `out` what goes
  // to the owner now.
  void take(std::vector<Event>& events, Clock::time_point now, std::vector<Event>& out);

  // Appends the progress held back, if any.
  void flush(Clock::time_point now, std::vector<Event>& out);

  // When the progress held back is due; none while nothing is held.
  std::optional<Clock::time_point> due() const;

 private:
  void emit(Event event, Clock::time_point now, std::vector<Event>& out);

  Clock::duration interval_;
  std::optional<Clock::time_point> lastProgress_;  // when a progress last went out
  std::optional<Event> held_;
};

}  // namespace halcyte
