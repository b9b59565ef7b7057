#include "SandboxEngine/trace/trace_connection.h"

#include <asio/post.hpp>

namespace halcyte {

std::shared_ptr<TraceConnection> TraceConnection::start(SerialQueue::Executor strand, UniqueFd connection,
                                                        LinesHandler onLines, EndHandler onEnd) {
  auto reader = std::make_shared<TraceConnection>(strand, std::move(connection), std::move(onLines), std::move(onEnd));
  asio::post(strand, [reader] { reader->readNext(); });
  return reader;
}

TraceConnection::TraceConnection(SerialQueue::Executor strand, UniqueFd connection, LinesHandler onLines,
                                 EndHandler onEnd)
    : strand_(strand),
      stream_(strand, connection.release()),
      onLines_(std::move(onLines)),
      onEnd_(std::move(onEnd)) {}

void TraceConnection::close() {
  asio::post(strand_, [self = shared_from_this()] { self->shutDown(); });
}

void TraceConnection::readNext() {
  if (closed_) return;
  // The stream's executor is the strand, so the completion runs there.
  stream_.async_read_some(asio::buffer(chunk_), [self = shared_from_this()](const std::error_code& error,
                                                                             std::size_t bytes) {
    self->onRead(error, bytes);
  });
}

void TraceConnection::onRead(const std::error_code& error, std::size_t bytes) {
  if (closed_) return;  // closed by the owner; the aborted read ends here
  if (error == asio::error::eof || (!error && bytes == 0)) return finish(Ending::closedByPeer);
  if (error) return finish(Ending::readFailed);
  std::vector<std::string> lines;
  if (!framer_.append(std::string_view(chunk_.data(), bytes), lines)) return finish(Ending::overflow);
  if (!lines.empty()) onLines_(std::move(lines));
  readNext();
}

void TraceConnection::finish(Ending ending) {
  EndHandler onEnd = std::move(onEnd_);
  shutDown();
  if (onEnd) onEnd(ending);
}

void TraceConnection::shutDown() {
  if (closed_) return;
  closed_ = true;
  std::error_code ignored;
  stream_.close(ignored);
  onLines_ = nullptr;
  onEnd_ = nullptr;
}

}  // namespace halcyte
