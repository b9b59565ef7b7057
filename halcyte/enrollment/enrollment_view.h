#pragma once

// The window through which a user enrols this machine from the running
// application: the six-word code from the organisation's administrator, the
// device name it is registered under, an "Advanced" disclosure with another
// control-plane server, Cancel and Enroll. Enroll hands the request to the
// application state, shows a spinner while it runs and the error of a failed
// attempt below the form; success closes the window through `onDone`.
//
// A dialog so that Return presses Enroll (when enabled) and Escape cancels.
// Main thread only. A submitted attempt runs to its end even when the window
// closes first; its result then finds no window.

#include <QDialog>
#include <QPointer>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;

namespace halcyte {

class AppState;
class MiniSpinner;

class EnrollmentView : public QDialog {
 public:
  // `defaultServerURL` is the server field's placeholder, read when drawn.
  EnrollmentView(std::shared_ptr<AppState> state, std::function<void()> onDone, const QString& deviceName,
                 std::function<std::string()> defaultServerURL, QWidget* parent = nullptr);

  // What submit() hands to the application state.
  struct Request {
    std::string code;                      // trimmed
    std::optional<std::string> serverURL;  // trimmed, a bare host as https://; none when empty
    std::optional<std::string> deviceName;  // as typed
  };
  // Throws EnrollmentServerURLError for a server field that names no server.
  Request request() const;

  bool inFlight() const { return inFlight_; }
  const std::optional<QString>& errorMessage() const { return errorMessage_; }
  void submit();

  // The parts, for the window's tests.
  QLineEdit* codeField() const { return code_; }
  QLineEdit* deviceField() const { return device_; }
  QLineEdit* serverField() const { return server_; }
  QToolButton* advancedToggle() const { return advanced_; }
  QPushButton* enrollButton() const { return enroll_; }
  QPushButton* cancelButton() const { return cancel_; }
  QLabel* errorLine() const { return error_; }

  // "EnrollmentView": the context of the window's texts in the string table.
  static constexpr const char* textContext = "EnrollmentView";

 protected:
  void reject() override;  // Escape and the window's close button: Cancel
  void showEvent(QShowEvent* event) override;

 private:
  void refresh();
  void setAdvancedShown(bool shown);

  std::shared_ptr<AppState> state_;
  std::function<void()> onDone_;
  std::function<std::string()> defaultServerURL_;
  bool inFlight_ = false;
  std::optional<QString> errorMessage_;

  QLineEdit* code_ = nullptr;
  QLineEdit* device_ = nullptr;
  QLineEdit* server_ = nullptr;
  QToolButton* advanced_ = nullptr;
  QWidget* advancedBody_ = nullptr;
  QLabel* error_ = nullptr;
  QPushButton* cancel_ = nullptr;
  QPushButton* enroll_ = nullptr;
  MiniSpinner* spinner_ = nullptr;
};

// The delegate's side: one enrolment window at a time, opened (or brought to
// the front, fields kept) on request and forgotten when done.
class EnrollmentWindowHost {
 public:
  EnrollmentWindowHost(std::shared_ptr<AppState> state, std::function<std::optional<std::string>()> computerName,
                       std::function<std::string()> defaultServerURL);
  ~EnrollmentWindowHost();

  void show();
  EnrollmentView* window() const { return window_; }

 private:
  std::shared_ptr<AppState> state_;
  std::function<std::optional<std::string>()> computerName_;
  std::function<std::string()> defaultServerURL_;
  QPointer<EnrollmentView> window_;
};

}  // namespace halcyte
