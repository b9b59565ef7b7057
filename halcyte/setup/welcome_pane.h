#pragma once

// The pane before the first install: what the application does in three
// rows and the "Get Started" button (also Return), which runs `onStart`.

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

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  QPushButton* start_;
};

}  // namespace halcyte
