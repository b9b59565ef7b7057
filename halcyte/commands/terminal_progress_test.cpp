/*
 * Drives the progress writer through a real pipe and a real pseudo-terminal and compares the exact
 * bytes that reach the far end. A Sink owns both ends, the shared session feeds the same events to
 * the pipe test and the live-line test, and drain() collects what was written. Expected strings
 * spell out carriage returns and padding, so a change in the width of one live line also alters
 * the blanks expected after it.
 */
#include "halcyte/commands/terminal_progress.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace halcyte {
namespace {

using E = ProgressEvent;

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Written out apart from renderBar(), so the tests do not check it against itself; 30 matches
// barWidth.
std::string bar(int filled) { return "[" + repeat("█", filled) + repeat("░", 30 - filled) + "]"; }

// Everything readable on `fd` now.
std::string drain(int fd) {
  std::string out;
  char buffer[4096];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    // Stops after 50 ms without data; the write end is still open, so a plain read would block
    // instead of reporting the end.
    if (::poll(&p, 1, 50) <= 0 || !(p.revents & POLLIN)) break;
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

// A stream whose far end the test reads: a pipe, or a pseudo-terminal.
struct Sink {
  std::FILE* stream = nullptr;
  int readEnd = -1;
  static Sink pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    return {::fdopen(fds[1], "w"), fds[0]};
  }
  static Sink terminal() {
    int master = -1, slave = -1;
    EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    termios raw;
    ::tcgetattr(slave, &raw);
    ::cfmakeraw(&raw);  // bytes as written: no "\n" to "\r\n"
    ::tcsetattr(slave, TCSANOW, &raw);
    return {::fdopen(slave, "w"), master};
  }
  // Returned sinks are built in place, so each descriptor is closed once; copying a Sink would
  // close them twice.
  ~Sink() {
    if (stream) std::fclose(stream);
    if (readEnd >= 0) ::close(readEnd);
  }
};

const std::vector<E> session = {
    E::message("Fetching catalog"),
    E::stepStart("Installing packages"),
    E::download(0, 0),
    E::download(5'000'000, 0),
    E::download(300'000'000, 1'500'000'000),
    E::consoleOutput("guest text\n"),
    E::stepDone("Installing packages"),
    E::install(0.5),
    E::message("Done"),
};

TEST(TerminalProgress, WritesOnlyPermanentLinesToAPipe) {
  // Declared before the writer, which keeps the raw stream pointer and so must not outlive it.
  auto sink = Sink::pipe();
  TerminalProgress progress(sink.stream);
  EXPECT_FALSE(progress.isTTY());
  for (auto& event : session) progress.handle(event);
  progress.finish();
  EXPECT_EQ(drain(sink.readEnd), "  Fetching catalog\n  ✔ Installing packages\n  Done\n");
}

TEST(TerminalProgress, RewritesOneLiveLineOnATerminal) {
  auto sink = Sink::terminal();
  TerminalProgress progress(sink.stream);
  ASSERT_TRUE(progress.isTTY());
  for (auto& event : session) progress.handle(event);
  progress.finish();
  progress.finish();  // nothing left to clear

  // Second spinner frame, since the step line before it took the first.
  std::string connecting = "  ⠙ Downloading Linux base image — connecting...";
  std::string expected;
  expected += "  Fetching catalog\n";
  expected += "\r  ⠋ Installing packages...";                 // 26 characters
  expected += "\r" + connecting;                             // 48
  // 19 characters follow 48, so 29 blanks hide the rest.
  expected += "\r  ⠹ 5 MB downloaded" + std::string(48 - 19, ' ');
  // 300 of 1500 MB is 0.2, which gives 6 of 30 cells and 20%.
  expected += "\r  " + bar(6) + " 20%  300/1500 MB";          // 51
  expected += "\r" + std::string(51, ' ') + "\r" + "  ✔ Installing packages\n";
  // No padding here: the permanent line before it reset the remembered length to 0.
  expected += "\r  " + bar(15) + " Installing: 50%";          // 50
  expected += "\r" + std::string(50, ' ') + "\r" + "  Done\n";
  EXPECT_EQ(drain(sink.readEnd), expected);
}

// The spinner moves once per line that shows it, also where the line is not
// written; console text never moves it.
TEST(TerminalProgress, AdvancesTheSpinnerPerSpinnerLine) {
  auto sink = Sink::terminal();
  TerminalProgress progress(sink.stream);
  // Eleven entries for ten frames, so the last one proves the wrap to the start.
  const char* frames[] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏", "⠋"};
  for (const char* frame : frames) {
    progress.handle(E::consoleOutput("x"));
    progress.handle(E::stepStart("Installing packages"));
    EXPECT_EQ(drain(sink.readEnd), std::string("\r  ") + frame + " Installing packages...");
  }
  // A negative total counts as unknown. This is the twelfth spinner line, so the second frame
  // shows, and 26 - 19 = 7 blanks cover the step line.
  progress.handle(E::download(5'000'000, -1));
  EXPECT_EQ(drain(sink.readEnd), "\r  ⠙ 5 MB downloaded" + std::string(26 - 19, ' '));
}

TEST(TerminalProgress, ClampsFractionsIntoTheBar) {
  struct Case {
    double fraction;
    int filled;
    const char* percent;
  };
  const Case cases[] = {{1.0, 30, "100%"}, {0.999, 29, "99%"}, {0.0, 0, "0%"},    {1.7, 30, "100%"},
                        {-0.4, 0, "0%"},   {0.5, 15, "50%"},   {std::nan(""), 0, "0%"}};
  for (const auto& c : cases) {
    // A new writer per case keeps padding from an earlier line out of the comparison.
    auto sink = Sink::terminal();
    TerminalProgress progress(sink.stream);
    progress.handle(E::install(c.fraction));
    EXPECT_EQ(drain(sink.readEnd), "\r  " + bar(c.filled) + " Installing: " + c.percent) << c.fraction;
  }
  // More bytes than announced draws a full bar and keeps the real counts.
  auto sink = Sink::terminal();
  TerminalProgress progress(sink.stream);
  progress.handle(E::download(2'000'000, 1'000'000));
  EXPECT_EQ(drain(sink.readEnd), "\r  " + bar(30) + " 100%  2/1 MB");
}

TEST(TerminalProgress, CountsUserPerceivedCharacters) {
  EXPECT_EQ(TerminalProgress::displayLength("abc"), 3u);
  EXPECT_EQ(TerminalProgress::displayLength("⠋ █░✔"), 5u);
  EXPECT_EQ(TerminalProgress::displayLength("e\xCC\x81"), 1u);           // e + combining acute
  EXPECT_EQ(TerminalProgress::displayLength("\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA"), 1u);  // a flag
  // The literal is split because b is a hex digit and would join the \xFE escape.
  EXPECT_EQ(TerminalProgress::displayLength("a\xFF\xFE" "b"), 4u);       // invalid bytes count one each
}

}  // namespace
}  // namespace halcyte
