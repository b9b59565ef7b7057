#include "SandboxEngine/bridges/file_transfer_bridge.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <asio/steady_timer.hpp>
#include <cerrno>
#include <deque>

#include "Platform/core/log.h"
#include "SandboxEngine/bridges/file_transfer_frame.h"
#include "SandboxEngine/bridges/file_transfer_progress_pacer.h"
#include "SandboxEngine/bridges/file_transfer_receiver.h"

namespace halcyte {
namespace {

constexpr const char* kFileTransferBridgeTag = "FileTransfer";

void fileTransferBridgeDebug(const std::string& message) {
  if (halcyteDebug()) logLine(kFileTransferBridgeTag, message);
}

using Event = FileTransferReceiver::Event;

// Cuts the guest's frames on the strand, spools files there, and posts each
// read's events to the main sequence, progress at a bounded rate (the pacer
// holds back the newest; a timer on the strand lets it out when it is due,
// and the last one goes out when the connection ends).
class FrameReader final : public GuestConnection::Reader {
 public:
  using EventsHandler = std::function<void(std::vector<Event> events)>;
  using Clock = FileTransferProgressPacer::Clock;

  FrameReader(std::filesystem::path spoolDirectory, ListeningBridge::ConnectionPoster poster,
              SerialQueue::Executor strand, EventsHandler onEvents)
      : receiver_(std::move(spoolDirectory)),
        poster_(std::move(poster)),
        onEvents_(std::make_shared<EventsHandler>(std::move(onEvents))),
        timer_(strand),
        anchor_(std::make_shared<FrameReader*>(this)) {}

  // On the strand (the connection's end): the progress held back still goes.
  ~FrameReader() override {
    std::vector<Event> events;
    pacer_.flush(Clock::now(), events);
    post(std::move(events));
  }

  bool consume(std::string_view bytes) override {
    std::vector<Event> events;
    bool keepReading = true;
    for (;;) {
      auto next = frames_.next(bytes);
      if (!next) {
        logLine(kFileTransferBridgeTag, "dropping connection: frame payload " + std::to_string(next.error().length) + " exceeds " +
                          std::to_string(kMaxFramePayload));
        keepReading = false;
        break;
      }
      if (!next.value()) break;
      receiver_.handle(*next.value(), events);
    }
    if (!events.empty()) {
      std::vector<Event> now;
      pacer_.take(events, Clock::now(), now);
      post(std::move(now));
      armTimer();
    }
    return keepReading;
  }

 private:
  void armTimer() {
    auto due = pacer_.due();
    if (!due || timerArmed_) return;
    timerArmed_ = true;
    timer_.expires_at(*due);
    // The handler runs on the strand, as the reader's destruction does: a
    // reader that is gone by then is not touched.
    timer_.async_wait([anchor = std::weak_ptr<FrameReader*>(anchor_)](const std::error_code&) {
      auto held = anchor.lock();
      if (!held) return;
      FrameReader& self = **held;
      self.timerArmed_ = false;
      // Armed for an earlier held progress that went out before its time.
      if (auto due = self.pacer_.due(); due && *due > Clock::now()) return self.armTimer();
      std::vector<Event> events;
      self.pacer_.flush(Clock::now(), events);
      self.post(std::move(events));
    });
  }

  void post(std::vector<Event> events) {
    if (events.empty()) return;
    // Delivered even when the connection was replaced meanwhile: the files
    // are complete. A task that never runs deletes its spool files.
    poster_.postEvenIfReplaced([handler = onEvents_, events = std::move(events)]() mutable { (*handler)(std::move(events)); });
  }

  FileTransferFrameReader frames_;
  FileTransferReceiver receiver_;
  FileTransferProgressPacer pacer_;
  ListeningBridge::ConnectionPoster poster_;
  std::shared_ptr<EventsHandler> onEvents_;
  asio::steady_timer timer_;
  bool timerArmed_ = false;
  std::shared_ptr<FrameReader*> anchor_;  // last: released first
};

}  // namespace

// Sends the host's files over one connection, one after the other, on the
// strand: each 1 MiB data frame is its header followed by a range of the file
// that the connection sends with sendfile(2), at most four frames in flight.
// A file of any size costs no buffer, and its bytes are never copied through
// this process.
struct FileTransferBridge::Sender : std::enable_shared_from_this<Sender> {
  static constexpr int kFramesInFlight = 4;

