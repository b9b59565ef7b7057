#pragma once

// One guest connection of a listening bridge, read and written on the
// bridge's strand ("io.halcyte.<component>").
//
// Reading: one read of at most `readChunkBytes` per readiness, handed to the
// connection's Reader; a Reader that refuses the bytes (a peer over the
// channel's cap) ends the connection.
//
// Writing: write() appends to a bounded outgoing buffer that is flushed with
// non-blocking sends (MSG_NOSIGNAL: a closed peer is an error, not a signal).
// Nothing ever blocks: a peer that stops reading until the buffer would pass
// `maxOutgoingBytes` is disconnected. Each write can report when its last
// byte left, or how far it got before the connection failed.
//
// start(), write() and close() may be called from any thread; everything else
// happens on the strand, one handler at a time. After close() has run, or
// after onEnd, no handler is called again (pending writes report failure).

#include <array>
#include <asio/posix/stream_descriptor.hpp>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "Platform/core/unique_fd.h"
#include "Platform/core/worker_pool.h"

namespace halcyte {

class GuestConnection : public std::enable_shared_from_this<GuestConnection> {
 public:
  enum class Ending {
    closedByPeer,   // end of stream
    readFailed,     // a read error
    inputRefused,   // the reader refused the bytes (over the channel's cap)
    writeFailed,    // a send failed or the peer is gone
    writeBacklog,   // the peer stopped reading past the outgoing cap
  };

  struct Limits {
    std::size_t readChunkBytes = 64 * 1024;
    std::size_t maxOutgoingBytes = 1024 * 1024;
    // The socket's send buffer (SO_SNDBUF, capped by the kernel); 0 keeps
    // the default. A larger one takes more per send, with fewer wake-ups.
    int sendBufferBytes = 0;
  };

  // Consumes the guest's bytes, on the strand. Returns false to end the
  // connection with Ending::inputRefused.
  class Reader {
   public:
    virtual ~Reader() = default;
    virtual bool consume(std::string_view bytes) = 0;
  };

  // How one write ended: `sent` of its bytes left; complete when all did.
  struct WriteOutcome {
    bool complete = false;
    std::size_t sent = 0;
    std::size_t total = 0;
  };
  using WriteDone = std::function<void(WriteOutcome outcome)>;  // on the strand
  using EndHandler = std::function<void(Ending ending)>;         // on the strand

  static std::shared_ptr<GuestConnection> start(SerialQueue::Executor strand, UniqueFd connection, Limits limits,
                                                std::unique_ptr<Reader> reader, EndHandler onEnd);

  // Queues `bytes` behind earlier writes. `done` (optional) runs on the strand
  // once the last byte left or the connection failed first.
  void write(std::string bytes, WriteDone done = {});

  // Queues `length` bytes of `file` from `offset`, sent straight from the
  // file with sendfile(2): a stream of large writes costs no buffer and no
  // copy through this process. A file that ends before `length` bytes fails
  // the write and ends the connection (Ending::writeFailed): the bytes
  // announced to the peer can no longer be sent.
  void writeFile(std::shared_ptr<const UniqueFd> file, off_t offset, std::size_t length, WriteDone done);

  // Stops reading and writing and closes the descriptor, without onEnd.
  void close();

  // The descriptor number, for log lines only.
  int descriptor() const { return descriptor_; }

  GuestConnection(SerialQueue::Executor strand, UniqueFd connection, Limits limits, std::unique_ptr<Reader> reader,
                  EndHandler onEnd);

 private:
  struct Piece {
    std::string bytes;
    std::size_t length = 0;  // to send, of bytes or of the file
    std::size_t offset = 0;  // sent so far
    WriteDone done;
    std::shared_ptr<const UniqueFd> file;  // set: the bytes come from here
    off_t fileOffset = 0;
  };

  // One non-blocking send of the front piece: bytes sent, 0 when the file
  // ended early, or -1 with errno.
  ssize_t sendSome(Piece& piece);

  static void report(Piece& piece, WriteOutcome outcome);

  void readNext();
  void onRead(const std::error_code& error, std::size_t bytes);
  void enqueue(Piece piece);
  void flush();
  void finish(Ending ending);
  void shutDown();

  SerialQueue::Executor strand_;
  asio::posix::stream_descriptor stream_;
  int descriptor_;
  Limits limits_;
  std::unique_ptr<Reader> reader_;
  EndHandler onEnd_;
  std::unique_ptr<char[]> chunk_;
  std::deque<Piece> outgoing_;       // strand only
  std::size_t outgoingBytes_ = 0;    // unsent bytes in outgoing_
  bool waitingWritable_ = false;     // strand only
  bool closed_ = false;              // strand only
};

}  // namespace halcyte
