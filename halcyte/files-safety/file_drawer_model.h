#pragma once

// The state behind a browser window's download drawer. Files the guest sends
// arrive through the window's FileTransferBridge, spooled to private files;
// the model moves each into a folder of its own (never reading it into
// memory), lists it with its transfer progress, has it scanned when the
// profile has a VirusTotal key, blocks and deletes it when the scan says so
// and the profile asks for it, and copies it to the download folder on
// request.
//
// - The folder is a fresh mkdtemp folder (0700) under the drawer root in the
//   runtime directory; files in it stay 0600. Detaching deletes it.
// - A scan without a verdict (too large, rate limited, unknown, failed) is an
//   error status, which blocks the file when the profile blocks unscannable
//   files; pending, clean and skipped never block.
// - Moves across file systems and saves run off the main sequence; an entry
//   changes only once they succeed, so a failed save leaves it as it was and
//   a partial copy never carries the file's name.
//
// Construct, call and destroy on the main sequence; observers run there.
// "[FileDrawer]" lines are written only while HALCYTE_DEBUG is set.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "BrowserBridges/files/file_scanner.h"
#include "Platform/core/main_executor.h"
#include "SandboxEngine/bridges/file_transfer_bridge.h"
#include "halcyte/files-safety/transferred_file.h"

namespace halcyte {

class FileDrawerModel {
 public:
  struct Settings {
    std::optional<std::string> virusTotalAPIKey;  // none or empty: no scans
    bool blockThreats = false;
    bool blockUnscannable = false;
  };

  struct Environment {
    // Holds the drawers' folders (made private when missing): the runtime
    // directory's "drawers" folder.
    std::filesystem::path drawerRoot;
    // Where saved files go: the user's download folder.
    std::filesystem::path downloadsDirectory;
    // Makes the scanner for a key; by default a VirusTotalClient.
    std::function<std::unique_ptr<FileScanner>(const std::string& apiKey)> makeScanner;
  };

  // The runtime directory's drawer root, the XDG download folder (the
  // temporary directory without one) and the VirusTotal client.
  static Environment standardEnvironment(MainExecutor& mainExecutor);

  FileDrawerModel(Settings settings, MainExecutor& mainExecutor, Environment environment);
  ~FileDrawerModel();  // detach()
  FileDrawerModel(const FileDrawerModel&) = delete;
  FileDrawerModel& operator=(const FileDrawerModel&) = delete;

  // Newest first.
  const std::vector<std::shared_ptr<TransferredFile>>& files() const { return files_; }
  bool isConnected() const { return isConnected_; }
  const FileTransferBridge* bridge() const { return bridge_; }
  // Empty when the folder could not be made: then no file can be kept.
  const std::filesystem::path& sessionDir() const { return sessionDir_; }
  const std::filesystem::path& userDownloadsDir() const { return environment_.downloadsDirectory; }
  bool hasScanner() const { return scanner_ != nullptr; }
  bool blockThreats() const { return settings_.blockThreats; }
  bool blockUnscannable() const { return settings_.blockUnscannable; }

  // Called when an entry is added or a file has arrived: the window opens
  // its drawer when it is hidden.
  std::function<void()> onFileFromGuest;

  // Any change of the list, the connection or an entry. Returns an id for
  // removeObserver.
  using ObserverId = std::uint64_t;
  ObserverId addObserver(std::function<void()> observer);
  void removeObserver(ObserverId id);

  // Installs the model's handlers on `bridge` (replacing others), which must
  // outlive detach().
  void attach(FileTransferBridge& bridge);
  // Removes the handlers and deletes the drawer folder. Entries stay; scans
  // that run go on and still update them. Idempotent.
  void detach();

  // Copies a stored, finished, unblocked file to the download folder under
  // a free name; on success the entry points at the copy and is saved. Does
  // nothing for an entry that cannot be saved or is being saved.
  void saveFile(const std::shared_ptr<TransferredFile>& file);

  // The bridge's events, public for the window's own tests.
  void handleTransferProgress(const std::string& name, std::uint64_t received, std::uint64_t total);
  void handleReceivedFile(const std::string& name, const std::filesystem::path& spooled);
  void handleConnectionChanged(bool connected);
  void handleFileList(const std::vector<std::string>& names);

 private:
  std::shared_ptr<TransferredFile> placeholder(const std::string& name) const;
  void stored(const std::string& name, const std::filesystem::path& destination, std::int64_t size);
  void scan(const std::shared_ptr<TransferredFile>& file, const std::filesystem::path& destination);
  void applyScan(const std::shared_ptr<TransferredFile>& file, const std::filesystem::path& destination,
                 const FileScanner::ScanOutcome& outcome);
  void block(const std::shared_ptr<TransferredFile>& file, const std::filesystem::path& destination);
  void changed();

  Settings settings_;
  MainExecutor& mainExecutor_;
  Environment environment_;
  std::filesystem::path sessionDir_;
  std::unique_ptr<FileScanner> scanner_;
  std::vector<std::shared_ptr<TransferredFile>> files_;
  bool isConnected_ = false;
  FileTransferBridge* bridge_ = nullptr;
  std::map<ObserverId, std::function<void()>> observers_;
  ObserverId nextObserver_ = 1;
  // Work off the main sequence holds this weakly.
  std::shared_ptr<FileDrawerModel*> self_ = std::make_shared<FileDrawerModel*>(this);
};

}  // namespace halcyte
