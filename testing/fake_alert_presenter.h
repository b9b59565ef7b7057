#pragma once

// AlertPresenter with scripted answers: each alert takes the next scripted
// response (an unscripted alert fails the test and answers the default
// button). Every alert is recorded with how it was presented, and a test can
// pretend that a modal window is up.

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <vector>

#include "halcyte/app-state/alert_presenter.h"

namespace halcyte::testing {

class FakeAlertPresenter final : public AlertPresenter {
 public:
  enum class Presentation { modal, sheet };

  struct Shown {
    Alert alert;
    Presentation presentation;
    QWidget* window = nullptr;  // the sheet's window
  };

  // Queues the answer to the next alert.
  void answer(std::size_t button, bool suppressed = false) { script_.push_back({button, suppressed}); }
  void answer(AlertResponse response) { script_.push_back(response); }

  // Sheets answer when the test says so, not at once.
  void holdSheets(bool hold) { holdSheets_ = hold; }
  // Answers the oldest held sheet with the next scripted response.
  void answerHeldSheet() {
    ASSERT_FALSE(held_.empty()) << "no sheet is waiting";
    auto done = std::move(held_.front());
    held_.pop_front();
    done(next());
  }

  void setModalWindowUp(bool up) { modalWindowUp_ = up; }

  // When set, each modal alert is also put up as a window and dismissed with
  // its scripted button by this, as the user would.
  std::function<void(const Alert& alert, std::size_t button)> showAsWindow;

  const std::vector<Shown>& shown() const { return shown_; }

  AlertResponse runModal(const Alert& alert) override {
    shown_.push_back({alert, Presentation::modal, nullptr});
    auto response = next();
    if (showAsWindow) showAsWindow(alert, response.button);
    return response;
  }

  void beginSheet(const Alert& alert, QWidget* window, Completion done) override {
    if (!window) {
      auto response = runModal(alert);
      if (done) done(response);
      return;
    }
    shown_.push_back({alert, Presentation::sheet, window});
    if (holdSheets_) {
      held_.push_back(std::move(done));
    } else if (done) {
      done(next());
    }
  }

  bool modalWindowUp() const override { return modalWindowUp_ || !held_.empty(); }

 private:
  AlertResponse next() {
    if (script_.empty()) {
      ADD_FAILURE() << "alert shown without a scripted answer: " << shown_.back().alert.messageText;
      return {};
    }
    auto response = script_.front();
    script_.pop_front();
    return response;
  }

  std::deque<AlertResponse> script_;
  std::deque<Completion> held_;
  std::vector<Shown> shown_;
  bool holdSheets_ = false;
  bool modalWindowUp_ = false;
};

}  // namespace halcyte::testing
