/*
 * Turns the guest's frames into spooled files and events. An announced file opens one transfer,
 * data slices are appended to its spool file, and the end frame either hands that file to the
 * caller or discards it. The open transfer in open_ is the state shared between frames, so the
 * order of calls matters: data and end frames without an open transfer do nothing. Ownership does
 * the cleanup, since letting go of the transfer closes its descriptor and deletes its spool file.
 */
#include "SandboxEngine/bridges/file_transfer_receiver.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Platform/core/log.h"

namespace halcyte {
namespace {

constexpr const char* kFileTransferReceiverTag = "FileTransfer";
constexpr std::uint64_t kProgressLogStep = 5ull * 1024 * 1024;

void fileTransferReceiverDebug(const std::string& message) {
  if (halcyteDebug()) logLine(kFileTransferReceiverTag, message);
}

bool endsWith(const std::string& text, std::string_view suffix) {
  // The size test comes first because the subtraction is unsigned and would wrap for a text
  // shorter than the suffix.
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string hexType(std::uint8_t type) {
  // A one-byte type prints as at most two hex digits, so eight bytes leave room for the
  // terminator.
  char text[8];
  std::snprintf(text, sizeof text, "%x", type);
  return text;
}

}  // namespace

SpooledFile::~SpooledFile() {
  // The result of unlink is ignored: a file that has already been moved or removed is no error
  // here.
  if (!released_) ::unlink(path_.c_str());
}

FileTransferReceiver::FileTransferReceiver(std::filesystem::path spoolDirectory)
    : spoolDirectory_(std::move(spoolDirectory)) {}

FileTransferReceiver::~FileTransferReceiver() { drop(); }

void FileTransferReceiver::handle(const FileTransferFrame& frame, std::vector<Event>& events) {
  switch (static_cast<FileTransferFrameType>(frame.type)) {
    case FileTransferFrameType::fileMeta: return handleMeta(frame.payload);
    case FileTransferFrameType::fileData: return handleData(frame.payload, frame.dataToFollow, events);
    case FileTransferFrameType::fileEnd: return handleEnd(events);
    case FileTransferFrameType::fileList: {
      Event event;
      event.kind = Event::Kind::fileList;
      event.names = parseFileList(frame.payload);
      if (halcyteDebug()) {
        std::string list = "[";
        for (std::size_t i = 0; i < event.names.size(); ++i) list += (i ? ", \"" : "\"") + event.names[i] + "\"";
        fileTransferReceiverDebug("file list: " + list + "]");
      }
      events.push_back(std::move(event));
      return;
    }
    default: fileTransferReceiverDebug("unknown frame type: 0x" + hexType(frame.type)); return;
  }
}

void FileTransferReceiver::handleMeta(std::string_view payload) {
  auto meta = parseFileMeta(payload);
  if (!meta) {
    fileTransferReceiverDebug("FILE_META: invalid payload");  // an open transfer continues
    return;
  }
  // The order matters: a payload that does not parse has returned above, but one that parses ends
  // the open transfer even if its own name or size is then refused below.
  drop();  // a transfer still open is abandoned
  auto name = safeReceivedFileName(meta->rawName);
  if (!name) {
    fileTransferReceiverDebug("FILE_META: rejected unsafe filename: " + meta->rawName);
    return;
  }
  if (endsWith(*name, ".crdownload")) {
    fileTransferReceiverDebug("ignoring temp file: " + *name);
    return;
  }
  if (meta->size > kMaxReceivedFileBytes) {
    fileTransferReceiverDebug("FILE_META: rejected " + *name + " \u2014 size " + std::to_string(meta->size) + " exceeds limit");
    return;
  }
  // Without a folder of its own a file would land in the working directory.
  if (!spoolDirectory_.is_absolute()) {
    logLine(kFileTransferReceiverTag, "dropping transfer " + *name + ": there is no spool folder to keep it in");
    return;
  }
  // The spool file's name is ours; the guest's name is only reported.
  std::string pattern = (spoolDirectory_ / "halcyte-ft-XXXXXX").string();
  // mkostemp replaces the X characters inside `pattern` itself, which is why the string must be
  // writable and why the SpooledFile below gets the real path from it.
  int fd = ::mkostemp(pattern.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) {
    logLine(kFileTransferReceiverTag, "dropping transfer " + *name + ": cannot create a spool file in " + spoolDirectory_.string() +
                      ": " + std::strerror(errno));
    return;
  }
  OpenFile file;
  file.name = *name;
  file.announced = meta->size;
  file.descriptor = UniqueFd(fd);
  file.file = std::make_shared<SpooledFile>(pattern);
  // From here open_ holds the one reference to the spool file, so resetting it deletes the file.
  open_ = std::move(file);
  fileTransferReceiverDebug("FILE_META: " + *name + " (" + std::to_string(meta->size) + " bytes)");
}

void FileTransferReceiver::handleData(std::string_view payload, std::uint64_t dataToFollow,
                                      std::vector<Event>& events) {
  // This also swallows the remaining slices of a frame whose transfer was dropped at an earlier
  // slice.
  if (!open_) return;
  OpenFile& file = *open_;
  // With 6 bytes received, a 2-byte slice and 3 bytes to follow, total is 8 and frameTotal is 11.
  // An announced size of 10 therefore fails at this slice, not at the one that crosses the limit.
  std::uint64_t total = file.received + payload.size();
  // The limits apply to whole frames: a frame that would pass one drops the
  // transfer before any of its bytes are written.
  std::uint64_t frameTotal = total + dataToFollow;
  if (frameTotal > kMaxReceivedFileBytes) {
    logLine(kFileTransferReceiverTag, "dropping transfer " + file.name + ": cumulative size exceeds " +
                      std::to_string(kMaxReceivedFileBytes));
    return drop();
  }
  if (frameTotal > file.announced) {
    logLine(kFileTransferReceiverTag, "dropping transfer " + file.name + ": more than the announced " + std::to_string(file.announced) +
                      " bytes");
    return drop();
  }
  std::size_t written = 0;
  while (written < payload.size()) {
    // write may take fewer bytes than asked, so the loop resumes at `written`. An interrupted call
    // is repeated, and a return of 0 is treated as a full disk because errno says nothing then.
    ssize_t n = ::write(file.descriptor.get(), payload.data() + written, payload.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      logLine(kFileTransferReceiverTag, "dropping transfer " + file.name + ": cannot write the spool file: " +
                        std::strerror(n < 0 ? errno : ENOSPC));
      return drop();
    }
    written += static_cast<std::size_t>(n);
  }
  file.received = total;
  // True when this slice reached or crossed a multiple of the step (5242880). A 1000-byte slice
  // ending at 5242900 leaves 20, which is below 1000, and logs; the next one leaves 1020 and does
  // not. An empty slice cannot log.
  if (halcyteDebug() && total % kProgressLogStep < payload.size()) {
    fileTransferReceiverDebug("FILE_DATA: " + std::to_string(total) + "/" + std::to_string(file.announced) + " bytes");
  }
  Event event;
  event.kind = Event::Kind::progress;
  event.name = file.name;
  event.received = total;
  event.total = file.announced;
  events.push_back(std::move(event));
}

void FileTransferReceiver::handleEnd(std::vector<Event>& events) {
  if (!open_) return;
  // Moving out of the optional leaves it engaged, so the reset on the next line is what makes
  // receiving() false. The local now owns the transfer on both paths below.
  OpenFile file = std::move(*open_);
  open_.reset();
  if (file.received != file.announced) {
    // A truncated download must not be stored as complete.
    logLine(kFileTransferReceiverTag, "dropping transfer " + file.name + ": received " + std::to_string(file.received) + " of " +
                      std::to_string(file.announced) + " bytes");
    return;  // the spool file goes with `file`
  }
  fileTransferReceiverDebug("FILE_END: " + file.name + " (" + std::to_string(file.received) + " bytes)");
  // The descriptor is closed before the event is queued, so the consumer gets a file that this
  // class no longer has open for writing.
  file.descriptor.reset();
  Event event;
  event.kind = Event::Kind::fileReceived;
  event.name = file.name;
  event.file = std::move(file.file);
  events.push_back(std::move(event));
}

void FileTransferReceiver::drop() { open_.reset(); }

}  // namespace halcyte
