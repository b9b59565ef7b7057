/*
 * Reads and writes one guest socket without blocking, with its state confined to a strand. Public
 * calls post to that strand. Input goes from the socket through a reused chunk to the Reader,
 * while output waits in a queue of pieces that flush() sends front first until the socket is full,
 * then resumes when it is writable. Failures and the peer's end of stream go through finish(), and
 * both it and close() end in shutDown(), which reports the unsent writes.
 */
#include "SandboxEngine/bridges/guest_connection.h"

#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <asio/post.hpp>
#include <cerrno>

namespace halcyte {
namespace {
// Extra reads taken after one completion before control goes back to the strand.
constexpr int kReadsPerTurn = 8;
}  // namespace

std::shared_ptr<GuestConnection> GuestConnection::start(SerialQueue::Executor strand, UniqueFd connection,
                                                        Limits limits, std::unique_ptr<Reader> reader,
                                                        EndHandler onEnd) {
  auto self = std::make_shared<GuestConnection>(strand, std::move(connection), limits, std::move(reader),
                                                std::move(onEnd));
  // The first read is posted, not started in the constructor: readNext() calls shared_from_this(),
  // which needs the shared_ptr to exist, and it must run on the strand.
  asio::post(strand, [self] { self->readNext(); });
  return self;
}

GuestConnection::GuestConnection(SerialQueue::Executor strand, UniqueFd connection, Limits limits,
                                 std::unique_ptr<Reader> reader, EndHandler onEnd)
    : strand_(strand),
      stream_(strand),
      descriptor_(connection.get()),
      limits_(limits),
      reader_(std::move(reader)),
      onEnd_(std::move(onEnd)),
      chunk_(new char[limits.readChunkBytes]) {
  // This has to come before release() below, after which `connection` no longer holds the
  // descriptor. The result is not checked, so a refused size leaves the buffer as it was.
  if (limits.sendBufferBytes > 0) {
    ::setsockopt(connection.get(), SOL_SOCKET, SO_SNDBUF, &limits.sendBufferBytes, sizeof limits.sendBufferBytes);
  }
  stream_.assign(connection.release());
  // sendfile(2) has no MSG_DONTWAIT: the descriptor itself must not block.
  std::error_code ignored;
  stream_.non_blocking(true, ignored);
}

void GuestConnection::write(std::string bytes, WriteDone done) {
  // The length is read before the string is moved into the piece.
  std::size_t length = bytes.size();
  // The captured reference keeps the connection alive until the handler has run, even if the owner
  // lets go of its own first.
  asio::post(strand_, [self = shared_from_this(), piece = Piece{std::move(bytes), length, 0, std::move(done)}]() mutable {
    self->enqueue(std::move(piece));
  });
}

void GuestConnection::writeFile(std::shared_ptr<const UniqueFd> file, off_t offset, std::size_t length,
                                WriteDone done) {
  Piece piece{{}, length, 0, std::move(done), std::move(file), offset};
  asio::post(strand_, [self = shared_from_this(), piece = std::move(piece)]() mutable {
    self->enqueue(std::move(piece));
  });
}

void GuestConnection::report(Piece& piece, WriteOutcome outcome) {
  if (piece.done) piece.done(outcome);
}

ssize_t GuestConnection::sendSome(Piece& piece) {
  // Resumes where the last send stopped: for a 1000-byte piece with 300 sent, 700 remain from byte
  // 300. flush() does not call this with nothing remaining, so a result of 0 from a file piece
  // means that the file ended early.
  std::size_t remaining = piece.length - piece.offset;
  if (!piece.file) {
    return ::send(stream_.native_handle(), piece.bytes.data() + piece.offset, remaining, MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  // The process ignores SIGPIPE (sendfile has no MSG_NOSIGNAL): a closed peer is EPIPE.
  off_t position = piece.fileOffset + static_cast<off_t>(piece.offset);
  // sendfile advances the local `position`, not the descriptor's own offset, so writes that share
  // a file do not disturb one another. Progress is kept in piece.offset instead.
  return ::sendfile(stream_.native_handle(), piece.file->get(), &position, remaining);
}

void GuestConnection::close() {
  asio::post(strand_, [self = shared_from_this()] { self->shutDown(); });
}

void GuestConnection::readNext() {
  if (closed_) return;
  // The stream's executor is the strand, so the completion runs there.
  stream_.async_read_some(asio::buffer(chunk_.get(), limits_.readChunkBytes),
                          [self = shared_from_this()](const std::error_code& error, std::size_t bytes) {
                            self->onRead(error, bytes);
                          });
}

void GuestConnection::onRead(const std::error_code& error, std::size_t bytes) {
  if (closed_) return;  // closed by the owner; the aborted read ends here
  if (error == asio::error::eof || (!error && bytes == 0)) return finish(Ending::closedByPeer);
  if (error) return finish(Ending::readFailed);
  if (!reader_->consume(std::string_view(chunk_.get(), bytes))) return finish(Ending::inputRefused);
  // A busy peer usually has more waiting: take it now rather than through
  // another round of the reactor, a few reads at a time so that writes on
  // this strand are not held up.
  for (int extra = 0; extra < kReadsPerTurn; ++extra) {
    // MSG_DONTWAIT makes an empty socket return at once, which ends the loop. An interrupted read
    // uses up one of the extra turns.
    ssize_t n = ::recv(stream_.native_handle(), chunk_.get(), limits_.readChunkBytes, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n == 0) return finish(Ending::closedByPeer);
    if (n < 0) return finish(Ending::readFailed);
    if (!reader_->consume(std::string_view(chunk_.get(), static_cast<std::size_t>(n)))) {
      return finish(Ending::inputRefused);
    }
    if (closed_) return;
  }
  // Reached when the socket is drained or the extra reads are used up. Waiting handlers on the
  // strand can run before the next completion.
  readNext();
}

void GuestConnection::enqueue(Piece piece) {
  if (closed_) {
    report(piece, {false, 0, piece.length});
    return;
  }
  // Written as a subtraction so that it cannot overflow; outgoingBytes_ stays within the limit
  // because of this check. With a limit of 1048576 and 1000000 bytes queued, a piece of 48576 fits
  // and one of 48577 ends the connection. File pieces count in full as well.
  if (piece.length > limits_.maxOutgoingBytes - outgoingBytes_) {
    // The guest has stopped reading: holding more would grow without bound.
    outgoing_.push_back(std::move(piece));
    // The refused piece was queued without being counted, so that shutDown() reports it after the
    // earlier ones with 0 bytes sent.
    return finish(Ending::writeBacklog);
  }
  outgoingBytes_ += piece.length;
  outgoing_.push_back(std::move(piece));
  // While a wait is pending its handler will flush, so a second wait is not started here.
  if (!waitingWritable_) flush();
}

void GuestConnection::flush() {
  while (!closed_ && !outgoing_.empty()) {
    Piece& front = outgoing_.front();
    // A finished piece is reported on the pass after its last send, and an empty write gets here
    // without a send. It leaves the queue before its callback runs.
    if (front.offset == front.length) {
      Piece sent = std::move(front);
      outgoing_.pop_front();
      report(sent, {true, sent.length, sent.length});
      continue;
    }
    ssize_t n = sendSome(front);
    if (n > 0) {
      front.offset += static_cast<std::size_t>(n);
      outgoingBytes_ -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      waitingWritable_ = true;
      stream_.async_wait(asio::posix::stream_descriptor::wait_write,
                         [self = shared_from_this()](const std::error_code& error) {
                           self->waitingWritable_ = false;
                           if (self->closed_) return;
                           if (error) return self->finish(Ending::writeFailed);
                           self->flush();
                         });
      return;
    }
    // Reached by real send errors and by a result of 0, such as a file that ended before its
    // length.
    return finish(Ending::writeFailed);
  }
}

void GuestConnection::finish(Ending ending) {
  if (closed_) return;
  // Taken out first because shutDown() clears onEnd_. It is called last, after the unsent writes
  // have reported.
  EndHandler onEnd = std::move(onEnd_);
  shutDown();
  if (onEnd) onEnd(ending);
}

void GuestConnection::shutDown() {
  if (closed_) return;
  // Set before the descriptor is closed: handlers of the cancelled read and wait still run, and
  // they return when they see it.
  closed_ = true;
  std::error_code ignored;
  stream_.close(ignored);
  onEnd_ = nullptr;
  reader_.reset();
  // Writes that did not get out report how far they came.
  std::deque<Piece> unsent = std::move(outgoing_);
  outgoing_.clear();
  outgoingBytes_ = 0;
  // The queue was moved to a local and the state reset beforehand, so these callbacks run on a
  // connection that is already fully closed.
  for (auto& piece : unsent) report(piece, {false, piece.offset, piece.length});
}

}  // namespace halcyte
