#pragma once

// The flow graph window: one session's trace as an isometric map of the
// pages a browser tab visited, with a tab picker, a page filter, a view
// reset and the colour legend above the map, and the selected page's
// details below it. Each call opens a new, independent window that deletes
// itself when closed.

#include <QWidget>
#include <functional>
#include <string>
#include <vector>

#include "halcyte/trace-viewer/iso_flow_state.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QStackedLayout;
class QToolButton;

namespace halcyte {

class BuildingDetailPanel;
class IsoCanvas;

using PinCallback = std::function<void(const std::string& url)>;

class IsoFlowView final : public QWidget {
 public:
  IsoFlowView(std::vector<TraceEvent> events, PinCallback onPin, QWidget* parent = nullptr);

  IsoFlowState& state() { return state_; }
  // For tests: the parts a user sees and uses.
  const std::vector<QPushButton*>& tabButtons() const { return tabButtons_; }
  QLineEdit* searchField() const { return search_; }
  QToolButton* resetButton() const { return reset_; }
  IsoCanvas* canvas() const { return canvas_; }
  BuildingDetailPanel* detailPanel() const { return panel_; }
  bool showsEmptyText() const;

  // Brings every part in line with the state.
  void refresh();

 protected:
  void keyPressEvent(QKeyEvent*) override;
  void showEvent(QShowEvent*) override;

 private:
  QWidget* makeToolbar();

  IsoFlowState state_;
  PinCallback onPin_;
  std::vector<QPushButton*> tabButtons_;
  QLineEdit* search_ = nullptr;
  QToolButton* reset_ = nullptr;
  QStackedLayout* area_ = nullptr;
  QWidget* backdrop_ = nullptr;
  IsoCanvas* canvas_ = nullptr;
  QLabel* empty_ = nullptr;
  QWidget* panelDivider_ = nullptr;
  BuildingDetailPanel* panel_ = nullptr;
  bool shownOnce_ = false;
};

// Opens the flow graph of `events` in a new window titled "Flow — " and
// `sessionName`; `onPin`, when given, gets the URL of each page pinned.
IsoFlowView* showFlowGraphWindow(std::vector<TraceEvent> events, const std::string& sessionName, PinCallback onPin = {});

}  // namespace halcyte
