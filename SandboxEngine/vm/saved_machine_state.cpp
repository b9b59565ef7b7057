/*
 * Keeps a saved machine state on disk as three files: the state, a frozen copy of the disk it
 * belongs to, and a JSON record that ties the two together by size and change time. A save starts
 * with begin(), which opens a temporary state file; the disk must then be frozen before commit()
 * renames the state and the record into place. A save dropped before that removes its own files. A
 * restore goes through verified(), which accepts the pair only while both files still match the
 * record.
 */
#include "SandboxEngine/vm/saved_machine_state.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

#include "Platform/core/descriptor_io.h"
#include "Platform/core/uuid.h"
#include "SandboxEngine/base/sandbox_error.h"

namespace halcyte {
namespace fs = std::filesystem;
using DiskFormat = VirtualMachineConfiguration::DiskFormat;

namespace {

constexpr std::size_t kMaxRecordBytes = 4096;

// Reads errno as it stands, so call it before anything else can change it.
std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

// Copies the blocks `from` holds into the empty `to`, leaving its holes holes.
bool copyAllocated(int from, int to, std::uint64_t size) {
  off_t offset = 0;
  while (static_cast<std::uint64_t>(offset) < size) {
    off_t data = ::lseek(from, offset, SEEK_DATA);
    // ENXIO means no data follows the offset, which is success: the caller has already set the
    // full length. With 12288 bytes and data only in 4096 to 8192, the first pass copies that
    // range and the second ends here.
    if (data < 0) return errno == ENXIO;  // only a hole is left
    // The end of the file counts as a hole, so a file without holes gives its size here and the
    // loop ends after one pass.
    off_t hole = ::lseek(from, data, SEEK_HOLE);
    if (hole < 0) return false;
    loff_t in = data, out = data;
    while (in < hole) {
      // May copy less than asked; it advances both offsets itself, so the inner loop just goes on
      // from there.
      ssize_t n = ::copy_file_range(from, &in, to, &out, static_cast<std::size_t>(hole - in), 0);
      if (n < 0 && errno == EINTR) continue;
      // Zero means the source ended before the expected hole; going on would loop for ever.
      if (n <= 0) return false;
    }
    offset = hole;
  }
  return true;
}

// A rename survives a power loss only once its directory is flushed too. Best effort: errors are
// not reported.
void fsyncDirectory(const fs::path& directory) {
  UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) ::fsync(fd.get());
}

const char* formatName(DiskFormat format) { return format == DiskFormat::qcow2 ? "qcow2" : "raw"; }

}  // namespace

