#pragma once

// Waits for marker strings in a VM's console output. The console reader feeds
// decoded chunks from its own thread; any sequence may wait. Each wait has its
// own token, so a wait's time-out can only ever end that wait, and the result
// says whether the marker was seen or the time ran out. Completions run on the
// main sequence.
//
// Beside the searched tail the waiter can keep a record of marker lines: from
// startLineRecord() on, every console line that begins with a marker word
// ("HALCYTE_" and more of the word, up to a space, a tab or the line's end)
// adds that word to a set that is never cut, and the line's head (its first
// kMarkerWordLimit bytes) to a second such set. A line wait completes when
// its marker is in the set, however long ago the line came and however much
// output followed; a line that merely quotes a marker further along counts
// for nothing. A marker with a space or tab in it (a word and the start of
// what follows it) is matched against the heads: a recorded line that
// begins with the whole marker counts.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/core/main_executor.h"

namespace halcyte {

class SerialWaiter : public std::enable_shared_from_this<SerialWaiter> {
 public:
  enum class WaitResult { found, timedOut };
  using Token = std::uint64_t;
  using Completion = std::function<void(WaitResult)>;
  using Observer = std::function<void(std::string_view chunk)>;

  // The buffer is cut to its last kBufferKeep characters (extended grapheme
  // clusters) whenever it exceeds kBufferLimit, so searches stay short for a
  // guest that prints without end. One character can be made arbitrarily long
  // (a letter followed by endless combining marks), so the buffer's bytes are
  // bounded too: beyond kBufferByteLimit it keeps at most kBufferByteKeep.
  static constexpr std::size_t kBufferLimit = 4096;
  static constexpr std::size_t kBufferKeep = 1024;
  static constexpr std::size_t kBufferByteLimit = 64 * 1024;
  static constexpr std::size_t kBufferByteKeep = 16 * 1024;

  // The record: the word every recorded line begins with, the longest word
  // it keeps (a longer first word is no marker), and how many words it holds
  // at most (a guest printing endless distinct words cannot grow it further).
  static constexpr std::string_view kMarkerPrefix = "HALCYTE_";
  static constexpr std::size_t kMarkerWordLimit = 256;
  static constexpr std::size_t kRecordLimit = 4096;

  static std::shared_ptr<SerialWaiter> create(MainExecutor& executor);

  // Adds console text; completes every wait whose marker the buffer now holds
  // (plain waits before probes, each in the order it began).
  void feed(std::string_view chunk);

  // Completes with `found` when `marker` occurs in the output, or `timedOut`
  // after `timeout` (logging "[VMPool] Marker wait timed out: <marker>").
  Token waitFor(std::string marker, MainExecutor::Duration timeout, Completion done);

  // As waitFor, without the log line.
  Token probe(std::string marker, MainExecutor::Duration timeout, Completion done);

  // Starts the line record (later calls change nothing). Lines that end
  // after this call count, the one in progress included.
  void startLineRecord();
  // Whether a recorded line began with `marker`: the line's first word is
  // `marker`, or, for a marker holding a space or tab, the line begins with it.
  bool hasRecordedLine(std::string_view marker) const;
  // Completes with `found` once a recorded line begins with `marker` (at
  // once when one already did), or silently `timedOut` after `timeout`.
  // Starts the record when it has not begun.
  Token waitForLine(std::string marker, MainExecutor::Duration timeout, Completion done);

  // Withdraws a wait: its completion never runs.
  void cancel(Token token);

  // Called with every chunk before it is buffered, on the feeding thread.
  void setObserver(Observer observer);

  std::string bufferedText() const;

 private:
  explicit SerialWaiter(MainExecutor& executor) : executor_(executor) {}

  struct Wait {
    Token token;
    std::string marker;
    bool isProbe;  // probes time out silently
    bool isLine;   // completed by the line record, not the tail
    MainExecutor::TimerId timer;
    Completion done;
  };

  Token add(std::string marker, MainExecutor::Duration timeout, bool isProbe, bool isLine, Completion done);
  void recordLines(std::string_view chunk);
  bool seen(const Wait& wait) const;
  bool recorded(std::string_view marker) const;
  void expire(Token token);
  void append(std::string_view chunk);
  void trim();

  MainExecutor& executor_;
  mutable std::mutex mutex_;
  std::string buffer_;
  std::size_t characters_ = 0;     // grapheme clusters in buffer_
  std::size_t lastCharacter_ = 0;  // byte offset of the last one
  std::vector<Wait> waits_;  // plain waits and probes, in the order they began
  Token nextToken_ = 1;
  Observer observer_;
  bool recording_ = false;
  std::string lineHead_;         // the current line's first bytes, up to kMarkerWordLimit + 1
  std::set<std::string> lines_;  // the marker words recorded lines began with
  std::set<std::string, std::less<>> heads_;  // the heads of those lines
};

}  // namespace halcyte
