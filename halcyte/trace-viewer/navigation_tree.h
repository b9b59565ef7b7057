#pragma once

// The Navigation tab's view of one browser tab: its events in time order,
// the document loads among them and the two-level request tree of documents
// with the sub-requests made while each was current. Plain C++.

#include <string>
#include <vector>

#include "SandboxEngine/trace/trace_event.h"

namespace halcyte {

// A navigation (method NAVIGATE in any case, or a navigation type), or an
// HTML response that is its own document.
bool isDocumentLoad(const TraceEvent& event);

// The events of the selected event's tab, by time with ties in recording
// order; only the event itself when it has no tab.
std::vector<const TraceEvent*> tabEvents(const TraceEvent& event, const std::vector<TraceEvent>& allEvents);

struct NavNode {
  const TraceEvent* event = nullptr;
  bool isDocument = false;
  std::vector<NavNode> children;  // only documents have them; children have none
};

// Documents with their sub-requests; sub-requests before the first document are top-level rows.
std::vector<NavNode> navTree(const std::vector<const TraceEvent*>& tabEvents);

// The flow strip's documents, in order.
std::vector<const TraceEvent*> documentLoads(const std::vector<const TraceEvent*>& tabEvents);

}  // namespace halcyte
