#include "halcyte/commands/created_folders.h"

namespace halcyte {

namespace fs = std::filesystem;

namespace {

// Removes `folder` when it, and every folder in it, holds no file; answers
// whether it is gone.
bool removeWhenEmpty(const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(folder, ec))) return false;
  bool empty = true;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    empty = removeWhenEmpty(it->path()) && empty;
  }
  if (ec || !empty) return false;
  return fs::remove(folder, ec) && !ec;
}

}  // namespace

void CreatedFolders::watch(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) return;
  const fs::path watched = absolute.lexically_normal();
  fs::path topmost;
  for (fs::path at = watched; at.has_relative_path(); at = at.parent_path()) {
    if (fs::exists(fs::symlink_status(at, ec))) break;
    topmost = at;
  }
  if (!topmost.empty()) made_.push_back({watched, topmost});
}

void CreatedFolders::removeEmpty() const {
  for (const auto& made : made_) removeWhenEmpty(made.topmost);
}

void CreatedFolders::removeAll() const {
  std::error_code ec;
  for (const auto& made : made_) {
    fs::remove_all(made.watched, ec);
    // The parents it made, from the nearest up, while they are empty.
    for (fs::path at = made.watched; at != made.topmost && at.has_relative_path();) {
      at = at.parent_path();
      if (!removeWhenEmpty(at)) break;
    }
  }
}

}  // namespace halcyte
