#pragma once

// The folders a command may make on its way, so that a command that only
// reads, or that fails, leaves the disk as it found it. Each watched path is
// looked at when it is watched: its topmost part that does not exist yet (the
// path itself, or a parent) is what the command would make.

#include <filesystem>
#include <vector>

namespace halcyte {

class CreatedFolders {
 public:
  // Records the topmost missing part of `path`; nothing when all of it exists.
  void watch(const std::filesystem::path& path);

  // Removes the recorded folders that hold no file, however deep their
  // empty folders go: a file someone else put there meanwhile keeps its
  // folders. For commands that only read.
  void removeEmpty() const;

  // Removes each watched path that was missing, with everything in it: the
  // work of a command that failed. Its missing parents go only when they
  // hold nothing else, since another program may have put files there
  // meanwhile.
  void removeAll() const;

 private:
  struct Made {
    std::filesystem::path watched;  // absolute, as normalised
    std::filesystem::path topmost;  // its topmost part that was missing
  };
  std::vector<Made> made_;
};

}  // namespace halcyte
