/*
 * Runs the drawer on a real model and checks the label texts, tool buttons and progress bars it
 * builds. The fixture feeds files in through a transfer bridge, answers their scans by hand
 * through a fake scanner, and records reveal requests instead of opening a file manager. The first
 * test takes files from arrival through verdicts to a saved download; the second covers a model
 * with no scanner. Model work is pumped explicitly, and the view is refreshed directly before its
 * widgets are read.
 */
#include "halcyte/files-safety/file_drawer_view.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QProgressBar>
#include <QToolButton>
#include <fstream>

#include "SandboxEngine/bridges/bridge_test_support.h"
#include "testing/fake_file_scanner.h"
#include "testing/fake_socket_device.h"

namespace halcyte {
namespace {

using Verdict = VirusTotalResult::ScanStatus;
namespace fs = std::filesystem;

QStringList texts(const QWidget& widget) {
  QStringList out;
  for (auto* label : widget.findChildren<QLabel*>()) {
    if (!label->text().isEmpty()) out << label->text();
  }
  return out;
}

// The row buttons carry only an icon, so the tooltip is what tells saving from revealing.
QStringList buttons(const QWidget& widget) {
  QStringList out;
  for (auto* button : widget.findChildren<QToolButton*>()) out << button->toolTip();
  return out;
}

// The drawer in each state a file goes through, as the user sees it; each
// state is also written as a PNG for a look.
class FileDrawerViewTest : public ::testing::Test {
 protected:
  FileDrawerViewTest() {
    FileDrawerModel::Environment environment{dir_ / "drawers", dir_ / "Downloads", {}};
    fs::create_directories(environment.downloadsDirectory);
    environment.makeScanner = [this](const std::string&) -> std::unique_ptr<FileScanner> {
      auto scanner = std::make_unique<testing::FakeFileScanner>(main_);
      // The raw pointer is kept before ownership passes to the caller; receive() and answer() use
      // it unchecked, so a scanner must have been made by then.
      scanner_ = scanner.get();
      return scanner;
    };
    model_ = std::make_unique<FileDrawerModel>(FileDrawerModel::Settings{std::string("key"), true, true}, main_,
                                               environment);
    model_->attach(bridge_);
    view_ = std::make_unique<FileDrawerView>(*model_);
    view_->resize(FileDrawerView::kWidth, 360);
    view_->reveal = [this](const fs::path& file) { revealed_.push_back(file); };
  }

  // Spools a file and waits until its scan has begun. The count is taken before the hand-over, so
  // that earlier scans do not satisfy the wait. The temporary stream closes at the end of its
  // statement, so the bridge gets a complete file.
  void receive(const std::string& name, std::size_t size) {
    fs::path spooled = dir_ / ("spool-" + name);
    std::ofstream(spooled, std::ios::binary) << std::string(size, 'x');
    std::size_t before = scanner_->scans.size();
    bridge_.onFileReceived(name, spooled);
    ASSERT_TRUE(testing::pumpUntil(main_, [&] { return scanner_->scans.size() > before; }));
  }

  // Scans are numbered from 0 in the order they started, so each receive() adds the next index.
  // Running the pending work lets the outcome reach the model before the next check.
  void answer(std::size_t scan, FileScanner::ScanOutcome outcome) {
    scanner_->answer(scan, std::move(outcome));
    main_.runPending();
  }

  // Redraws and writes the view to <build>/shots/file-drawer-<state>.png.
  void shoot(const std::string& state) {
    // Called directly, so the picture and the checks that follow do not depend on the queued
    // refresh having fired.
    view_->refresh();
    const char* binary = std::getenv("HALCYTE_BINARY_DIR");
    fs::path folder = fs::path(binary ? binary : ".") / "shots";
    fs::create_directories(folder);
    EXPECT_TRUE(view_->grab().save(QString::fromStdString((folder / ("file-drawer-" + state + ".png")).string())));
  }

