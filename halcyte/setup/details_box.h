#pragma once

// The open details of the progress pane: the last four install steps (a
// spinner while running, a green check when done) and the console output in
// a 96-point box that keeps its newest line in view, with a button that
// copies the whole console text.

#include <QCoreApplication>
#include <QWidget>
#include <string>
#include <vector>

#include "halcyte/app-state/app_state.h"

class QPlainTextEdit;
class QToolButton;
class QVBoxLayout;

namespace halcyte {

class Clipboard;

class DetailsBox : public QWidget {
  Q_DECLARE_TR_FUNCTIONS(DetailsBox)

 public:
  DetailsBox(const std::vector<AppState::InitStep>& steps, const std::string& consoleLog, Clipboard& clipboard,
             QWidget* parent = nullptr);

  void setValues(const std::vector<AppState::InitStep>& steps, const std::string& consoleLog);

  // The rows shown: step name and whether it is done.
  std::vector<std::pair<QString, bool>> shownSteps() const;
  QWidget* consoleBox() const { return consoleBox_; }
  QPlainTextEdit* console() const { return console_; }
  QToolButton* copyButton() const { return copy_; }

 private:
  Clipboard& clipboard_;
  std::vector<AppState::InitStep> steps_;
  std::string consoleLog_;
  QVBoxLayout* stepRows_;
  QWidget* consoleBox_;
  QPlainTextEdit* console_;
  QToolButton* copy_;
};

}  // namespace halcyte
