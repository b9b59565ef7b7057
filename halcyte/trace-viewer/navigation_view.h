#pragma once

// The Navigation tab: the selected event's browser tab, its document loads
// as a strip joined by arrows, and the tab's request tree with the selected
// request highlighted.

#include <QWidget>
#include <vector>

#include "Platform/core/main_executor.h"
#include "SandboxEngine/trace/trace_event.h"

namespace halcyte {

class NavigationDetailView final : public QWidget {
 public:
  NavigationDetailView(const TraceEvent& event, const std::vector<TraceEvent>& allEvents, MainExecutor& executor,
                       QWidget* parent = nullptr);
};

}  // namespace halcyte