// Uses lstat, so a symbolic link gives no stamp, as does a missing file. The change time is used
// because, unlike the modification time, it cannot be set through utimes; 5 s and 7 ns become
// 5000000007.
std::optional<SavedMachineState::FileStamp> SavedMachineState::stamp(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileStamp{static_cast<std::uint64_t>(st.st_size),
                   static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
}

bool SavedMachineState::exists() const {
  std::error_code ec;
  return fs::exists(statePath(), ec);
}

std::unique_ptr<SavedMachineState::Pending> SavedMachineState::begin() const {
  return std::unique_ptr<Pending>(new Pending(*this));
}

SavedMachineState::Pending::Pending(const SavedMachineState& owner) : owner_(owner) {
  std::error_code ec;
  fs::create_directories(owner_.storageDir_, ec);
  // In the storage directory itself, so that the rename in commit() stays within one file system.
  // mkostemp replaces the X's in place, after which the pattern is the real name.
  std::string pattern = (owner_.storageDir_ / (std::string(kStateFileName) + ".partial-XXXXXX")).string();
  state_.reset(::mkostemp(pattern.data(), O_CLOEXEC));  // 0600: it holds guest memory
  if (!state_) throw SandboxError::vmStartFailed(errnoText("cannot create the state file in " + owner_.storageDir_.string()));
  partialState_ = pattern;
}

// Undoes a save that was not committed. If commit() fails after renaming the state, partialState_
// is empty and only the disk copy goes; the new state stays, but an older record does not match
// it.
SavedMachineState::Pending::~Pending() {
  if (committed_) return;
  std::error_code ec;
  if (!partialState_.empty()) fs::remove(partialState_, ec);
  if (!disk_.empty()) fs::remove(disk_, ec);
}

void SavedMachineState::Pending::freezeDisk(const fs::path& clone, DiskFormat format) {
  format_ = format;
  // Set before the file is created, so that the destructor also removes a half-made copy when a
  // later step throws.
  disk_ = owner_.storageDir_ / ("linux-vm-" + UUID::random().string() + ".disk");
  UniqueFd in(::open(clone.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) throw SandboxError::cloneFailed(errnoText("cannot open " + clone.string()));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) throw SandboxError::cloneFailed(errnoText("stat " + clone.string()));
  UniqueFd out(::open(disk_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!out) throw SandboxError::cloneFailed(errnoText("cannot create " + disk_.string()));
  // FICLONE shares the blocks copy-on-write, where the file system supports it; otherwise the data
  // is copied. The length is set first because copyAllocated() writes nothing for a hole at the
  // end.
  if (::ioctl(out.get(), FICLONE, in.get()) != 0) {
    if (::ftruncate(out.get(), st.st_size) != 0 ||
        !copyAllocated(in.get(), out.get(), static_cast<std::uint64_t>(st.st_size)))
      throw SandboxError::cloneFailed(errnoText("cannot copy " + clone.string()));
  }
  if (::fsync(out.get()) != 0) throw SandboxError::cloneFailed(errnoText("fsync " + disk_.string()));
}

void SavedMachineState::Pending::commit() {
  if (disk_.empty()) throw SandboxError::vmStartFailed("the disk was not frozen with the state");
  // The contents must be on disk before the rename gives them their final name.
  if (::fsync(state_.get()) != 0) throw SandboxError::vmStartFailed(errnoText("fsync " + partialState_.string()));
  // Read now, because the new record replaces the one that names the old disk.
  std::optional<Record> previous = owner_.readRecord();

  // The state first: a record that does not match it refuses a restore, so
  // no crash in between can pair a state with the wrong disk.
  if (::rename(partialState_.c_str(), owner_.statePath().c_str()) != 0)
    throw SandboxError::vmStartFailed(errnoText("cannot store " + owner_.statePath().string()));
  partialState_.clear();
  // Taken after the rename, since renaming can itself alter a file's change time, and a stamp from
  // before would then fail in verified().
  auto diskStamp = stamp(disk_), stateStamp = stamp(owner_.statePath());
  if (!diskStamp || !stateStamp) throw SandboxError::vmStartFailed("the saved files vanished");
  nlohmann::json record = {
      {"diskName", disk_.filename().string()},
      {"diskFormat", formatName(format_)},
      {"disk", {{"size", diskStamp->size}, {"changed", diskStamp->changedNanoseconds}}},
      {"state", {{"size", stateStamp->size}, {"changed", stateStamp->changedNanoseconds}}},
  };
  fs::path partialRecord = owner_.recordPath();
  partialRecord += ".partial";
  {
    // The name is fixed, so O_TRUNC clears what an interrupted save left, and O_NOFOLLOW refuses a
    // symbolic link in its place.
    UniqueFd fd(::open(partialRecord.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    std::string text = record.dump(2) + "\n";
    if (!fd || !writeAll(fd.get(), text) ||
        ::fsync(fd.get()) != 0)
      throw SandboxError::vmStartFailed(errnoText("cannot write " + partialRecord.string()));
  }
  if (::rename(partialRecord.c_str(), owner_.recordPath().c_str()) != 0)
    throw SandboxError::vmStartFailed(errnoText("cannot store " + owner_.recordPath().string()));
  fsyncDirectory(owner_.storageDir_);
  committed_ = true;
  // The old disk goes last, when no record in place names it any more; the name check protects the
  // disk just committed.
  if (previous && previous->diskName != disk_.filename().string()) {
    std::error_code ec;
    fs::remove(owner_.diskPath(*previous), ec);
  }
}

std::optional<SavedMachineState::Record> SavedMachineState::readRecord() const {
  std::ifstream file(recordPath(), std::ios::binary);
  if (!file) return std::nullopt;
  // One byte over the limit tells a full record from an oversized one: 4096 bytes pass, 4097 are
  // refused, and no more is ever read.
  std::string text(kMaxRecordBytes + 1, '\0');
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(file.gcount()));
  if (text.size() > kMaxRecordBytes) return std::nullopt;
  // Parsing without exceptions turns bad JSON into a discarded value, which fails the is_object()
  // test below.
  auto json = nlohmann::json::parse(text, nullptr, false);
  auto fileStamp = [](const nlohmann::json& value) -> std::optional<FileStamp> {
    // A size must not be negative, but a change time may be, for a clock before 1970.
    if (!value.is_object() || !value.contains("size") || !value.contains("changed") ||
        !value["size"].is_number_unsigned() || !value["changed"].is_number_integer())
      return std::nullopt;
    return FileStamp{value["size"].get<std::uint64_t>(), value["changed"].get<std::int64_t>()};
  };
  if (!json.is_object() || !json.contains("diskName") || !json["diskName"].is_string() || !json.contains("diskFormat") ||
      !json["diskFormat"].is_string() || !json.contains("disk") || !json.contains("state"))
    return std::nullopt;
  Record record;
  record.diskName = json["diskName"].get<std::string>();
  // Only a file of this directory, never a path elsewhere.
  if (record.diskName.empty() || record.diskName.find('/') != std::string::npos || record.diskName == "." ||
      record.diskName == "..")
    return std::nullopt;
  std::string format = json["diskFormat"].get<std::string>();
  if (format != "raw" && format != "qcow2") return std::nullopt;
  record.diskFormat = format == "qcow2" ? DiskFormat::qcow2 : DiskFormat::raw;
  auto disk = fileStamp(json["disk"]), state = fileStamp(json["state"]);
  if (!disk || !state) return std::nullopt;
  record.disk = *disk;
  record.state = *state;
  return record;
}

// Throws at the first check that fails. Only size and change time are compared, not contents, so
// even a rewrite with the same bytes counts as a change.
SavedMachineState::Record SavedMachineState::verified() const {
  auto record = readRecord();
  if (!record) throw SandboxError::vmStartFailed("The saved state has no record of the disk it was saved with.");
  auto state = stamp(statePath());
  if (!state) throw SandboxError::vmStartFailed("There is no saved state to restore.");
  if (*state != record->state) throw SandboxError::vmStartFailed("The saved state has changed since it was saved.");
  auto disk = stamp(diskPath(*record));
  if (!disk) throw SandboxError::vmStartFailed("The disk saved with the state is missing.");
  if (*disk != record->disk)
    throw SandboxError::vmStartFailed("The disk saved with the state has changed since it was saved.");
  return *record;
}

}  // namespace halcyte
