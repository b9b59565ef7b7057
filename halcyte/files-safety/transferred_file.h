#pragma once

// One file in a window's download drawer, as the drawer's model keeps it and
// its view shows it. Only FileDrawerModel changes an entry, on the main
// sequence; everyone else reads.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "Platform/core/uuid.h"

namespace halcyte {

enum class TransferDirection { hostToGuest, guestToHost };

class TransferredFile {
 public:
  // The drawer's scan state of the file (the scanner has a verdict type of
  // its own).
  struct ScanStatus {
    enum class Kind { threat, error, pending, scanning, clean, skipped };
    Kind kind = Kind::pending;
    // threat: "<positives>/<total> engines"; error: "Too large to scan",
    // "Rate limited", "Unknown file" or "Scan failed".
    std::string text;

    static ScanStatus threat(std::string text) { return {Kind::threat, std::move(text)}; }
    static ScanStatus error(std::string text) { return {Kind::error, std::move(text)}; }
    static ScanStatus of(Kind kind) { return {kind, {}}; }
    bool operator==(const ScanStatus&) const = default;
  };

  TransferredFile(std::string filename, std::int64_t size, TransferDirection direction,
                  std::chrono::system_clock::time_point date)
      : filename_(std::move(filename)), size_(size), direction_(direction), date_(date) {}

  const UUID& id() const { return id_; }
  const std::string& filename() const { return filename_; }
  std::int64_t size() const { return size_; }
  TransferDirection direction() const { return direction_; }
  std::chrono::system_clock::time_point date() const { return date_; }

  const ScanStatus& scanStatus() const { return scanStatus_; }
  // Absent while the file arrives; then the drawer copy; after a save, the
  // copy in the download folder.
  const std::optional<std::filesystem::path>& localURL() const { return localURL_; }
  // Present while the file arrives: received over announced bytes.
  std::optional<double> progress() const { return progress_; }
  bool isSaved() const { return isSaved_; }
  bool isBlocked() const { return isBlocked_; }

  // The view offers saving and dragging out on these rules.
  bool canSave() const {
    return direction_ == TransferDirection::guestToHost && localURL_ && !progress_ && !isScanUnfinished() && !isBlocked_;
  }
  bool canDragOut() const { return localURL_ && !isScanUnfinished() && !isBlocked_; }

 private:
  friend class FileDrawerModel;

  bool isScanUnfinished() const {
    return scanStatus_.kind == ScanStatus::Kind::pending || scanStatus_.kind == ScanStatus::Kind::scanning;
  }

  UUID id_ = UUID::random();
  std::string filename_;
  std::int64_t size_;
  TransferDirection direction_;
  std::chrono::system_clock::time_point date_;
  ScanStatus scanStatus_;
  std::optional<std::filesystem::path> localURL_;
  std::optional<double> progress_;
  bool isSaved_ = false;
  bool isBlocked_ = false;
  bool saving_ = false;   // a copy to the download folder is running
  bool storing_ = false;  // arrived, being moved into the drawer folder
};

}  // namespace halcyte
