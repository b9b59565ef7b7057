#pragma once

// A small window bound to the application state: the start-up phase with its
// status line and progress, the installation's steps and console output, and
// the two actions the phases offer (Install when no base image exists, Retry
// after a failed installation). It redraws whenever the state changes.

#include <QWidget>
#include <functional>
#include <memory>

#include "halcyte/app/app_state.h"

class QLabel;
class QListWidget;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;

namespace halcyte {

class StatusWindow final : public QWidget {
 public:
  explicit StatusWindow(std::shared_ptr<AppState> state, QWidget* parent = nullptr);
  ~StatusWindow() override;

  // Called instead of closing when the user closes the window.
  void setOnClose(std::function<void()> onClose) { onClose_ = std::move(onClose); }

  // The phase's name as it appears in diagnostics ("needsSetup").
  static const char* phaseName(AppState::Phase::Kind kind);

  // The widgets, for tests.
  QLabel* headline() const { return headline_; }
  QLabel* detail() const { return detail_; }
  QProgressBar* progress() const { return progress_; }
  QListWidget* steps() const { return steps_; }
  QPlainTextEdit* console() const { return console_; }
  QPushButton* installButton() const { return install_; }
  QPushButton* retryButton() const { return retry_; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void refresh(AppState::Property property);
  void showPhase();
  void showSteps();
  void showConsole();

  std::shared_ptr<AppState> state_;
  AppState::ObserverId observer_ = 0;
  std::function<void()> onClose_;
  QLabel* headline_ = nullptr;
  QLabel* detail_ = nullptr;
  QProgressBar* progress_ = nullptr;
  QListWidget* steps_ = nullptr;
  QPlainTextEdit* console_ = nullptr;
  QPushButton* install_ = nullptr;
  QPushButton* retry_ = nullptr;
};

}  // namespace halcyte
