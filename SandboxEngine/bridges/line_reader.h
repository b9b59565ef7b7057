#pragma once

// A connection reader for line channels: cuts the guest's bytes into lines
// on the strand (LineFramer, at most `cap` bytes held without a line feed)
// and posts the complete lines of each read, together and in order, to the
// main sequence. More than `cap` bytes without a line feed refuse the input,
// which ends the connection.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "SandboxEngine/bridges/guest_connection.h"
#include "SandboxEngine/bridges/line_framer.h"
#include "SandboxEngine/bridges/listening_bridge.h"

namespace halcyte {

class LineReader final : public GuestConnection::Reader {
 public:
  using LinesHandler = std::function<void(std::vector<std::string> lines)>;  // main sequence

  LineReader(std::size_t cap, ListeningBridge::ConnectionPoster poster, LinesHandler onLines)
      : framer_(cap), poster_(std::move(poster)), onLines_(std::make_shared<LinesHandler>(std::move(onLines))) {}

  bool consume(std::string_view bytes) override {
    std::vector<std::string> lines;
    if (!framer_.append(bytes, lines)) return false;
    if (!lines.empty()) {
      poster_.post([handler = onLines_, lines = std::move(lines)]() mutable { (*handler)(std::move(lines)); });
    }
    return true;
  }

 private:
  LineFramer framer_;
  ListeningBridge::ConnectionPoster poster_;
  std::shared_ptr<LinesHandler> onLines_;
};

}  // namespace halcyte
