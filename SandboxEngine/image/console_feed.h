#pragma once

// The feed from a build VM's console pipe into its ConsoleBuffer, shared by
// the build-VM runners: each chunk is decoded as UTF-8 (ConsoleDecoder:
// invalid sequences become U+FFFD, a sequence split across chunks is joined),
// appended to the buffer and reported as `consoleOutput`; with HALCYTE_DEBUG
// the raw bytes are copied to standard error as well.

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "SandboxEngine/base/console_decoder.h"
#include "SandboxEngine/base/progress_event.h"
#include "SandboxEngine/image/console_buffer.h"

namespace halcyte {

class ConsoleFeed {
 public:
  ConsoleFeed(ConsoleBuffer& buffer, std::function<void(const ProgressEvent&)> progress);

  // One chunk from the console pipe (an empty chunk is ignored). Called from
  // the reader's thread; chunks are handled one at a time in order.
  void feed(std::string_view bytes);
  // The console has closed: a sequence still held back becomes U+FFFD.
  void finish();

 private:
  void deliver(std::string text);

  ConsoleBuffer& buffer_;
  std::function<void(const ProgressEvent&)> progress_;
  std::mutex mutex_;
  ConsoleDecoder decoder_;
};

}  // namespace halcyte
