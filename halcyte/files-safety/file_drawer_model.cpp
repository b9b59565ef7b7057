/*
 * Turns a bridge's file events into list entries and takes each file through storing, scanning,
 * blocking and saving. Progress creates an entry; once the file is complete a worker moves it, and
 * a task posted to the main executor records the result and starts a scan if there is a scanner.
 * Moves and copies run on workers, while entries change on the main sequence. Callbacks reach the
 * model through a weak handle that expires with it, so late ones cannot touch a destroyed model.
 */
#include "halcyte/files-safety/file_drawer_model.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "BrowserBridges/files/blocking_transfers.h"
#include "Platform/core/log.h"
#include "halcyte/files-safety/drawer_files.h"

namespace halcyte {
namespace {

constexpr const char* kFileDrawerModelTag = "FileDrawer";
// Saved copies are the user's ordinary files.
constexpr mode_t kSavedFileMode = 0644;

using Status = TransferredFile::ScanStatus;
using Verdict = VirusTotalResult::ScanStatus;

void fileDrawerModelDebug(const std::string& message) {
  if (halcyteDebug()) logLine(kFileDrawerModelTag, message);
}

// An unknown total of 0 gives 0.0 rather than a division by zero; 1 of 4 bytes gives 0.25.
double fraction(std::uint64_t received, std::uint64_t total) {
  return total < 1 ? 0.0 : static_cast<double>(received) / static_cast<double>(total);
}

// The drawer's status for a scan's outcome.
Status drawerStatus(const FileScanner::ScanOutcome& outcome) {
  if (outcome) {
    const Verdict& verdict = outcome->status;
    switch (verdict.kind) {
      case Verdict::Kind::clean: return Status::of(Status::Kind::clean);
      case Verdict::Kind::threat:
        // 3 positives out of 70 become "3/70 engines".
        return Status::threat(std::to_string(verdict.positives) + "/" + std::to_string(verdict.total) + " engines");
      case Verdict::Kind::pending:
      // A scan still running at the service is shown as pending, which is neither a threat nor an
      // error, so applyScan() does not block on it.
      case Verdict::Kind::scanning: return Status::of(Status::Kind::pending);
    }
  }
  switch (outcome.error().kind) {
    case VirusTotalError::Kind::fileTooLarge: return Status::error("Too large to scan");
    case VirusTotalError::Kind::rateLimited: return Status::error("Rate limited");
    case VirusTotalError::Kind::notFound: return Status::error("Unknown file");
    default: return Status::error("Scan failed");
  }
}

}  // namespace

FileDrawerModel::FileDrawerModel(Settings settings, MainExecutor& mainExecutor, Environment environment)
    : settings_(std::move(settings)), mainExecutor_(mainExecutor), environment_(std::move(environment)) {
  // When no folder can be made, sessionDir_ stays empty and the model still works, but
  // handleReceivedFile() then drops each file it is given.
  if (!environment_.drawerRoot.empty()) {
    auto folder = drawer_files::makeDrawerFolder(environment_.drawerRoot);
    if (folder) sessionDir_ = *folder;
    else fileDrawerModelDebug("cannot make the drawer folder: " + folder.error().description());
  }
  if (settings_.virusTotalAPIKey && !settings_.virusTotalAPIKey->empty() && environment_.makeScanner) {
    scanner_ = environment_.makeScanner(*settings_.virusTotalAPIKey);
  }
}

// If a bridge is still attached, detach() notifies observers from here, so what they capture must
// still be alive.
FileDrawerModel::~FileDrawerModel() { detach(); }

FileDrawerModel::ObserverId FileDrawerModel::addObserver(std::function<void()> observer) {
  observers_.emplace(nextObserver_, std::move(observer));
  // The id returned is the one just used; ids only count up, so a removed observer's id is not
  // handed out again.
  return nextObserver_++;
}

void FileDrawerModel::removeObserver(ObserverId id) { observers_.erase(id); }

void FileDrawerModel::changed() {
  // Iterating over a copy keeps the loop valid when an observer adds or removes one. An observer
  // removed during a round may still be called in that round.
  auto observers = observers_;  // an observer may remove itself
  for (auto& [id, observer] : observers) observer();
}

void FileDrawerModel::attach(FileTransferBridge& bridge) {
  bridge_ = &bridge;
  handleConnectionChanged(bridge.isConnected());
  // The model has no shared owner, so handlers watch self_, a shared pointer to its address that
  // dies with the model.
  std::weak_ptr<FileDrawerModel*> weak = self_;
  bridge.onFileReceived = [weak](const std::string& name, const std::filesystem::path& path) {
    // The handler owns the spooled file. With the model gone nobody else would delete it, so it is
    // unlinked here.
    if (auto self = weak.lock()) (*self)->handleReceivedFile(name, path);
    else ::unlink(path.c_str());
  };
  bridge.onTransferProgress = [weak](const std::string& name, std::uint64_t received, std::uint64_t total) {
    if (auto self = weak.lock()) (*self)->handleTransferProgress(name, received, total);
  };
  bridge.onFileListReceived = [weak](const std::vector<std::string>& names) {
    if (auto self = weak.lock()) (*self)->handleFileList(names);
  };
  bridge.onConnectionChanged = [weak](bool connected) {
    if (auto self = weak.lock()) (*self)->handleConnectionChanged(connected);
  };
  changed();
}

void FileDrawerModel::detach() {
  if (bridge_) {
    // The handlers go first, so the bridge delivers no new file for the folder deleted below.
    bridge_->onFileReceived = nullptr;
    bridge_->onFileListReceived = nullptr;
    bridge_->onConnectionChanged = nullptr;
    bridge_->onTransferProgress = nullptr;
    bridge_ = nullptr;
    isConnected_ = false;
    changed();
  }
  if (!sessionDir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(sessionDir_, ec);
  }
}

std::shared_ptr<TransferredFile> FileDrawerModel::placeholder(const std::string& name) const {
  for (const auto& file : files_) {
    // An entry counts as a placeholder while it has progress and its file is not yet being moved.
    // Finished entries have no progress, so a second "a.txt" does not overwrite the first one's
    // entry.
    if (file->filename_ == name && file->progress_ && !file->storing_) return file;
  }
  return nullptr;
}

void FileDrawerModel::handleTransferProgress(const std::string& name, std::uint64_t received, std::uint64_t total) {
  double value = fraction(received, total);
  if (auto file = placeholder(name)) {
    // Repeated reports with the same fraction do not notify observers.
    if (file->progress_ != value) {
      file->progress_ = value;
      changed();
    }
    return;
  }
  auto file = std::make_shared<TransferredFile>(name, static_cast<std::int64_t>(total), TransferDirection::guestToHost,
                                                std::chrono::system_clock::now());
  file->progress_ = value;
  files_.insert(files_.begin(), file);
  changed();
  if (onFileFromGuest) onFileFromGuest();
}

void FileDrawerModel::handleReceivedFile(const std::string& name, const std::filesystem::path& spooled) {
  auto file = placeholder(name);
  // From here on, further progress under this name belongs to a new transfer and no longer matches
  // this entry.
  if (file) file->storing_ = true;
  // The worker gets copies of the folder and the names, so it never reads the model's members. The
  // executor is captured by reference and must outlive the transfer.
  auto folder = sessionDir_;
  std::weak_ptr<FileDrawerModel*> weak = self_;
  runBlockingTransfer([weak, &main = mainExecutor_, name, spooled, folder, file] {
    struct stat info {};
    // The size is read before the move, while the spooled path still exists; if stat fails it is
    // 0.
    std::int64_t size = ::stat(spooled.c_str(), &info) == 0 ? info.st_size : 0;
    auto moved = folder.empty() ? Result<std::filesystem::path, SystemError>(fail(SystemError{"no drawer folder", ENOENT}))
                                : drawer_files::moveInto(spooled, name, folder);
    if (!moved) ::unlink(spooled.c_str());  // the guest's bytes are dropped, as on a failed write
    main.post([weak, name, file, size, moved = std::move(moved)] {
      auto self = weak.lock();
      if (!self) {
        // The move succeeded but the model is gone, so the file is deleted here instead of being
        // left without an entry.
        if (moved) ::unlink(moved->c_str());
        return;
      }
      if (file) file->storing_ = false;
      if (!moved) return fileDrawerModelDebug("failed to save " + name + ": " + moved.error().description());
      (*self)->stored(name, *moved, size);
    });
  });
}

void FileDrawerModel::stored(const std::string& name, const std::filesystem::path& destination, std::int64_t size) {
  Status first = Status::of(scanner_ ? Status::Kind::pending : Status::Kind::skipped);
  auto file = placeholder(name);
  if (file) {
    // Clearing the progress ends the placeholder state. The entry keeps the name the guest sent,
    // even when the stored file was numbered: "a.txt" may point at "a (1).txt".
    file->progress_.reset();
    file->scanStatus_ = first;
    file->localURL_ = destination;
  } else {
    // Without a placeholder the entry takes the name it was stored under, such as "a (2).txt".
    file = std::make_shared<TransferredFile>(destination.filename().string(), size, TransferDirection::guestToHost,
                                             std::chrono::system_clock::now());
    file->scanStatus_ = first;
    file->localURL_ = destination;
    files_.insert(files_.begin(), file);
  }
  changed();
  if (onFileFromGuest) onFileFromGuest();
  if (scanner_) scan(file, destination);
}

void FileDrawerModel::scan(const std::shared_ptr<TransferredFile>& file, const std::filesystem::path& destination) {
  file->scanStatus_ = Status::of(Status::Kind::scanning);
  changed();
  std::weak_ptr<FileDrawerModel*> weak = self_;
  // The stored path is captured because a later save points localURL_ at the copy in the download
  // folder.
  scanner_->scanFile(destination, [weak, file, destination](FileScanner::ScanOutcome outcome) {
    if (auto self = weak.lock()) (*self)->applyScan(file, destination, outcome);
  });
}

void FileDrawerModel::applyScan(const std::shared_ptr<TransferredFile>& file, const std::filesystem::path& destination,
                                const FileScanner::ScanOutcome& outcome) {
  Status status = drawerStatus(outcome);
  // Threats and failed scans are governed by separate settings: "3/70 engines" blocks only with
  // blockThreats, "Rate limited" only with blockUnscannable.
  bool blocks = (status.kind == Status::Kind::threat && settings_.blockThreats) ||
                (status.kind == Status::Kind::error && settings_.blockUnscannable);
  if (file->scanStatus_ != status) {
    file->scanStatus_ = status;
    changed();
  }
  if (blocks) block(file, destination);
}

// Deletes the drawer copy but keeps the entry and its localURL_, which then names a file that no
// longer exists.
void FileDrawerModel::block(const std::shared_ptr<TransferredFile>& file, const std::filesystem::path& destination) {
  ::unlink(destination.c_str());
  if (!file->isBlocked_) {
    file->isBlocked_ = true;
    changed();
  }
}

void FileDrawerModel::saveFile(const std::shared_ptr<TransferredFile>& file) {
  if (!file || !file->localURL_ || file->isSaved_ || file->isBlocked_ || file->saving_ || !file->canSave()) return;
  // Set before the worker starts, so a second call made before the first finishes returns at the
  // check above.
  file->saving_ = true;
  std::weak_ptr<FileDrawerModel*> weak = self_;
  runBlockingTransfer([weak, &main = mainExecutor_, file, from = *file->localURL_, name = file->filename_,
                       downloads = environment_.downloadsDirectory] {
    // The drawer file stays in place, since this is a copy; detach() removes it with the folder.
    auto copied = drawer_files::copyInto(from, name, downloads, kSavedFileMode);
    main.post([weak, file, name, copied = std::move(copied)] {
      // Cleared before the model is looked up, because the entry is shared and can outlive the
      // model. After a failure this allows another try.
      file->saving_ = false;
      auto self = weak.lock();
      if (!self) return;
      if (!copied) return fileDrawerModelDebug("failed to save " + name + ": " + copied.error().description());
      file->localURL_ = *copied;
      file->isSaved_ = true;
      (*self)->changed();
    });
  });
}

void FileDrawerModel::handleConnectionChanged(bool connected) {
  if (isConnected_ == connected) return;
  isConnected_ = connected;
  changed();
}

void FileDrawerModel::handleFileList(const std::vector<std::string>& names) {
  if (!halcyteDebug()) return;
  std::string list;
  for (const auto& name : names) list += (list.empty() ? "" : ", ") + name;
  fileDrawerModelDebug("file list from guest: [" + list + "]");
}

}  // namespace halcyte
