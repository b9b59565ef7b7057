/*
 * Drives the drawer model through a real transfer bridge, with a fake scanner, a fake main
 * executor and real files in a temporary directory. Tests call the bridge's handlers directly, as
 * if the guest had sent something, then pump the main executor until the worker's result has been
 * applied. Scans finish only when a test answers them, which lets it look at an entry before and
 * after the verdict. The checks cover both the entries and what is on disk.
 */
#include "halcyte/files-safety/file_drawer_model.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <fstream>

#include "SandboxEngine/bridges/bridge_test_support.h"
#include "halcyte/files-safety/drawer_files.h"
#include "testing/fake_file_scanner.h"
#include "testing/fake_socket_device.h"

namespace halcyte {
namespace {

using Status = TransferredFile::ScanStatus;
using Verdict = VirusTotalResult::ScanStatus;
namespace fs = std::filesystem;

// lstat() reports on a link itself, not on its target. A missing path gives 0, which differs from
// the modes expected below.
unsigned modeOf(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

// A file that cannot be opened reads as an empty string.
std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class FileDrawerModelTest : public ::testing::Test {
 protected:
  // Assign the result to model_, because receive() and stored() look there. The observer is added
  // after attach(), so notifications_ does not count the notifications from attaching.
  std::unique_ptr<FileDrawerModel> makeModel(FileDrawerModel::Settings settings) {
    FileDrawerModel::Environment environment;
    environment.drawerRoot = dir_ / "runtime" / "drawers";
    environment.downloadsDirectory = dir_ / "Downloads";
    fs::create_directories(environment.downloadsDirectory);
    environment.makeScanner = [this](const std::string& key) -> std::unique_ptr<FileScanner> {
      keys_.push_back(key);
      auto scanner = std::make_unique<testing::FakeFileScanner>(main_);
      // The model owns the scanner; this raw pointer is valid only until that model is destroyed.
      scanner_ = scanner.get();
      return scanner;
    };
    auto model = std::make_unique<FileDrawerModel>(settings, main_, environment);
    model->attach(bridge_);
    model->addObserver([this] { ++notifications_; });
    return model;
  }

  // A file the bridge spooled (0600), as it hands it over.
  fs::path spool(const std::string& bytes) {
    fs::path path = dir_ / "spool" / ("s" + std::to_string(++spooled_));
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    ::chmod(path.c_str(), 0600);
    return path;
  }

  // `filesAfter` is the length of the list once this file is in, not the number of files being
  // sent. It waits until that many entries have a stored path.
  void receive(const std::string& name, const std::string& bytes, std::size_t filesAfter) {
    bridge_.onFileReceived(name, spool(bytes));
    ASSERT_TRUE(testing::pumpUntil(main_, [&] { return stored(filesAfter); }));
  }

  // Waits until the first `count` entries are stored.
  bool stored(std::size_t count) const {
    if (!model_ || model_->files().size() < count) return false;
    // The list is newest first, so this covers the latest `count` entries, including the one just
    // received.
    for (std::size_t i = 0; i < count; ++i) {
      if (!model_->files()[i]->localURL()) return false;
    }
    return true;
  }

  testing::TempDir dir_;
  testing::FakeMainExecutor main_;
  WorkerPool workers_{1};
  testing::FakeSocketDevice device_;
  FileTransferBridge bridge_{device_, dir_.path(), main_, workers_};
  testing::FakeFileScanner* scanner_ = nullptr;
  std::vector<std::string> keys_;
  // Declared after the bridge and the executor, so it is destroyed before them and can still
  // detach from a live bridge.
  std::unique_ptr<FileDrawerModel> model_;
  int notifications_ = 0;
  int spooled_ = 0;
};

// The folder is a fresh private folder in a private root; files keep 0600,
// same names get numbered, a progress placeholder becomes its file's entry,
// and detaching deletes the folder and stops the bridge's events.
TEST_F(FileDrawerModelTest, StoresFilesUnderUniqueNamesInAPrivateFolder) {
  model_ = makeModel({});
  int opened = 0;
  model_->onFileFromGuest = [&] { ++opened; };
  fs::path folder = model_->sessionDir();
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_EQ(modeOf(folder.parent_path()), 0700u);

  receive("a.txt", "one", 1);
  // The stored "a.txt" has no progress any more, so this report opens a second entry at the front
  // of the list: 1 of 4 bytes is 0.25.
  bridge_.onTransferProgress("a.txt", 1, 4);
  ASSERT_EQ(model_->files().size(), 2u);
  auto placeholder = model_->files()[0];
  EXPECT_EQ(placeholder->progress(), 0.25);
  EXPECT_EQ(placeholder->scanStatus(), Status::of(Status::Kind::pending));
  EXPECT_FALSE(placeholder->canSave());
  bridge_.onTransferProgress("a.txt", 3, 4);
  EXPECT_EQ(placeholder->progress(), 0.75);
  // This file completes the placeholder, so the list stays at two entries. Its name is taken on
  // disk, so it is stored as "a (1).txt" while the entry still says "a.txt".
  bridge_.onFileReceived("a.txt", spool("four"));
  ASSERT_TRUE(testing::pumpUntil(main_, [&] { return placeholder->localURL().has_value(); }));

  ASSERT_EQ(model_->files().size(), 2u);
  EXPECT_EQ(model_->files()[0], placeholder);
  EXPECT_EQ(placeholder->filename(), "a.txt");
  EXPECT_FALSE(placeholder->progress());
  EXPECT_EQ(placeholder->scanStatus(), Status::of(Status::Kind::skipped));
  EXPECT_EQ(*placeholder->localURL(), folder / "a (1).txt");
  EXPECT_EQ(contents(folder / "a (1).txt"), "four");
  EXPECT_EQ(model_->files()[1]->filename(), "a.txt");
  // The size comes from the spooled file: "one" has three bytes.
  EXPECT_EQ(model_->files()[1]->size(), 3);
  for (auto name : {"a.txt", "a (1).txt"}) EXPECT_EQ(modeOf(folder / name), 0600u) << name;
  // One call for the first file, one for the new placeholder and one for that placeholder's
  // finished file. The second progress report only updates an entry and adds none.
  EXPECT_EQ(opened, 3);

  receive("a.txt", "x", 3);
  EXPECT_EQ(model_->files()[0]->filename(), "a (2).txt") << "no progress: the stored name";
  EXPECT_TRUE(model_->files()[0]->canSave());

  model_->detach();
  EXPECT_FALSE(fs::exists(folder));
  // An empty handler shows that the model let go of the bridge; the entries themselves survive.
  EXPECT_FALSE(bridge_.onFileReceived);
  EXPECT_EQ(model_->files().size(), 3u);
}

// Names that could leave the folder are never used; the spooled file goes.
TEST_F(FileDrawerModelTest, RefusesNamesThatAreNotPlain) {
  model_ = makeModel({});
  // The explicit length 3 is needed, since a plain literal would end at the NUL and become the
  // valid name "a".
  for (const std::string& name : std::vector<std::string>{"../x", "..", ".", "", "a/b", std::string("a\0b", 3)}) {
    fs::path spooled = spool("evil");
    model_->handleReceivedFile(name, spooled);
    // The refusal adds no entry to wait for, so the disappearance of the spooled file shows that
    // the worker has dealt with it.
    ASSERT_TRUE(testing::pumpUntil(main_, [&] { return !fs::exists(spooled); })) << name;
  }
  main_.runPending();
  EXPECT_TRUE(model_->files().empty());
  EXPECT_TRUE(fs::is_empty(model_->sessionDir()));
  EXPECT_FALSE(fs::exists(dir_ / "runtime" / "x"));
}

// Every scan outcome under both block settings: the status text, whether
// the file is blocked and its drawer copy deleted.
TEST_F(FileDrawerModelTest, AppliesEachScanOutcome) {
  // The two flags say which setting alone blocks the outcome. No row sets both, since a status is
  // either a threat or an error, or blocks under neither setting.
  struct Case {
    FileScanner::ScanOutcome outcome;
    Status status;
    bool blockedByThreats;  // with blockThreats on
    bool blockedByUnscannable;
  };
  // drawerStatus() reads only the status of a result, so the other fields hold filler values.
  auto verdict = [](Verdict status) { return FileScanner::ScanOutcome(VirusTotalResult{"h", 0, 0, {}, {}, status}); };
  auto error = [](VirusTotalError e) { return FileScanner::ScanOutcome(fail(e)); };
  const Case cases[] = {
      {verdict(Verdict::of(Verdict::Kind::clean)), Status::of(Status::Kind::clean), false, false},
      {verdict(Verdict::threat(3, 70)), Status::threat("3/70 engines"), true, false},
      {verdict(Verdict::of(Verdict::Kind::pending)), Status::of(Status::Kind::pending), false, false},
      {verdict(Verdict::of(Verdict::Kind::scanning)), Status::of(Status::Kind::pending), false, false},
      {error(VirusTotalError::fileTooLarge(40)), Status::error("Too large to scan"), false, true},
      {error(VirusTotalError::of(VirusTotalError::Kind::rateLimited)), Status::error("Rate limited"), false, true},
      {error(VirusTotalError::of(VirusTotalError::Kind::notFound)), Status::error("Unknown file"), false, true},
      {error(VirusTotalError::analysisError("No engine reported a result")), Status::error("Scan failed"), false, true},
      {error(VirusTotalError::uploadFailed(500)), Status::error("Scan failed"), false, true},
      {error(VirusTotalError::networkError("x")), Status::error("Scan failed"), false, true},
      {error(VirusTotalError{VirusTotalError::Kind::fileUnreadable, 0, "x"}), Status::error("Scan failed"), false, true},
  };
  for (bool blockThreats : {false, true}) {
    for (bool blockUnscannable : {false, true}) {
      model_ = makeModel({std::string("key"), blockThreats, blockUnscannable});
      for (std::size_t i = 0; i < std::size(cases); ++i) {
        receive("f" + std::to_string(i), "data", i + 1);
        // Each round has a new scanner, so scan number i belongs to case i.
        ASSERT_EQ(scanner_->scans.size(), i + 1);
        auto file = model_->files()[0];
        EXPECT_EQ(file->scanStatus(), Status::of(Status::Kind::scanning));
        EXPECT_FALSE(file->canSave());
        scanner_->answer(i, cases[i].outcome);
        main_.runPending();
        // For "3/70 engines" this is true in the two rounds with blockThreats on; for "Rate
        // limited" in the two with blockUnscannable on.
        bool blocked = (blockThreats && cases[i].blockedByThreats) || (blockUnscannable && cases[i].blockedByUnscannable);
        SCOPED_TRACE(std::to_string(i) + " threats=" + std::to_string(blockThreats) +
                     " unscannable=" + std::to_string(blockUnscannable));
        EXPECT_EQ(file->scanStatus(), cases[i].status);
        EXPECT_EQ(file->isBlocked(), blocked);
        // A blocked entry still has its path, so the path can be used to check that the file is
        // gone.
        EXPECT_EQ(fs::exists(*file->localURL()), !blocked);
        // Both the pending and the scanning verdict end as a pending status, which cannot be saved
        // even though it is not blocked.
        bool finished = cases[i].status.kind != Status::Kind::pending;
        EXPECT_EQ(file->canSave(), finished && !blocked);
      }
      // The old model must go before the next is made. Otherwise makeModel() would attach the new
      // one first, and the assignment would then destroy the old one, whose detach() clears the
      // handlers just installed on the shared bridge.
      model_.reset();
    }
  }
  // One scanner per model, and two settings with two values each make four models.
  EXPECT_EQ(keys_, std::vector<std::string>(4, "key"));
}

// Without a key nothing is scanned.
TEST_F(FileDrawerModelTest, SkipsScansWithoutAKey) {
  model_ = makeModel({std::string(""), true, true});
  receive("a.bin", "x", 1);
  EXPECT_EQ(model_->files()[0]->scanStatus(), Status::of(Status::Kind::skipped));
  // makeScanner records each key it is called with, so an empty list shows that no scanner was
  // built.
  EXPECT_TRUE(keys_.empty());
}

// Saving copies into the download folder under a free name; a second save
// does nothing; a failed save leaves the entry as it was.
TEST_F(FileDrawerModelTest, SavesOnceToDownloads) {
  model_ = makeModel({});
  // Occupies the plain name, so the save has to use "report (1).pdf" and must leave this content
  // alone.
  std::ofstream(dir_ / "Downloads" / "report.pdf") << "older";
  receive("report.pdf", "pdf bytes", 1);
  auto file = model_->files()[0];
  fs::path drawerCopy = *file->localURL();
  model_->saveFile(file);
  // The first save can only finish once the executor is pumped below, so this call finds it still
  // in progress and returns.
  model_->saveFile(file);
  ASSERT_TRUE(testing::pumpUntil(main_, [&] { return file->isSaved(); }));
  EXPECT_EQ(*file->localURL(), dir_ / "Downloads" / "report (1).pdf");
  EXPECT_EQ(contents(dir_ / "Downloads" / "report (1).pdf"), "pdf bytes");
  EXPECT_EQ(contents(dir_ / "Downloads" / "report.pdf"), "older");
  EXPECT_TRUE(fs::exists(drawerCopy));
  // Now the entry is marked as saved, which stops this call as well: the folder still holds just
  // the older file and one copy.
  model_->saveFile(file);
  main_.runPending();
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "Downloads"), {}), 2);

