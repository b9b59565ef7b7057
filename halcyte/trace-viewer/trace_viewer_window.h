#pragma once

// The trace viewer window: a two-row toolbar that edits the filters and
// carries the export, clear and flow-graph commands, over a split view of
// the timeline and, while an event is selected, its detail pane. Built over
// one recording; nothing is pushed into it later. Closing hides it, so a
// host may show it again.

#include <QWidget>
#include <map>
#include <memory>

#include "Platform/core/main_executor.h"
#include "halcyte/app-state/alert_presenter.h"
#include "halcyte/trace-viewer/trace_view_model.h"

class QAbstractButton;
class QLabel;
class QLineEdit;
class QMenu;
class QSplitter;
class QToolButton;

namespace halcyte {

class FilterChip;
class SearchField;
class TimelineTable;
class TraceDetailPane;

class TraceViewerWindow final : public QWidget {
 public:
  enum class Command { flow, exportJSON, exportDB, clear };

  // `size` is the window's size when first shown (the hosts use 1200 × 700).
  TraceViewerWindow(TraceViewModel::Host host, MainExecutor& executor, AlertPresenter& alerts,
                    QSize size = QSize(1200, 700), QWidget* parent = nullptr);
  ~TraceViewerWindow() override;

  TraceViewModel& model() { return *model_; }
  QSize sizeHint() const override { return size_; }

  // The parts a user works with, for the host's and the tests' use.
  SearchField* urlField() const { return urlField_; }
  SearchField* bodyField() const { return bodyField_; }
  QAbstractButton* bodySearchToggle() const { return bodyToggle_; }
  QLabel* countLabel() const { return count_; }
  QAbstractButton* commandButton(Command command) const;
  FilterChip* methodChip(MethodFilter filter) const;
  FilterChip* statusChip(StatusFilter filter) const;
  QToolButton* tabMenuButton() const { return tabMenu_; }
  QToolButton* hostsMenuButton() const { return hostsMenu_; }
  QLineEdit* timeFromField() const { return timeFrom_; }
  QLineEdit* timeToField() const { return timeTo_; }
  QAbstractButton* resetButton() const { return reset_; }
  TimelineTable* timeline() const { return timeline_; }
  TraceDetailPane* detailPane() const { return detail_; }
  QSplitter* splitter() const { return splitter_; }

 private:
  QWidget* buildToolbar();
  QToolButton* menuButton(const QString& symbol);
  void styleMenuButton(QToolButton* button, const QString& symbol, const QString& text, bool chosen);
  void rebuildMenus();
  void refresh();
  void confirmClear();

  std::unique_ptr<TraceViewModel> model_;
  MainExecutor& executor_;
  AlertPresenter& alerts_;
  QSize size_;

  SearchField* urlField_ = nullptr;
  SearchField* bodyField_ = nullptr;
  QAbstractButton* bodyToggle_ = nullptr;
  QLabel* count_ = nullptr;
  std::map<Command, QAbstractButton*> commands_;
  std::map<MethodFilter, FilterChip*> methodChips_;
  std::map<StatusFilter, FilterChip*> statusChips_;
  QToolButton* tabMenu_ = nullptr;
  QWidget* tabMenuDivider_ = nullptr;
  QToolButton* hostsMenu_ = nullptr;
  QLineEdit* timeFrom_ = nullptr;
  QLineEdit* timeTo_ = nullptr;
  QAbstractButton* reset_ = nullptr;
  TimelineTable* timeline_ = nullptr;
  TraceDetailPane* detail_ = nullptr;
  QSplitter* splitter_ = nullptr;
};

}  // namespace halcyte
