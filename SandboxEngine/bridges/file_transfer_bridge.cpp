#include "SandboxEngine/bridges/file_transfer_bridge.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>

#include "Platform/core/log.h"
#include "SandboxEngine/bridges/file_transfer_frame.h"
#include "SandboxEngine/bridges/file_transfer_receiver.h"

namespace halcyte {
namespace {

constexpr const char* kTag = "FileTransfer";

void debug(const std::string& message) {
  if (halcyteDebug()) logLine(kTag, message);
}

using Event = FileTransferReceiver::Event;

// Cuts the guest's frames on the strand, spools files there, and posts each
// read's events to the main sequence (progress coalesced to the newest).
class FrameReader final : public GuestConnection::Reader {
 public:
  using EventsHandler = std::function<void(std::vector<Event> events)>;

  FrameReader(std::filesystem::path spoolDirectory, ListeningBridge::ConnectionPoster poster, EventsHandler onEvents)
      : receiver_(std::move(spoolDirectory)),
        poster_(std::move(poster)),
        onEvents_(std::make_shared<EventsHandler>(std::move(onEvents))) {}

  bool consume(std::string_view bytes) override {
    frames_.append(bytes);
    std::vector<Event> events;
    bool keepReading = true;
    for (;;) {
      auto next = frames_.next();
      if (!next) {
        logLine(kTag, "dropping connection: frame payload " + std::to_string(next.error().length) + " exceeds " +
                          std::to_string(kMaxFramePayload));
        keepReading = false;
        break;
      }
      if (!next.value()) break;
      receiver_.handle(*next.value(), events);
    }
    post(std::move(events));
    return keepReading;
  }

 private:
  void post(std::vector<Event> events) {
    if (events.empty()) return;
    // Only the newest progress of one read is worth a call.
    std::vector<Event> kept;
    for (std::size_t i = 0; i < events.size(); ++i) {
      bool laterProgress = events[i].kind == Event::Kind::progress && i + 1 < events.size() &&
                           events[i + 1].kind == Event::Kind::progress && events[i + 1].name == events[i].name;
      if (!laterProgress) kept.push_back(std::move(events[i]));
    }
    // Delivered even when the connection was replaced meanwhile: the files
    // are complete. A task that never runs deletes its spool files.
    poster_.postEvenIfReplaced([handler = onEvents_, kept = std::move(kept)]() mutable { (*handler)(std::move(kept)); });
  }

  FileTransferFrameReader frames_;
  FileTransferReceiver receiver_;
  ListeningBridge::ConnectionPoster poster_;
  std::shared_ptr<EventsHandler> onEvents_;
};

}  // namespace

// Sends the host's files over one connection, one after the other, on the
// strand: each file is read in 1 MiB chunks while at most four data frames
// wait in the connection's outgoing buffer. The frames' buffers go round:
// each comes back when its frame left and carries the next chunk, so a file
// of any size costs four buffers and no allocation per frame.
struct FileTransferBridge::Sender : std::enable_shared_from_this<Sender> {
  static constexpr int kFramesInFlight = 4;

  explicit Sender(std::weak_ptr<GuestConnection> connection) : connection(std::move(connection)) {}

  std::weak_ptr<GuestConnection> connection;
  std::deque<std::filesystem::path> waiting;  // strand only, as is the rest
  bool sending = false;
  bool failed = false;
  UniqueFd file;
  std::string name;
  std::uint64_t size = 0;
  std::uint64_t read = 0;
  int inFlight = 0;
  std::vector<std::string> spare;  // buffers of header + chunk bytes, back from the connection

  void enqueue(std::filesystem::path path) {
    waiting.push_back(std::move(path));
    if (!sending) startNext();
  }

  void startNext() {
    while (!sending && !failed && !waiting.empty()) {
      std::filesystem::path path = std::move(waiting.front());
      waiting.pop_front();
      auto out = connection.lock();
      if (!out) {
        debug("sendFile: no connection");
        continue;
      }
      UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
      struct stat info {};
      if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        debug("sendFile: could not read " + path.string());
        continue;
      }
      file = std::move(fd);
      name = path.filename().string();
      size = static_cast<std::uint64_t>(info.st_size);
      read = 0;
      sending = true;
      out->write(encodeFrame(FileTransferFrameType::fileMeta, encodeFileMeta(name, size)));
      pump();
    }
  }

  std::string takeBuffer() {
    if (spare.empty()) return std::string(kFileTransferHeaderBytes + kFileTransferChunkBytes, '\0');
    std::string buffer = std::move(spare.back());
    spare.pop_back();
    return buffer;
  }

