#pragma once

// The pane while the browser image is installed and while the browser engine
// starts: the header chosen by the install reason, the whole percentage when
// there is a finite progress value, the brand bar, the status line (with a
// spinner while launching or without progress) and the details toggle with
// the details box, which enters and leaves on a spring. The toggle is the
// pane's only state.

#include <QCoreApplication>
#include <QWidget>
#include <optional>
#include <string>
#include <vector>

#include "halcyte/app-state/app_state.h"

class QAbstractButton;
class QLabel;

namespace halcyte {

class BrandProgressBar;
class Clipboard;
class DetailsBox;
class MiniSpinner;
class PaneHeader;
class Transition;

class ProgressPane : public QWidget {
  Q_DECLARE_TR_FUNCTIONS(ProgressPane)

 public:
  struct Values {
    AppState::InstallReason reason = AppState::InstallReason::firstRun;
    std::string status;
    std::optional<double> progress;
    bool launching = false;
    std::vector<AppState::InitStep> steps;
    std::string consoleLog;
  };

  ProgressPane(Values values, Clipboard& clipboard, QWidget* parent = nullptr);

  // New values from the application state; the details stay as they are.
  void setValues(Values values);

  bool showsDetails() const { return showsDetails_; }
  // How far the details are in, from 0 (gone) to 1 (in place), and the
  // details chevron's rotation in degrees: both follow a spring.
  double revealed() const;
  double chevronAngle() const;

  // For tests and the shot catalogue.
  PaneHeader* header() const { return header_; }
  QWidget* percentage() const;
  QString percentageText() const;
  BrandProgressBar* bar() const { return bar_; }
  MiniSpinner* spinner() const { return spinner_; }
  QString statusText() const;
  QAbstractButton* detailsToggle() const { return toggle_; }
  DetailsBox* details() const { return details_; }

 private:
  void refresh();
  void toggleDetails();
  void placeDetails();

  Values values_;
  Clipboard& clipboard_;
  bool showsDetails_ = false;
  PaneHeader* header_;
  QWidget* percentage_;
  BrandProgressBar* bar_;
  MiniSpinner* spinner_;
  QLabel* status_;
  QAbstractButton* toggle_;
  DetailsBox* details_ = nullptr;
  QWidget* detailsSlot_;
  Transition* reveal_;
  double revealFrom_ = 0;
};

}  // namespace halcyte
