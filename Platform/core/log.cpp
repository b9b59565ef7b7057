/*
 * Formats tagged lines, writes them to a stream and also copies them into a shared buffer while a
 * LogCapture exists. One mutex guards the buffer, its depth count and the stream writes, so lines
 * from different threads stay whole.
 */
#include "Platform/core/log.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

namespace halcyte {
namespace {

std::mutex& logMutex() {
  static std::mutex mutex;
  return mutex;
}

// Active capture buffers; lines go to the streams as well.
int captureDepth = 0;
std::string& captured() {
  static std::string text;
  return text;
}

void write(FILE* stream, std::string_view tag, std::string_view message) {
  std::string line;
  line.reserve(tag.size() + message.size() + 4);
  line += '[';
  line += tag;
  line += "] ";
  line += message;
  line += '\n';
  // The line is built before locking; one lock then covers both copy and output, so they keep the
  // same order.
  std::lock_guard lock(logMutex());
  if (captureDepth > 0) captured() += line;
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fflush(stream);
}

}  // namespace

void logLine(std::string_view tag, std::string_view message) { write(stdout, tag, message); }

void logErrorLine(std::string_view tag, std::string_view message) { write(stderr, tag, message); }

bool environmentSwitch(const char* name) {
  static std::mutex mutex;
  static std::map<std::string, bool> cache;
  std::lock_guard lock(mutex);
  auto [it, inserted] = cache.try_emplace(name, false);
  // getenv runs only on the first query for a name; later environment changes go unseen.
  if (inserted) it->second = std::getenv(name) != nullptr;
  return it->second;
}

bool halcyteDebug() {
  static const bool on = environmentSwitch("HALCYTE_DEBUG");
  return on;
}

LogCapture::LogCapture() {
  std::lock_guard lock(logMutex());
  // Only the outermost capture clears the buffer, so a nested one does not erase the outer one's
  // lines.
  if (captureDepth++ == 0) captured().clear();
}

LogCapture::~LogCapture() {
  std::lock_guard lock(logMutex());
  --captureDepth;
}

std::string LogCapture::text() const {
  std::lock_guard lock(logMutex());
  return captured();
}

bool LogCapture::contains(std::string_view fragment) const {
  return text().find(fragment) != std::string::npos;
}

}  // namespace halcyte
