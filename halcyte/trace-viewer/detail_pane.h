#pragma once

// The detail pane beside the timeline while an event is selected: a header
// with the request's method and URL and a close button, the five tab
// buttons, and the chosen tab's view in a scroll area. The tab is kept
// across selections.

#include <QWidget>
#include <array>

#include "Platform/core/main_executor.h"
#include "halcyte/trace-viewer/trace_view_model.h"

class QAbstractButton;
class QLabel;
class QScrollArea;
class QHBoxLayout;

namespace halcyte {

class TraceDetailPane final : public QWidget {
 public:
  TraceDetailPane(TraceViewModel& model, MainExecutor& executor, QWidget* parent = nullptr);
  QAbstractButton* closeButton() const { return close_; }
  QAbstractButton* tabButton(DetailTab tab) const;
  // The narrowest tab bar that shows every tab title whole.
  int tabBarMinimumWidth() const;
  // The current tab's view.
  QWidget* tabView() const;

 private:
  void rebuild();
  TraceViewModel& model_;
  MainExecutor& executor_;
  QHBoxLayout* header_ = nullptr;
  QWidget* badge_ = nullptr;
  QLabel* url_ = nullptr;
  QAbstractButton* close_ = nullptr;
  std::array<QAbstractButton*, 5> tabs_{};
  QScrollArea* scroll_ = nullptr;
};

}  // namespace halcyte