  struct Waiting {
    std::filesystem::path path;
    SendDone done;
  };

  Sender(std::weak_ptr<GuestConnection> connection, ListeningBridge::ConnectionPoster poster)
      : connection(std::move(connection)), poster(std::move(poster)) {}

  // Every file still waiting, or being sent, was not sent.
  ~Sender() {
    report(currentDone, false);
    for (auto& entry : waiting) report(entry.done, false);
  }

  std::weak_ptr<GuestConnection> connection;
  ListeningBridge::ConnectionPoster poster;
  std::deque<Waiting> waiting;  // strand only, as is the rest
  SendDone currentDone;
  bool sending = false;
  bool failed = false;
  std::shared_ptr<const UniqueFd> file;
  std::string name;
  std::uint64_t size = 0;
  std::uint64_t queued = 0;  // bytes of the file handed to the connection
  int inFlight = 0;

  // The completion goes to the main sequence even when a newer connection
  // replaced this one: the caller waits for it.
  void report(SendDone& done, bool sent) {
    if (!done) return;
    poster.postEvenIfReplaced([done = std::move(done), sent] { done(sent); });
    done = nullptr;
  }

  void enqueue(std::filesystem::path path, SendDone done) {
    if (failed) {
      report(done, false);
      return;
    }
    waiting.push_back({std::move(path), std::move(done)});
    if (!sending) startNext();
  }

  void startNext() {
    while (!sending && !failed && !waiting.empty()) {
      std::filesystem::path path = std::move(waiting.front().path);
      SendDone done = std::move(waiting.front().done);
      waiting.pop_front();
      auto out = connection.lock();
      if (!out) {
        fileTransferBridgeDebug("sendFile: no connection");
        report(done, false);
        continue;
      }
      UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
      struct stat info {};
      if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        fileTransferBridgeDebug("sendFile: could not read " + path.string());
        report(done, false);
        continue;
      }
      currentDone = std::move(done);
      file = std::make_shared<const UniqueFd>(std::move(fd));
      name = path.filename().string();
      size = static_cast<std::uint64_t>(info.st_size);
      queued = 0;
      sending = true;
      out->write(encodeFrame(FileTransferFrameType::fileMeta, encodeFileMeta(name, size)));
      pump();
    }
  }

  // Queues data frames until four are in flight or the file is queued, then FILE_END.
  void pump() {
    auto out = connection.lock();
    if (!out || failed) return;
    while (inFlight < kFramesInFlight && queued < size) {
      // A file that shrank since it was opened is sent as it now is: the
      // guest sees a short file and drops it.
      struct stat info {};
      if (::fstat(file->get(), &info) == 0 && static_cast<std::uint64_t>(info.st_size) < size) {
        logLine(kFileTransferBridgeTag, "sendFile: " + name + " became unreadable after " + std::to_string(info.st_size) + " bytes");
        size = std::max(queued, static_cast<std::uint64_t>(info.st_size));
        if (queued >= size) break;
      }
      std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(kFileTransferChunkBytes, size - queued));
      out->write(encodeFrameHeader(FileTransferFrameType::fileData, length));
      ++inFlight;
      out->writeFile(file, static_cast<off_t>(queued), length,
                     [self = shared_from_this()](GuestConnection::WriteOutcome outcome) {
                       --self->inFlight;
                       if (!outcome.complete) {
                         self->failed = true;  // the connection is gone; so is the rest of the queue
                         self->report(self->currentDone, false);
                         for (auto& entry : self->waiting) self->report(entry.done, false);
                         self->waiting.clear();
                         return;
                       }
                       self->pump();
                     });
      queued += length;
    }
    if (queued >= size && inFlight == 0 && sending) {
      sending = false;
      file.reset();
      std::string sentName = name;
      std::uint64_t sentSize = size;
      auto done = std::make_shared<SendDone>(std::move(currentDone));
      currentDone = nullptr;
      out->write(encodeFrame(FileTransferFrameType::fileEnd),
                 [self = shared_from_this(), done, sentName, sentSize](GuestConnection::WriteOutcome outcome) {
                   if (outcome.complete) {
                     fileTransferBridgeDebug("sendFile: sent " + sentName + " (" + std::to_string(sentSize) + " bytes)");
                   }
                   self->report(*done, outcome.complete);
                 });
      startNext();
    }
  }
};