  // Queues data frames until four are in flight or the file is read, then FILE_END.
  void pump() {
    auto out = connection.lock();
    if (!out || failed) return;
    while (inFlight < kFramesInFlight && read < size) {
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kFileTransferChunkBytes, size - read));
      std::string frame = takeBuffer();
      char* payload = frame.data() + kFileTransferHeaderBytes;
      std::size_t got = 0;
      while (got < want) {
        ssize_t n = ::read(file.get(), payload + got, want - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      if (got < want) {
        // The file shrank while it was sent: the guest sees a short file and drops it.
        logLine(kTag, "sendFile: " + name + " became unreadable after " + std::to_string(read + got) + " bytes");
        size = read + got;
      }
      std::string header = encodeFrameHeader(FileTransferFrameType::fileData, got);
      std::copy(header.begin(), header.end(), frame.begin());
      read += got;
      ++inFlight;
      out->writeBuffer(std::move(frame), kFileTransferHeaderBytes + got,
                       [self = shared_from_this()](GuestConnection::WriteOutcome outcome, std::string buffer) {
                         --self->inFlight;
                         if (!outcome.complete) {
                           self->failed = true;  // the connection is gone; so is the rest of the queue
                           return;
                         }
                         self->spare.push_back(std::move(buffer));
                         self->pump();
                       });
      if (got < want) break;
    }
    if (read >= size && inFlight == 0 && sending) {
      sending = false;
      file.reset();
      std::string sentName = name;
      std::uint64_t sentSize = size;
      out->write(encodeFrame(FileTransferFrameType::fileEnd),
                 [self = shared_from_this(), sentName, sentSize](GuestConnection::WriteOutcome outcome) {
                   if (outcome.complete) {
                     debug("sendFile: sent " + sentName + " (" + std::to_string(sentSize) + " bytes)");
                   }
                 });
      if (waiting.empty()) spare.clear();  // idle: hold no buffers
      startNext();
    }
  }
};

FileTransferBridge::FileTransferBridge(SocketDevice& socketDevice, std::filesystem::path spoolDirectory,
                                       MainExecutor& mainExecutor, WorkerPool& workers)
    : spoolDirectory_(std::move(spoolDirectory)),
      listener_(socketDevice, mainExecutor, workers,
                ListeningBridge::Options{kPort, kTag, "io.halcyte.file-transfer",
                                         GuestConnection::Limits{kReadChunkBytes, kMaxOutgoingBytes, kSendBufferBytes}},
                ListeningBridge::Handlers{
                    [this](ListeningBridge::ConnectionPoster poster) {
                      return std::make_unique<FrameReader>(spoolDirectory_, std::move(poster),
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
  debug("init: setting up vsock listener on port " + std::to_string(kPort));
  debug("init: listener registered");
}

FileTransferBridge::~FileTransferBridge() {
  // The owner is going too: it hears nothing more.
  onConnectionChanged = nullptr;
  stop();
}

void FileTransferBridge::handleConnected(int descriptor) {
  debug("ft listener: accepting connection");
  debug("guest connected (fd=" + std::to_string(descriptor) + ")");
  sender_ = std::make_shared<Sender>(listener_.connection());
  if (onConnectionChanged) onConnectionChanged(true);
}

void FileTransferBridge::handleEnded(GuestConnection::Ending ending) {
  if (ending == GuestConnection::Ending::closedByPeer || ending == GuestConnection::Ending::readFailed) {
    debug("connection closed");
  } else if (ending == GuestConnection::Ending::writeBacklog) {
    logLine(kTag, "dropping connection: the guest stopped reading");
  }
  debug("dispatch source cancelled");
  sender_.reset();
  if (onConnectionChanged) onConnectionChanged(false);
}

void FileTransferBridge::sendFile(const std::filesystem::path& path) {
  if (!listener_.isConnected() || !sender_) {
    debug("sendFile: no connection");
    return;
  }
  listener_.queue().post([sender = sender_, path] { sender->enqueue(path); });
}

void FileTransferBridge::requestFileList() {
  if (!listener_.send(encodeFrame(FileTransferFrameType::fileListRequest))) {
    debug("requestFileList: no connection");
    return;
  }
  debug("requestFileList: sent");
}

void FileTransferBridge::stop() {
  if (stopped_) return;
  stopped_ = true;
  debug("stop: tearing down");
  bool wasConnected = listener_.isConnected();
  listener_.stop();
  sender_.reset();
  if (wasConnected) {
    debug("dispatch source cancelled");
    if (onConnectionChanged) onConnectionChanged(false);
  }
}

}  // namespace halcyte
