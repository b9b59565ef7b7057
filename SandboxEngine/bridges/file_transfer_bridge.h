#pragma once

// The host end of the guest's file-transfer agent (virtio-socket port 5100).
// The agent connects; over that one connection both sides exchange files as
// binary frames (file_transfer_frame.h). Files the guest sends are spooled
// to private files in the spool directory and handed to the owner by name
// and path; the host sends files with sendFile() and asks for the guest's
// list with requestFileList().
//
// Lives on the main sequence: construct it, call it and destroy it there;
// every callback runs there. Receiving, spooling and sending run on the
// bridge's queue, so no file is read or written on the main thread and a
// guest that stops reading stalls only its own transfer. Verbose lines
// ("[FileTransfer] ...") are printed only under HALCYTE_DEBUG.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Platform/core/main_executor.h"
#include "Platform/core/worker_pool.h"
#include "Platform/vm/socket_device.h"
#include "SandboxEngine/bridges/listening_bridge.h"

namespace halcyte {

class FileTransferBridge {
 public:
  static constexpr VsockPort kPort = 5100;
  static constexpr std::size_t kReadChunkBytes = 1024 * 1024;
  // Four data frames in flight, and room for a list request beside them.
  static constexpr std::size_t kMaxOutgoingBytes = 8 * 1024 * 1024;
  // A kernel send buffer of a few frames: a stream of sends needs fewer wake-ups.
  static constexpr int kSendBufferBytes = 4 * 1024 * 1024;

  // Listens on `socketDevice` (which must outlive stop()); received files are
  // spooled in `spoolDirectory`, which must exist and should be private; an
  // empty (or relative) one refuses every file.
  FileTransferBridge(SocketDevice& socketDevice, std::filesystem::path spoolDirectory, MainExecutor& mainExecutor,
                     WorkerPool& workers = WorkerPool::shared());
  ~FileTransferBridge();  // stop()
  FileTransferBridge(const FileTransferBridge&) = delete;
  FileTransferBridge& operator=(const FileTransferBridge&) = delete;

  bool isConnected() const { return listener_.isConnected(); }

  // A complete file arrived: its name (a safe last path component) and the
  // spool file holding it (mode 0600). The file is the owner's from then on:
  // move it or delete it. Without a handler the file is deleted.
  std::function<void(const std::string& name, const std::filesystem::path& path)> onFileReceived;
  std::function<void(const std::vector<std::string>& names)> onFileListReceived;
  std::function<void(bool connected)> onConnectionChanged;
  // Bytes received of the announced total, at most 20 times a second per
  // connection; the last progress of a file always comes (before the file,
  // when it arrives whole).
  std::function<void(const std::string& name, std::uint64_t received, std::uint64_t total)> onTransferProgress;

  // Runs on the main sequence once a file sent with sendFile() is done with:
  // true when its FILE_END frame was written, false when the file could not
  // be read or the connection went first. Not run once the bridge is gone.
  using SendDone = std::function<void(bool sent)>;

  // Sends a host file to the guest: FILE_META, 1 MiB FILE_DATA frames read
  // from the file as the guest takes them, FILE_END. Returns at once; files
  // are sent one after the other. Failures are logged and reported to `done`.
  void sendFile(const std::filesystem::path& path, SendDone done = {});
  void requestFileList();

  // Removes the listener and closes the connection; a transfer in progress
  // is dropped. Idempotent.
  void stop();

 private:
  struct Sender;

  void handleConnected(int descriptor);
  void handleEnded(GuestConnection::Ending ending);

  std::filesystem::path spoolDirectory_;
  bool stopped_ = false;
  std::shared_ptr<Sender> sender_;  // the current connection's; used on the queue
  ListeningBridge listener_;        // last
};

}  // namespace halcyte
