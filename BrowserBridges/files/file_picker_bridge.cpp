/*
 * Serves the guest's file picks over a vsock connection and tells the guest of files dragged and
 * dropped on it. Messages are JSON objects, one to a line. An incoming pick opens the panel, then
 * hands the chosen file to onSendFile when that is set, and only then is answered with a
 * pick_result; picks that arrive meanwhile wait in a bounded queue. Panel and transfer callbacks
 * may outlive the bridge, so they hold a weak pointer to it and check stopped_ before acting.
 */
#include "BrowserBridges/files/file_picker_bridge.h"

#include <sys/stat.h>

#include <algorithm>

#include "BrowserBridges/tabs-input/guest_json_line.h"
#include "Platform/core/log.h"
#include "SandboxEngine/bridges/line_reader.h"

namespace halcyte {
namespace {

constexpr const char* kFilePickerBridgeTag = "FilePicker";

void log(const std::string& message) { logLine(kFilePickerBridgeTag, message); }

// A missing key and a value of another type both give an empty string, so a pick without an
// "accept" or "requestId" is still handled rather than dropped.
std::string filePickerBridgeStringMember(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// The file's size from its attributes; 0 when they cannot be read.
std::int64_t fileSize(const std::filesystem::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return 0;
  return static_cast<std::int64_t>(info.st_size);
}

// Strips blanks and tabs only, and lowers ASCII letters without regard to the locale: " .PDF "
// becomes ".pdf". A piece of nothing but blanks becomes empty, which the caller skips.
std::string trimAndLower(std::string_view piece) {
  auto first = piece.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  auto last = piece.find_last_not_of(" \t");
  std::string out(piece.substr(first, last - first + 1));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

std::string idForLog(const std::string& requestId) { return requestId.empty() ? "?" : requestId; }

}  // namespace

FilePickerBridge::FilePickerBridge(SocketDevice& socketDevice, OpenPanel& panel, MainExecutor& mainExecutor,
                                   WorkerPool& workers)
    : panel_(panel),
      listener_(socketDevice, mainExecutor, workers,
                ListeningBridge::Options{kPort, kFilePickerBridgeTag, "io.halcyte.file-picker",
                                         GuestConnection::Limits{kReadChunkBytes, kMaxOutgoingBytes}},
                ListeningBridge::Handlers{
                    [this](ListeningBridge::ConnectionPoster poster) {
                      // Made anew for a connection, so half a line left over from an earlier one
                      // cannot join the first line of the next.
                      return std::make_unique<LineReader>(
                          kMaxPendingBytes, std::move(poster),
                          [this](std::vector<std::string> lines) { handleLines(std::move(lines)); });
                    },
                    [this](int descriptor) { handleConnected(descriptor); },
                    [this](GuestConnection::Ending ending) { handleEnded(ending); }}) {
  log("init: setting up vsock listener on port " + std::to_string(kPort));
}

// The delegated constructor binds panel_ to the object while the parameter still owns it.
// Ownership moves to ownPanel_ afterwards; the panel itself stays where it is, so the reference
// remains valid.
FilePickerBridge::FilePickerBridge(SocketDevice& socketDevice, std::unique_ptr<OpenPanel> panel,
                                   MainExecutor& mainExecutor, WorkerPool& workers)
    : FilePickerBridge(socketDevice, *panel, mainExecutor, workers) {
  ownPanel_ = std::move(panel);
}

FilePickerBridge::~FilePickerBridge() { stop(); }

// Runs its body once, so an explicit call followed by the destructor is harmless. Queued picks are
// discarded without an answer, as the listener is already stopped by then.
void FilePickerBridge::stop() {
  if (stopped_) return;
  // Set before the panel is closed: if close() reports back at once, panelClosed sees the flag and
  // neither answers nor starts another pick.
  stopped_ = true;
  log("stop");
  listener_.stop();
  currentGeneration_ = 0;
  requestQueue_.clear();
  if (panelOpen_) panel_.close();
  panelOpen_ = false;
  pickActive_ = false;
}

void FilePickerBridge::handleConnected(int descriptor) {
  log("listener: accepting connection");
  log("guest connected (fd=" + std::to_string(descriptor) + ")");
  // The core has closed the connection this one replaced; whatever that one
  // still reports is ignored.
  if (currentGeneration_ != 0) {
    log("stale dispatch source cancelled (gen " + std::to_string(currentGeneration_) + ", current " +
        std::to_string(listener_.generation()) + ")");
  }
  // Generation 0 stands for no connection; a new connection takes over the listener's current
  // number.
  currentGeneration_ = listener_.generation();
}

// Only the connection is forgotten. An open panel and the queue stay, and the connection is
// checked again when there is something to send.
void FilePickerBridge::handleEnded(GuestConnection::Ending ending) {
  switch (ending) {
    case GuestConnection::Ending::closedByPeer: log("connection closed (read returned 0)"); break;
    case GuestConnection::Ending::readFailed: log("connection closed (read returned -1)"); break;
    case GuestConnection::Ending::inputRefused: log("buffer overflow, disconnecting"); break;
    case GuestConnection::Ending::writeFailed:
    case GuestConnection::Ending::writeBacklog: log("connection closed (the guest stopped reading)"); break;
  }
  log("dispatch source cancelled");
  currentGeneration_ = 0;
}

void FilePickerBridge::handleLines(std::vector<std::string> lines) {
  for (const auto& line : lines) {
    auto message = parseGuestJSONObject(line, kMaxNestingDepth);
    if (!message) continue;
    auto type = message->find("type");
    // The type test must come before get_ref, which throws on a value that is not a string.
    // Messages other than picks are skipped without an answer.
    if (type == message->end() || !type->is_string() || type->get_ref<const std::string&>() != "pick") continue;
    Pick pick{filePickerBridgeStringMember(*message, "requestId"), filePickerBridgeStringMember(*message, "accept")};
    // Tests pickActive_, not panelOpen_: a pick is still active after its panel has closed, while
    // its file is being transferred.
    if (!pickActive_) {
      handlePickRequest(std::move(pick));
    } else if (requestQueue_.size() < kMaxQueuedPicks) {
      log("panel already open, queuing request " + idForLog(pick.requestId));
      requestQueue_.push_back(std::move(pick));
    } else {
      log("panel already open, refusing request " + idForLog(pick.requestId));
      // Answered at once, ahead of the picks already waiting, so the guest is not left expecting a
      // result.
      sendCancelResponse(pick.requestId);
    }
  }
}

void FilePickerBridge::handlePickRequest(Pick pick) {
  log("pick request: accept=" + pick.accept + " requestId=" + pick.requestId);
  // Both flags are set before open(), so a panel that answers from within that call is still
  // accepted by panelClosed.
  pickActive_ = true;
  panelOpen_ = true;
  OpenPanel::Options options;
  options.allowedTypes = parseAcceptAttribute(pick.accept);
  std::weak_ptr<FilePickerBridge*> weak = self_;
  panel_.open(options, [weak, pick](std::optional<std::filesystem::path> chosen) {
    if (auto self = weak.lock()) (*self)->panelClosed(pick, std::move(chosen));
  });
}

void FilePickerBridge::panelClosed(const Pick& pick, std::optional<std::filesystem::path> chosen) {
  // Drops a second report for the same panel, and one that arrives after stop().
  if (stopped_ || !panelOpen_) return;
  panelOpen_ = false;
  if (!chosen) {
    log("user cancelled");
    sendCancelResponse(pick.requestId);
    return pickFinished();
  }
  log("user selected: " + chosen->filename().string());
  if (!isConnected()) {
    log("sendPickResult: no connection!");
    return pickFinished();
  }
  log("sending file via FileTransferBridge: " + chosen->filename().string() + " (" +
      std::to_string(fileSize(*chosen)) + " bytes)");
  if (!onSendFile) {
    sendPickResult(*chosen, pick.requestId);
    return pickFinished();
  }
  // The guest reads the file's contents on the other channel before it sees
  // the message naming them.
  std::weak_ptr<FilePickerBridge*> weak = self_;
  // The file and request id are copied into the callback, because the pick belongs to the panel's
  // callback and may be gone when the transfer ends.
  onSendFile(*chosen, [weak, file = *chosen, requestId = pick.requestId](bool delivered) {
    auto self = weak.lock();
    if (!self || (*self)->stopped_) return;
    if (delivered) {
      (*self)->sendPickResult(file, requestId);
    } else {
      // The page must not be told of a file the guest never received.
      log("file not delivered: " + file.filename().string());
      (*self)->sendCancelResponse(requestId);
    }
    (*self)->pickFinished();
  });
}

// Every path out of an accepted panel answer must end here, or pickActive_ stays set and later
// picks only queue up. Waiting picks are taken oldest first.
void FilePickerBridge::pickFinished() {
  pickActive_ = false;
  if (stopped_ || requestQueue_.empty()) return;
  Pick next = std::move(requestQueue_.front());
  requestQueue_.pop_front();
  log("processing queued request " + idForLog(next.requestId));
  handlePickRequest(std::move(next));
}

void FilePickerBridge::sendPickResult(const std::filesystem::path& file, const std::string& requestId) {
  // Checked again because the guest may have disconnected during the transfer.
  if (!isConnected()) {
    log("sendPickResult: no connection!");
    return;
  }
  std::string filename = file.filename().string();
  nlohmann::json message = {{"type", "pick_result"}, {"requestId", requestId},  {"status", "ok"},
                            {"filename", filename},  {"mimeType", mimeType(file)}, {"size", fileSize(file)}};
  if (sendJSON(message)) log("sent pick_result for " + requestId + ": " + filename);
}

void FilePickerBridge::sendCancelResponse(const std::string& requestId) {
  if (!isConnected()) {
    log("sendCancel: no connection!");
    return;
  }
  if (sendJSON({{"type", "pick_result"}, {"requestId", requestId}, {"status", "cancelled"}})) {
    log("sent cancel for " + requestId);
  }
}

void FilePickerBridge::sendDragEnter(std::int64_t guestX, std::int64_t guestY) {
  if (isConnected()) sendJSON({{"type", "drag_enter"}, {"x", guestX}, {"y", guestY}});
}

void FilePickerBridge::sendDragMove(std::int64_t guestX, std::int64_t guestY) {
  if (isConnected()) sendJSON({{"type", "drag_move"}, {"x", guestX}, {"y", guestY}});
}

void FilePickerBridge::sendDragExit() {
  if (isConnected()) sendJSON({{"type", "drag_exit"}});
}

// Sends a single drop message once all transfers have reported, listing just the files that
// arrived. With three files of which the second fails, the counter goes 3, 2, 1, 0 and the message
// names the first and third. The counter and flags have no lock, so the callbacks must not run at
// the same time.
void FilePickerBridge::sendDrop(const std::vector<std::filesystem::path>& files, std::int64_t guestX,
                                std::int64_t guestY) {
  if (!isConnected()) {
    log("sendDrop: no connection!");
    return;
  }
  // Which files reached the guest, in the order given.
  auto delivered = std::make_shared<std::vector<bool>>(files.size(), true);
  std::weak_ptr<FilePickerBridge*> weak = self_;
  auto send = [weak, files, delivered, guestX, guestY] {
    auto self = weak.lock();
    if (!self || (*self)->stopped_) return;
    if (!(*self)->isConnected()) {
      log("sendDrop: no connection!");
      return;
    }
    nlohmann::json entries = nlohmann::json::array();
    for (std::size_t i = 0; i < files.size(); ++i) {
      if ((*delivered)[i]) {
        entries.push_back({{"filename", files[i].filename().string()}, {"size", fileSize(files[i])}});
      } else {
        log("file not delivered: " + files[i].filename().string());
      }
    }
    // A drop that had no files to begin with is still reported, with an empty list; one whose
    // files all failed is not.
    if (!files.empty() && entries.empty()) return log("sendDrop: no file reached the guest");
    // Counted before the entries are moved into the message.
    std::size_t count = entries.size();
    nlohmann::json message{{"type", "drop"}, {"files", std::move(entries)}, {"x", guestX}, {"y", guestY}};
    if ((*self)->sendJSON(message)) {
      log("sent drop: " + std::to_string(count) + " file(s) at (" + std::to_string(guestX) + ", " +
          std::to_string(guestY) + ")");
    }
  };
  // An empty list must leave here: with no transfers, no callback would ever bring the counter to
  // zero.
  if (!onSendFile || files.empty()) return send();
  // Starts at the full count before the first transfer, so callbacks that run at once cannot reach
  // zero early.
  auto remaining = std::make_shared<std::size_t>(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    onSendFile(files[i], [remaining, delivered, i, send](bool arrived) {
      (*delivered)[i] = arrived;
      if (--*remaining == 0) send();
    });
  }
}

bool FilePickerBridge::sendJSON(const nlohmann::json& message) {
  std::string line;
  try {
    // dump() throws when a string is not valid UTF-8, which a file name on disk may be. Without
    // indentation it writes no raw line breaks, so the newline added below is the only one in the
    // message.
    line = message.dump();
  } catch (const nlohmann::json::exception&) {
    log("sendJSON: serialization failed");
    return false;
  }
  line.push_back('\n');
  // Taken before the line is moved away, for the log of an incomplete write.
  std::size_t total = line.size();
  return listener_.send(std::move(line), [total](GuestConnection::WriteOutcome outcome) {
    if (!outcome.complete) {
      log("sendJSON write error at " + std::to_string(outcome.sent) + "/" + std::to_string(total));
    }
  });
}

std::vector<ContentType> FilePickerBridge::parseAcceptAttribute(std::string_view accept) {
  std::vector<ContentType> types;
  std::size_t start = 0;
  // Using <= lets the last piece through and still ends: for ".a,.b" (5 characters) start goes 0,
  // 3, 6. An empty attribute gives one empty piece, which is skipped.
  while (start <= accept.size()) {
    std::size_t comma = accept.find(',', start);
    if (comma == std::string_view::npos) comma = accept.size();
    std::string piece = trimAndLower(accept.substr(start, comma - start));
    start = comma + 1;
    if (piece.empty()) continue;
    std::optional<ContentType> type;
    if (piece.front() == '.') {
      type = ContentType::forExtension(std::string_view(piece).substr(1));
    } else if (piece.size() >= 2 && piece.compare(piece.size() - 2, 2, "/*") == 0) {
      type = ContentType::generic(std::string_view(piece).substr(0, piece.size() - 2));
    } else {
      type = ContentType::forMIMEType(piece);
    }
    if (type) types.push_back(std::move(*type));
  }
  return types;
}

std::string FilePickerBridge::mimeType(const std::filesystem::path& file) {
  return ContentType::preferredMIMEType(file);
}

}  // namespace halcyte