  receive("gone.txt", "x", 2);
  auto gone = model_->files()[0];
  fs::path path = *gone->localURL();
  // With the stored file gone, copyInto() fails on opening it, before it creates a temporary file.
  fs::remove(path);
  model_->saveFile(gone);
  // A failed save changes nothing a test could wait for, so this pumps 50 times with a millisecond
  // between rounds to give the worker time.
  for (int i = 0; i < 50; ++i) main_.runPending(), usleep(1000);
  EXPECT_FALSE(gone->isSaved());
  EXPECT_EQ(*gone->localURL(), path);
  // The iterator lists hidden names too, so a leftover ".halcyte-" file would raise the count.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "Downloads"), {}), 2) << "no partial file left";
}

// The drawer root is refused when it is a link or too open; a new drawer
// removes folders of ended processes and keeps live drawers' folders.
TEST_F(FileDrawerModelTest, GuardsTheDrawerRoot) {
  fs::create_directories(dir_ / "elsewhere");
  fs::create_directories(dir_ / "runtime");
  fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "runtime" / "drawers");
  EXPECT_FALSE(drawer_files::makeDrawerFolder(dir_ / "runtime" / "drawers"));
  // Shows that nothing was created through the link.
  EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
  // Removes only the link, so that makeModel() can create a real directory at this path.
  fs::remove(dir_ / "runtime" / "drawers");

  model_ = makeModel({});
  // Its constructor runs the cleanup while model_'s folder exists. That folder carries the pid of
  // this running test, so it is kept.
  auto other = std::make_unique<FileDrawerModel>(FileDrawerModel::Settings{}, main_,
                                                 FileDrawerModel::Environment{dir_ / "runtime" / "drawers", dir_.path(), {}});
  // The number is above the largest pid Linux hands out, so kill() reports ESRCH and the folder
  // counts as left by an ended process.
  fs::path ended = dir_ / "runtime" / "drawers" / "session-999999999-abcdef";
  fs::create_directories(ended);
  // Making a third drawer triggers the cleanup that removes the folder planted above.
  auto third = std::make_unique<FileDrawerModel>(FileDrawerModel::Settings{}, main_,
                                                 FileDrawerModel::Environment{dir_ / "runtime" / "drawers", dir_.path(), {}});
  EXPECT_FALSE(fs::exists(ended));
  EXPECT_TRUE(fs::exists(model_->sessionDir()));
  EXPECT_TRUE(fs::exists(other->sessionDir()));
  // Both names hold the same pid; the part chosen by mkdtemp() tells them apart.
  EXPECT_NE(model_->sessionDir(), other->sessionDir());
}

// Connection changes reach the model while attached, and notify only on a
// change.
TEST_F(FileDrawerModelTest, FollowsTheConnectionWhileAttached) {
  model_ = makeModel({});
  int before = notifications_;
  bridge_.onConnectionChanged(true);
  // The same value again returns early in the model, so the two events add one notification.
  bridge_.onConnectionChanged(true);
  EXPECT_TRUE(model_->isConnected());
  EXPECT_EQ(notifications_, before + 1);
  model_->detach();
  // detach() resets the flag itself, as no further event can reach the model.
  EXPECT_FALSE(model_->isConnected());
  EXPECT_FALSE(bridge_.onConnectionChanged);
}

}  // namespace
}  // namespace halcyte
