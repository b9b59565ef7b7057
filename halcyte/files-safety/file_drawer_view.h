#pragma once

// The download drawer: the side panel of a browser window listing the files
// exchanged with the guest, with their progress and scan state, a save
// button for finished, unblocked downloads and drag-out of their files. It
// holds no state of its own: it redraws from its FileDrawerModel whenever
// the model changes (changes in a burst, such as transfer progress, are
// drawn once).
//
// Main thread only; the model must outlive the view.

#include <QWidget>
#include <filesystem>
#include <functional>

#include "halcyte/files-safety/file_drawer_model.h"

class QLabel;
class QScrollArea;
class QStackedWidget;
class QVBoxLayout;

namespace halcyte {

class FileDrawerView : public QWidget {
 public:
  static constexpr int kWidth = 280;

  explicit FileDrawerView(FileDrawerModel& model, QWidget* parent = nullptr);
  ~FileDrawerView() override;

  // Shows a saved file selected in the desktop's file manager; replaceable
  // for tests.
  std::function<void(const std::filesystem::path& file)> reveal = revealInFileManager;

  // org.freedesktop.FileManager1.ShowItems over the session bus; without a
  // file manager that answers, the file's folder is opened.
  static void revealInFileManager(const std::filesystem::path& file);

  // Redraws from the model now.
  void refresh();

 private:
  void scheduleRefresh();
  QWidget* makeRow(const std::shared_ptr<TransferredFile>& file);

  FileDrawerModel& model_;
  FileDrawerModel::ObserverId observer_ = 0;
  bool refreshScheduled_ = false;
  QLabel* connectionDot_ = nullptr;
  QStackedWidget* content_ = nullptr;
  QVBoxLayout* rows_ = nullptr;
};

}  // namespace halcyte