  // Order matters: bridge_ is built from the members before it, and destruction runs backwards, so
  // view_ goes before model_, whose observer it removes.
  testing::TempDir dir_;
  testing::FakeMainExecutor main_;
  WorkerPool workers_{1};
  testing::FakeSocketDevice device_;
  FileTransferBridge bridge_{device_, dir_.path(), main_, workers_};
  testing::FakeFileScanner* scanner_ = nullptr;
  std::unique_ptr<FileDrawerModel> model_;
  std::unique_ptr<FileDrawerView> view_;
  std::vector<fs::path> revealed_;
};

TEST_F(FileDrawerViewTest, ShowsEachStateOfAFile) {
  shoot("empty");
  EXPECT_TRUE(texts(*view_).contains("Downloads will appear here"));
  EXPECT_TRUE(texts(*view_).contains("Drag files out to save them to your computer"));
  EXPECT_TRUE(texts(*view_).contains("File Transfer"));

  bridge_.onConnectionChanged(true);
  // 300 of 1000 bytes is a progress of 0.3, which the bar shows as step 300.
  bridge_.onTransferProgress("a-very-long-name-of-a-downloaded-report-from-the-guest.pdf", 300, 1000);
  shoot("arriving");
  EXPECT_FALSE(texts(*view_).contains("Downloads will appear here"));
  ASSERT_EQ(view_->findChildren<QProgressBar*>().size(), 1);
  EXPECT_EQ(view_->findChildren<QProgressBar*>()[0]->value(), 300);
  EXPECT_TRUE(texts(*view_).contains("Pending"));
  EXPECT_TRUE(buttons(*view_).isEmpty());

  // The same name as the transfer above: the finished file has to end that progress, or a bar
  // would remain.
  receive("a-very-long-name-of-a-downloaded-report-from-the-guest.pdf", 1000);
  shoot("scanning");
  EXPECT_TRUE(view_->findChildren<QProgressBar*>().isEmpty());
  EXPECT_TRUE(texts(*view_).contains("Scanning"));
  EXPECT_TRUE(buttons(*view_).isEmpty());
  EXPECT_FALSE(model_->files()[0]->canDragOut());

  answer(0, VirusTotalResult{"h", 0, 5, {}, {}, Verdict::of(Verdict::Kind::clean)});
  receive("threat.exe", 2'500'000);
  answer(1, VirusTotalResult{"h", 3, 70, {}, {}, Verdict::threat(3, 70)});
  receive("huge.iso", 40'000'000);
  answer(2, fail(VirusTotalError::fileTooLarge(38)));
  // An answer of pending is not a pass: the file keeps its badge and can be neither saved nor
  // dragged.
  receive("later.zip", 10);
  answer(3, VirusTotalResult{"h", 0, 0, {}, {}, Verdict::of(Verdict::Kind::pending)});
  shoot("verdicts");
  QStringList shown = texts(*view_);
  for (const char* text : {"Clean", "Threat: 3/70 engines", "Blocked: Too large to scan", "Pending", "2.5 MB"}) {
    EXPECT_TRUE(shown.contains(text)) << text << " in " << shown.join('|').toStdString();
  }
  // Comparing the whole list also proves that no other row has a button.
  EXPECT_EQ(buttons(*view_), QStringList{"Save to Downloads"}) << "only the clean file";
  // The newest file comes first: index 0 is later.zip, 1 is huge.iso, 2 is threat.exe and 3 is the
  // clean report.
  EXPECT_FALSE(model_->files()[0]->canDragOut()) << "pending";
  EXPECT_FALSE(model_->files()[1]->canDragOut()) << "blocked";
  EXPECT_TRUE(model_->files()[3]->canDragOut());

  model_->saveFile(model_->files()[3]);
  // Saving finishes later, through the executor, so the test pumps until the model reports it.
  ASSERT_TRUE(testing::pumpUntil(main_, [&] { return model_->files()[3]->isSaved(); }));
  bridge_.onConnectionChanged(false);
  shoot("saved");
  // Looked up after shoot(), since each refresh deletes the old buttons.
  auto saved = view_->findChildren<QToolButton*>();
  ASSERT_EQ(saved.size(), 1);
  EXPECT_EQ(saved[0]->toolTip(), "Saved \u2014 Show in File Manager");
  saved[0]->click();
  ASSERT_EQ(revealed_.size(), 1u);
  // Only the folder is compared, not the name the file was saved under.
  EXPECT_EQ(revealed_[0].parent_path(), dir_ / "Downloads");
}

// A file without a scanner is unbadged but can be saved and dragged.
TEST(FileDrawerViewSkipped, OffersSavingWithoutABadge) {
  testing::TempDir dir;
  testing::FakeMainExecutor main;
  // Default settings and an empty scanner factory, so the file is never scanned.
  FileDrawerModel model({}, main, FileDrawerModel::Environment{dir / "drawers", dir.path(), {}});
  fs::path spooled = dir / "spooled";
  std::ofstream(spooled) << "x";
  model.handleReceivedFile("notes.txt", spooled);
  ASSERT_TRUE(testing::pumpUntil(main, [&] { return !model.files().empty(); }));
  FileDrawerView view(model);
  view.refresh();
  EXPECT_EQ(buttons(view), QStringList{"Save to Downloads"});
  // A skipped scan gives no badge, so none of the scan texts may appear.
  for (const char* badge : {"Pending", "Scanning", "Clean"}) EXPECT_FALSE(texts(view).contains(badge));
  EXPECT_TRUE(model.files()[0]->canDragOut());
}

}  // namespace
}  // namespace halcyte
