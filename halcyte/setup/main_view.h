#pragma once

// The setup window: an ordinary decorated window titled "Halcyte" that
// follows the application state. It shows the setup layout (the step rail
// beside one pane, 720 × 460) once a setup phase was seen, else the starting
// panel, with the menu bar the application gives it (in its top-level
// layout) above either; "Get Started" calls AppState::startInit and "Try
// Again" AppState::checkState. Everything it decides comes from SetupModel.

#include <QWidget>
#include <functional>
#include <memory>

#include "halcyte/app-state/app_state.h"
#include "halcyte/setup/setup_model.h"

namespace halcyte {

class Clipboard;
class SetupRail;
class StartingPanel;

class MainView : public QWidget {
 public:
  explicit MainView(std::shared_ptr<AppState> state, Clipboard& clipboard, QWidget* parent = nullptr);
  ~MainView() override;

  // Called instead of closing when the user closes the window.
  void setOnClose(std::function<void()> onClose) { onClose_ = std::move(onClose); }

  // The setup layout's size; the window is that high plus its menu bar's height.
  static constexpr QSize setupLayoutSize{720, 460};

  const SetupModel& model() const { return model_; }
  // What is on screen: the rail and the pane of the setup layout, or the starting panel.
  SetupRail* rail() const { return rail_; }
  QWidget* pane() const { return pane_; }
  SetupModel::Pane paneKind() const { return paneKind_; }
  StartingPanel* startingPanel() const { return starting_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  SetupModel::Inputs inputs() const;
  void stateChanged(AppState::Property property);
  void refresh();
  void showSetupLayout();
  void showStartingPanel();
  void refreshPane();
  void dropContent();

  std::shared_ptr<AppState> state_;
  Clipboard& clipboard_;
  AppState::ObserverId observer_ = 0;
  std::function<void()> onClose_;
  SetupModel model_;
  bool appeared_ = false;

  QWidget* content_ = nullptr;
  SetupRail* rail_ = nullptr;
  QWidget* paneHost_ = nullptr;
  QWidget* pane_ = nullptr;
  SetupModel::Pane paneKind_ = SetupModel::Pane::progress;
  StartingPanel* starting_ = nullptr;
};

}  // namespace halcyte
