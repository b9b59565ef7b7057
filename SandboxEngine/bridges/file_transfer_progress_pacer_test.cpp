/*
 * Drives the pacer with made-up moments instead of the real clock, so nothing here sleeps. The
 * first test walks a table of steps, each giving one read's events and what must go out at that
 * moment, and plays the owner's timer where a step has no events. A last flush then stands for the
 * end of the connection. The second test checks the time that due() answers.
 */
#include "SandboxEngine/bridges/file_transfer_progress_pacer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halcyte {
namespace {

using Pacer = FileTransferProgressPacer;
using Event = Pacer::Event;
using namespace std::chrono_literals;

// Leaves `kind` at its default, which these tests need to be progress.
Event progress(std::string name, std::uint64_t received) {
  Event event;
  event.name = std::move(name);
  event.received = received;
  event.total = 100;
  return event;
}

Event received(std::string name) {
  Event event;
  event.kind = Event::Kind::fileReceived;
  event.name = std::move(name);
  return event;
}

std::vector<std::string> texts(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const auto& event : events) {
    out.push_back(event.kind == Event::Kind::progress ? event.name + " " + std::to_string(event.received)
                                                      : "file " + event.name);
  }
  return out;
}

// One read's events at a moment, and what goes out then.
struct Step {
  int atMs;
  std::vector<Event> events;  // empty: the timer fired (flush when due)
  std::vector<std::string> out;
};

TEST(FileTransferProgressPacerTest, AtMostOneProgressPerIntervalAndNeverTheLastLost) {
  struct Case {
    const char* what;
    std::vector<Step> steps;
    std::vector<std::string> atEnd;
  };
  // The third case shows a flush restarting the interval: "a 60" goes out at 5 ms because another
  // file follows, so "b 5" is held.
  const std::vector<Case> cases = {
      {"the first goes at once, later ones within the interval are held, the newest goes when due",
       {{0, {progress("a", 10)}, {"a 10"}},
        {10, {progress("a", 20), progress("a", 30)}, {}},
        {30, {progress("a", 40)}, {}},
        {50, {}, {"a 40"}},
        {120, {progress("a", 50)}, {"a 50"}}},
       {}},
      {"the held progress goes before the file and the file is not held",
       {{0, {progress("a", 10)}, {"a 10"}},
        {5, {progress("a", 100), received("a")}, {"a 100", "file a"}}},
       {}},
      {"another file's progress does not replace the last of the one before",
       {{0, {progress("a", 10)}, {"a 10"}},
        {5, {progress("a", 60), progress("b", 5)}, {"a 60"}}},
       {"b 5"}},
      {"what is held at the end goes out",
       {{0, {progress("a", 10), progress("a", 20)}, {"a 10"}}},
       {"a 20"}},
      {"a timer that fires with nothing held sends nothing",
       {{0, {progress("a", 10)}, {"a 10"}}, {60, {}, {}}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Pacer pacer(50ms);
    const auto start = Pacer::Clock::time_point{} + 1h;
    for (const auto& step : c.steps) {
      const auto now = start + std::chrono::milliseconds(step.atMs);
      std::vector<Event> out;
      if (step.events.empty()) {
        // A held progress goes out from the exact moment it is due: sent at 0, due at 50, flushed
        // by the step at 50 ms.
        if (auto due = pacer.due(); due && *due <= now) pacer.flush(now, out);
      } else {
        // take() moves events out of the vector it is given, and the table is const, so it gets a
        // copy.
        std::vector<Event> events = step.events;
        pacer.take(events, now, out);
      }
      EXPECT_EQ(texts(out), step.out) << "at " << step.atMs << " ms";
    }
    std::vector<Event> rest;
    // Unlike the timer step, this flush does not ask due(): at the end, what is held goes out
    // regardless.
    pacer.flush(start + 1s, rest);
    EXPECT_EQ(texts(rest), c.atEnd);
    EXPECT_FALSE(pacer.due());
  }
}

TEST(FileTransferProgressPacerTest, DueIsAnIntervalAfterTheLastProgressSent) {
  Pacer pacer(50ms);
  const auto start = Pacer::Clock::time_point{} + 1h;
  std::vector<Event> out;
  EXPECT_FALSE(pacer.due());
  // Both come at the same instant: the first is sent and starts the interval, the second is held,
  // so due() has a time to give.
  std::vector<Event> events = {progress("a", 1), progress("a", 2)};
  pacer.take(events, start, out);
  ASSERT_TRUE(pacer.due());
  EXPECT_EQ(*pacer.due(), start + 50ms);
}

}  // namespace
}  // namespace halcyte
