#pragma once

// Diagnostics: one line on standard output per message, beginning with the
// component's tag in brackets ("[VMPool] claimed warm VM"). Lines from several
// threads never interleave.

#include <string_view>

namespace halcyte {

// Writes "[tag] message\n" to standard output.
void logLine(std::string_view tag, std::string_view message);

// Writes "[tag] message\n" to standard error (for the few reports the system
// sends to the error stream).
void logErrorLine(std::string_view tag, std::string_view message);

// True when the environment variable `name` is present, with any value
// (also empty). Read once per process and name.
bool environmentSwitch(const char* name);

// The engine's debug switch: HALCYTE_DEBUG is present.
bool halcyteDebug();

// Tests capture log output to assert on the lines the system promises.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every line logged since construction, each ending in '\n'.
  std::string text() const;
  bool contains(std::string_view fragment) const;
};

}  // namespace halcyte
