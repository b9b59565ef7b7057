#pragma once

// The pane after a failed install: the error's message, unchanged, in a red
// box that grows with it up to 150 points and then scrolls; "Copy Details"
// (the message and the console output) and "Try Again", which runs
// `onRetry`; Return and Enter press it wherever the focus is in the window
// while the pane is shown.

#include <QCoreApplication>
#include <QWidget>
#include <functional>
#include <string>

class QPlainTextEdit;
class QPushButton;

namespace halcyte {

class Clipboard;
class PaneHeader;

class ErrorPane : public QWidget {
  Q_DECLARE_TR_FUNCTIONS(ErrorPane)

 public:
  ErrorPane(std::string message, std::string consoleLog, std::function<void()> onRetry, Clipboard& clipboard,
            QWidget* parent = nullptr);

  void setValues(std::string message, std::string consoleLog);

  PaneHeader* header() const { return header_; }
  QPlainTextEdit* messageView() const { return message_; }
  QPushButton* copyButton() const { return copy_; }
  QPushButton* retryButton() const { return retry_; }

  static constexpr int maxMessageHeight = 150;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void fitMessage();

  std::string messageText_;
  std::string consoleLog_;
  Clipboard& clipboard_;
  PaneHeader* header_;
  QPlainTextEdit* message_;
  QPushButton* copy_;
  QPushButton* retry_;
};

}  // namespace halcyte
