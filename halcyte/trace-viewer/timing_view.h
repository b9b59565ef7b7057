#pragma once

// The Timing tab: when the request started (after the timeline's origin and
// on the local wall clock), how long it took with a bar that shows slow
// requests, when it completed, and its browser tab.

#include <QWidget>
#include <string>

#include "SandboxEngine/trace/trace_event.h"

namespace halcyte {

// "HH:mm:ss.zzz" of the instant in the local time zone.
std::string absoluteTimeText(double timestamp);

class TimingDetailView final : public QWidget {
 public:
  TimingDetailView(const TraceEvent& event, double baseTimestamp, QWidget* parent = nullptr);
};

}  // namespace halcyte