FileTransferBridge::FileTransferBridge(SocketDevice& socketDevice, std::filesystem::path spoolDirectory,
                                       MainExecutor& mainExecutor, WorkerPool& workers)
    : spoolDirectory_(std::move(spoolDirectory)),
      listener_(socketDevice, mainExecutor, workers,
                ListeningBridge::Options{kPort, kFileTransferBridgeTag, "io.halcyte.file-transfer",
                                         GuestConnection::Limits{kReadChunkBytes, kMaxOutgoingBytes, kSendBufferBytes}},
                ListeningBridge::Handlers{
                    [this](ListeningBridge::ConnectionPoster poster) {
                      return std::make_unique<FrameReader>(spoolDirectory_, std::move(poster), listener_.queue().executor(),
                                                           [this](std::vector<Event> events) {
                                                             for (auto& event : events) {
                                                               switch (event.kind) {
                                                                 case Event::Kind::progress:
                                                                   if (onTransferProgress) {
                                                                     onTransferProgress(event.name, event.received,
                                                                                        event.total);
                                                                   }
                                                                   break;
                                                                 case Event::Kind::fileReceived:
                                                                   if (onFileReceived) {
                                                                     event.file->release();
                                                                     onFileReceived(event.name, event.file->path());
                                                                   }
                                                                   break;
                                                                 case Event::Kind::fileList:
                                                                   if (onFileListReceived) onFileListReceived(event.names);
                                                                   break;
                                                               }
                                                             }
                                                           });
                    },
                    [this](int descriptor) { handleConnected(descriptor); },
                    [this](GuestConnection::Ending ending) { handleEnded(ending); }}) {
  fileTransferBridgeDebug("init: setting up vsock listener on port " + std::to_string(kPort));
  fileTransferBridgeDebug("init: listener registered");
}

FileTransferBridge::~FileTransferBridge() {
  // The owner is going too: it hears nothing more.
  onConnectionChanged = nullptr;
  stop();
}

void FileTransferBridge::handleConnected(int descriptor) {
  fileTransferBridgeDebug("ft listener: accepting connection");
  fileTransferBridgeDebug("guest connected (fd=" + std::to_string(descriptor) + ")");
  sender_ = std::make_shared<Sender>(listener_.connection(), listener_.poster());
  if (onConnectionChanged) onConnectionChanged(true);
}

void FileTransferBridge::handleEnded(GuestConnection::Ending ending) {
  if (ending == GuestConnection::Ending::closedByPeer || ending == GuestConnection::Ending::readFailed) {
    fileTransferBridgeDebug("connection closed");
  } else if (ending == GuestConnection::Ending::writeBacklog) {
    logLine(kFileTransferBridgeTag, "dropping connection: the guest stopped reading");
  }
  fileTransferBridgeDebug("dispatch source cancelled");
  sender_.reset();
  if (onConnectionChanged) onConnectionChanged(false);
}

void FileTransferBridge::sendFile(const std::filesystem::path& path, SendDone done) {
  if (!listener_.isConnected() || !sender_) {
    fileTransferBridgeDebug("sendFile: no connection");
    if (done) listener_.mainExecutor().post([done = std::move(done)] { done(false); });
    return;
  }
  listener_.queue().post([sender = sender_, path, done = std::move(done)]() mutable {
    sender->enqueue(path, std::move(done));
  });
}

void FileTransferBridge::requestFileList() {
  if (!listener_.send(encodeFrame(FileTransferFrameType::fileListRequest))) {
    fileTransferBridgeDebug("requestFileList: no connection");
    return;
  }
  fileTransferBridgeDebug("requestFileList: sent");
}

void FileTransferBridge::stop() {
  if (stopped_) return;
  stopped_ = true;
  fileTransferBridgeDebug("stop: tearing down");
  bool wasConnected = listener_.isConnected();
  listener_.stop();
  sender_.reset();
  if (wasConnected) {
    fileTransferBridgeDebug("dispatch source cancelled");
    if (onConnectionChanged) onConnectionChanged(false);
  }
}

}  // namespace halcyte
