#pragma once

// Reads one guest trace connection on the trace queue: one read of at most
// kTraceReadChunkBytes per readiness, cut into lines by a LineFramer capped at
// kTraceMaxBufferedBytes. Complete lines of one read are handed on together,
// in order.
//
// Lives on its strand. start() and close() may be called from any thread; the
// handlers run on the strand, one at a time. After close() has run on the
// strand, or after onEnd, no handler is called again.

#include <array>
#include <asio/posix/stream_descriptor.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Platform/core/unique_fd.h"
#include "Platform/core/worker_pool.h"
#include "SandboxEngine/trace/line_framer.h"
#include "SandboxEngine/trace/trace_channel.h"

namespace halcyte {

class TraceConnection : public std::enable_shared_from_this<TraceConnection> {
 public:
  enum class Ending {
    closedByPeer,  // end of stream
    readFailed,    // a read error
    overflow,      // more than kTraceMaxBufferedBytes without a line feed
  };
  using LinesHandler = std::function<void(std::vector<std::string> lines)>;
  using EndHandler = std::function<void(Ending ending)>;

  static std::shared_ptr<TraceConnection> start(SerialQueue::Executor strand, UniqueFd connection,
                                                LinesHandler onLines, EndHandler onEnd);

  // Stops reading and closes the descriptor, without calling onEnd.
  void close();

  TraceConnection(SerialQueue::Executor strand, UniqueFd connection, LinesHandler onLines, EndHandler onEnd);

 private:
  void readNext();
  void onRead(const std::error_code& error, std::size_t bytes);
  void finish(Ending ending);
  void shutDown();

  SerialQueue::Executor strand_;
  asio::posix::stream_descriptor stream_;
  LineFramer framer_{kTraceMaxBufferedBytes};
  std::array<char, kTraceReadChunkBytes> chunk_;
  LinesHandler onLines_;
  EndHandler onEnd_;
  bool closed_ = false;  // strand only
};

}  // namespace halcyte
