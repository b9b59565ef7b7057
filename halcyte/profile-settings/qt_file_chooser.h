#pragma once

// FileChooser on QFileDialog, run modally over `parent`.

#include <QPointer>
#include <QWidget>

#include "halcyte/profile-settings/file_chooser.h"

namespace halcyte {

class QtFileChooser final : public FileChooser {
 public:
  explicit QtFileChooser(QWidget* parent) : parent_(parent) {}
  std::vector<std::filesystem::path> choose(const Request& request) override;

 private:
  QPointer<QWidget> parent_;
};

}  // namespace halcyte
