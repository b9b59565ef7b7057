#pragma once

// The receiving side of the file-transfer channel: takes the guest's frames
// in order and spools each incoming file to a private file (mode 0600) in
// the spool directory, never holding the file in memory. Returns what the
// owner must hear as events: progress, a complete file (its name and the
// spool file's path), the guest's file list.
//
// A file is delivered only when its FILE_END comes after exactly the
// announced number of bytes; a short or long file, an unsafe name, a file
// over the size limit or a spool write failure drops it, and its spool file
// is deleted. Not thread-safe: one connection's strand owns it.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/core/unique_fd.h"
#include "SandboxEngine/bridges/file_transfer_frame.h"

namespace halcyte {

// A spooled file that is deleted when the last holder lets go, unless it was
// handed over with release().
class SpooledFile {
 public:
  explicit SpooledFile(std::filesystem::path path) : path_(std::move(path)) {}
  ~SpooledFile();
  SpooledFile(const SpooledFile&) = delete;
  SpooledFile& operator=(const SpooledFile&) = delete;

  const std::filesystem::path& path() const { return path_; }
  void release() { released_ = true; }

 private:
  std::filesystem::path path_;
  bool released_ = false;
};

class FileTransferReceiver {
 public:
  struct Event {
    enum class Kind { progress, fileReceived, fileList } kind = Kind::progress;
    std::string name;                   // progress, fileReceived
    std::uint64_t received = 0;         // progress
    std::uint64_t total = 0;            // progress: the announced size
    std::shared_ptr<SpooledFile> file;  // fileReceived
    std::vector<std::string> names;     // fileList
  };

  explicit FileTransferReceiver(std::filesystem::path spoolDirectory);
  ~FileTransferReceiver();  // an unfinished file is deleted
  FileTransferReceiver(const FileTransferReceiver&) = delete;
  FileTransferReceiver& operator=(const FileTransferReceiver&) = delete;

  // Frames and data slices in the order the reader cut them.
  void handle(const FileTransferFrame& frame, std::vector<Event>& events);

  bool receiving() const { return open_.has_value(); }

 private:
  struct OpenFile {
    std::string name;
    std::uint64_t announced = 0;
    std::uint64_t received = 0;
    UniqueFd descriptor;
    std::shared_ptr<SpooledFile> file;
  };

  void handleMeta(std::string_view payload);
  // A slice of a data frame, `dataToFollow` bytes of the frame still to come.
  void handleData(std::string_view payload, std::uint64_t dataToFollow, std::vector<Event>& events);
  void handleEnd(std::vector<Event>& events);
  void drop();

  std::filesystem::path spoolDirectory_;
  std::optional<OpenFile> open_;
};

}  // namespace halcyte
