#pragma once

// The host end of the guest agent that stands in for the browser's file
// chooser and receives the host's drag-and-drop (virtio-socket port 5600;
// the guest connects). A "pick" request opens the host's open panel; the
// chosen file goes to the guest over the file-transfer channel and is then
// named in a "pick_result". Drags of host files over the VM display are
// announced as "drag_enter", "drag_move", "drag_exit" and "drop".
//
// Protocol: UTF-8 JSON objects, one per line, both ways. Lines that are not
// a "pick" object are dropped silently; more than 1 MiB without a line feed
// disconnects the guest. Writes never block: a guest that stops reading is
// disconnected by the connection's outgoing cap.
//
// One panel at a time: while a pick is being served (its panel open, or its
// file still being sent) one more pick may wait; any further one is
// answered "cancelled" at once. A reply goes to the connection that is
// current when it is written.
//
// Construct, call and destroy on the main sequence; "[FilePicker]" lines
// are always written.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "BrowserBridges/files/content_type.h"
#include "BrowserBridges/files/open_panel.h"
#include "Platform/core/main_executor.h"
#include "Platform/core/worker_pool.h"
#include "Platform/vm/socket_device.h"
#include "SandboxEngine/bridges/listening_bridge.h"

namespace halcyte {

class FilePickerBridge {
 public:
  static constexpr VsockPort kPort = 5600;
  static constexpr std::size_t kReadChunkBytes = 64 * 1024;
  // Incomplete input held per connection; a pick request is a short line.
  static constexpr std::size_t kMaxPendingBytes = 1024 * 1024;
  // Replies echo the guest's request ids, each up to a line of input.
  static constexpr std::size_t kMaxOutgoingBytes = 4 * 1024 * 1024;
  // Picks that may wait behind the one being served: a page cannot stack
  // up panels the user has to dismiss one by one.
  static constexpr std::size_t kMaxQueuedPicks = 1;
  // Requests are flat objects.
  static constexpr int kMaxNestingDepth = 16;

  // Sends a host file into the guest (the file-transfer bridge's sendFile)
  // and runs `sent` on the main sequence once the file has been written
  // (true) or has failed (false); the message naming the file waits for it,
  // and a file that never arrived is not named: a pick is answered
  // "cancelled", a drop leaves it out.
  using SendFile = std::function<void(const std::filesystem::path& file, std::function<void(bool delivered)> sent)>;

  // Listens on port 5600 of `socketDevice`, which must outlive stop();
  // `panel` must outlive the bridge.
  FilePickerBridge(SocketDevice& socketDevice, OpenPanel& panel, MainExecutor& mainExecutor,
                   WorkerPool& workers = WorkerPool::shared());
  // The same with a panel of the bridge's own, which goes with it.
  FilePickerBridge(SocketDevice& socketDevice, std::unique_ptr<OpenPanel> panel, MainExecutor& mainExecutor,
                   WorkerPool& workers = WorkerPool::shared());
  ~FilePickerBridge();  // stop()
  FilePickerBridge(const FilePickerBridge&) = delete;
  FilePickerBridge& operator=(const FilePickerBridge&) = delete;

  bool isConnected() const { return listener_.isConnected(); }

  // Set by the creator; without it the message is sent at once.
  SendFile onSendFile;

  // Guest display coordinates, origin at the top left. Without a connection
  // they do nothing.
  void sendDragEnter(std::int64_t guestX, std::int64_t guestY);
  void sendDragMove(std::int64_t guestX, std::int64_t guestY);
  void sendDragExit();
  // Sends every file through onSendFile, then the "drop" message naming
  // those that arrived, in the given order (none: no message).
  void sendDrop(const std::vector<std::filesystem::path>& files, std::int64_t guestX, std::int64_t guestY);

  // Removes the listener, closes the connection, forgets the waiting pick
  // and closes an open panel; none of them is answered. Idempotent.
  void stop();

  // The page's accept attribute as the types a panel allows, in order;
  // empty: every file.
  static std::vector<ContentType> parseAcceptAttribute(std::string_view accept);
  static std::string mimeType(const std::filesystem::path& file);

 private:
  struct Pick {
    std::string requestId;
    std::string accept;
  };

  void handleConnected(int descriptor);
  void handleEnded(GuestConnection::Ending ending);
  void handleLines(std::vector<std::string> lines);
  void handlePickRequest(Pick pick);
  void panelClosed(const Pick& pick, std::optional<std::filesystem::path> chosen);
  void pickFinished();
  void sendPickResult(const std::filesystem::path& file, const std::string& requestId);
  void sendCancelResponse(const std::string& requestId);
  bool sendJSON(const nlohmann::json& message);

  std::unique_ptr<OpenPanel> ownPanel_;  // none: the panel belongs to the creator
  OpenPanel& panel_;
  bool panelOpen_ = false;    // a panel is on screen
  bool pickActive_ = false;   // a pick is being served: its panel, or its file being sent
  std::deque<Pick> requestQueue_;
  std::uint64_t currentGeneration_ = 0;  // of the connection last reported connected; 0: none
  bool stopped_ = false;
  // Callbacks hold this weakly: they do nothing once the bridge is gone.
  std::shared_ptr<FilePickerBridge*> self_ = std::make_shared<FilePickerBridge*>(this);
  ListeningBridge listener_;  // last: stopped before the members above go
};

}  // namespace halcyte
