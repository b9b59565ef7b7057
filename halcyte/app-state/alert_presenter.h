#pragma once

// Modal alerts of the application: the text, style and buttons of one alert,
// and the presenter that shows it. Alerts are modal; the first button is the
// default answer. A sheet is modal to one window and answers through a
// callback; an application-modal alert blocks its caller (in a nested loop)
// until answered. Tests script the answers (testing/fake_alert_presenter.h).

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class QWidget;

namespace halcyte {

struct Alert {
  enum class Style { informational, warning, critical };

  Style style = Style::warning;
  std::string messageText;
  std::string informativeText;
  // Button titles in order; the first is the default. None: a single "OK".
  std::vector<std::string> buttons;
  // When set, a suppression check box with this title is shown, unticked.
  std::optional<std::string> suppressionTitle;

  // A pop-up list below the texts (a chooser). A separator, or an entry that
  // is not enabled (a header), cannot be chosen.
  struct Choice {
    std::string title;
    bool enabled = true;
    bool separator = false;
    std::string iconName;  // a desktop icon theme name; empty: none
  };
  std::vector<Choice> choices;
  std::optional<std::size_t> initialChoice;  // index into choices
  // Selectable, wrapped text below the pop-up; it scrolls once it needs
  // more than ten lines.
  std::optional<std::string> detailText;
};

struct AlertResponse {
  std::size_t button = 0;   // index into Alert::buttons (0 for the lone "OK")
  bool suppressed = false;  // the suppression box was ticked when the alert ended
  std::optional<std::size_t> choice;  // the selected entry of Alert::choices
};

class AlertPresenter {
 public:
  using Completion = std::function<void(AlertResponse)>;

  virtual ~AlertPresenter() = default;

  // Application-modal: returns when the user has answered.
  virtual AlertResponse runModal(const Alert& alert) = 0;

  // A sheet on `window` (modal to that window only); `done` runs on the main
  // thread with the answer. Without a window the alert is application-modal
  // and `done` runs before this returns.
  virtual void beginSheet(const Alert& alert, QWidget* window, Completion done) = 0;

  // True while a modal window (an alert, a sheet, a dialog) is up.
  virtual bool modalWindowUp() const = 0;
};

}  // namespace halcyte
