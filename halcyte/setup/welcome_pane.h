#pragma once

// The pane before the first install: what the application does in three
// rows and the "Get Started" button, which runs `onStart`; Return and Enter
// press it wherever the focus is in the window while the pane is shown.

#include <QCoreApplication>
#include <QWidget>
#include <functional>

class QPushButton;

namespace halcyte {

class WelcomePane : public QWidget {
  Q_DECLARE_TR_FUNCTIONS(WelcomePane)

 public:
  explicit WelcomePane(std::function<void()> onStart, QWidget* parent = nullptr);

  QPushButton* startButton() const { return start_; }

 private:
  QPushButton* start_;
};

}  // namespace halcyte
