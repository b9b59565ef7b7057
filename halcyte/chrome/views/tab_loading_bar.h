#pragma once

// The active pill's loading fill: a capsule in the accent colour at 28%,
// as wide as the timeline's progress, faded by its opacity. It repaints on
// the executor's clock only while the timeline moves; at rest it costs
// nothing.

#include <QWidget>

#include "Platform/core/main_executor.h"
#include "halcyte/chrome/tab_loading_timeline.h"

namespace halcyte {

class TabLoadingBar final : public QWidget {
 public:
  TabLoadingBar(MainExecutor& executor, QWidget* parent = nullptr);
  void setActive(bool active) { timeline_.setActive(active); }
  const TabLoadingTimeline& timeline() const { return timeline_; }
  bool isTicking() const { return ticker_.active(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void tick();
  MainExecutor& executor_;
  TabLoadingTimeline timeline_;
  ScopedTimer ticker_;
};

}  // namespace halcyte
