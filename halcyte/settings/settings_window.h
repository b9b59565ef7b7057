#pragma once

// The app-wide Settings window: a fixed 620 x 480 window with the sidebar of
// the eight panes on the left and the selected pane, scrolling, on the right.
// A thin view over SettingsModel: controls write through the model, and every
// change the model reports redraws the pane. The "Rebuild required", reset
// and unenrol confirmations are sheets on this window.

#include <QWidget>
#include <memory>
#include <optional>
#include <string>

#include "halcyte/settings/settings_model.h"

class QListWidget;
class QScrollArea;

namespace halcyte {

class AlertPresenter;
class SettingsPane;

class SettingsWindow : public QWidget {
 public:
  struct Environment {
    MainExecutor& executor;
    UserDefaults& defaults;
    AlertPresenter& alerts;
    Clipboard& clipboard;
    SettingsHost host;
    std::shared_ptr<SettingsAppState> state;  // none: rendering only
  };

  static constexpr int kWidth = 620;
  static constexpr int kHeight = 480;
  static constexpr int kSidebarWidth = 160;

  SettingsWindow(Environment environment, const std::optional<std::string>& initialPane, QWidget* parent = nullptr);
  ~SettingsWindow() override;

  SettingsModel& model() { return *model_; }
  QListWidget* sidebar() const { return sidebar_; }
  QScrollArea* detail() const { return detail_; }
  SettingsPane* pane() const { return pane_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void showPane();
  void redraw();
  void present(SettingsModel::Confirmation confirmation);

  AlertPresenter& alerts_;
  std::unique_ptr<SettingsModel> model_;
  QListWidget* sidebar_ = nullptr;
  QScrollArea* detail_ = nullptr;
  SettingsPane* pane_ = nullptr;
  std::optional<AppSettingsCategory> shownCategory_;
};

}  // namespace halcyte
