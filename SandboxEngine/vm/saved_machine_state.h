#pragma once

// A standalone Linux VM's saved state on disk: the machine state
// ("linux-vm.state", which holds guest memory, so 0600) together with the
// disk as it was at that instant, and a record ("linux-vm.state.json") that
// ties the two together.
//
// Guest memory refers to what is on the disk (page cache, file system
// journals), so a state restored over any other disk corrupts it: a restore
// runs on a clone of the frozen disk, and refuses when the record or the disk
// is missing or either file changed since the save. A new pair replaces the
// old one only once it is complete; the old frozen disk goes then.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "Platform/core/unique_fd.h"
#include "Platform/vm/virtual_machine_configuration.h"

namespace halcyte {

class SavedMachineState {
 public:
  static constexpr const char* kStateFileName = "linux-vm.state";
  static constexpr const char* kRecordFileName = "linux-vm.state.json";

  struct FileStamp {
    std::uint64_t size = 0;
    std::int64_t changedNanoseconds = 0;  // st_ctim
    bool operator==(const FileStamp&) const = default;
  };
  struct Record {
    std::string diskName;  // a file in the storage directory
    VirtualMachineConfiguration::DiskFormat diskFormat = VirtualMachineConfiguration::DiskFormat::raw;
    FileStamp disk, state;
  };

  explicit SavedMachineState(std::filesystem::path storageDir) : storageDir_(std::move(storageDir)) {}

  std::filesystem::path statePath() const { return storageDir_ / kStateFileName; }
  std::filesystem::path recordPath() const { return storageDir_ / kRecordFileName; }
  bool exists() const;

  // The save under way: a new state file and, once the machine wrote it, the
  // frozen disk. Nothing of it is visible until commit().
  class Pending {
   public:
    // The descriptor the machine writes its state into.
    int stateDescriptor() const { return state_.get(); }
    // Freezes `clone` (the running machine's disk, paused and flushed): a
    // reflink where the file system has them, else a copy of the blocks the
    // file holds (for a qcow2 overlay, only what the guest wrote). Throws
    // SandboxError::cloneFailed.
    void freezeDisk(const std::filesystem::path& clone, VirtualMachineConfiguration::DiskFormat format);
    // Makes the new pair the saved state and removes the previous frozen disk.
    void commit();
    ~Pending();  // removes whatever was not committed
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;

   private:
    friend class SavedMachineState;
    explicit Pending(const SavedMachineState& owner);
    const SavedMachineState& owner_;
    std::filesystem::path partialState_, disk_;
    UniqueFd state_;
    VirtualMachineConfiguration::DiskFormat format_ = VirtualMachineConfiguration::DiskFormat::raw;
    bool committed_ = false;
  };
  // Throws SandboxError::vmStartFailed when the files cannot be made.
  std::unique_ptr<Pending> begin() const;

  // The record of a pair that is whole and unchanged, else vmStartFailed
  // naming what is wrong.
  Record verified() const;
  std::filesystem::path diskPath(const Record& record) const { return storageDir_ / record.diskName; }

  static std::optional<FileStamp> stamp(const std::filesystem::path& path);

 private:
  std::optional<Record> readRecord() const;

  std::filesystem::path storageDir_;
};

}  // namespace halcyte
