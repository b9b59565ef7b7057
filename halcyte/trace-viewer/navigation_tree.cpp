/*
 * Turns a flat recording into the rows for one browser tab. tabEvents picks and orders the events;
 * navTree and documentLoads then walk that list with the same isDocumentLoad test, so tree and
 * strip agree on what a document is. The results are pointers to the caller's events, which must
 * stay in place while the results are used.
 */
#include "halcyte/trace-viewer/navigation_tree.h"

#include <algorithm>

#include "SandboxEngine/matching/unicode_text.h"

namespace halcyte {

bool isDocumentLoad(const TraceEvent& event) {
  if (unicode::uppercased(event.method) == "NAVIGATE") return true;
  if (event.navType) return true;
  return event.mimeType && event.mimeType->find("html") != std::string::npos &&
         (!event.documentUrl || *event.documentUrl == event.url);
}

std::vector<const TraceEvent*> tabEvents(const TraceEvent& event, const std::vector<TraceEvent>& allEvents) {
  if (!event.tabId) return {&event};
  std::vector<const TraceEvent*> events;
  for (const TraceEvent& candidate : allEvents) {
    if (candidate.tabId == event.tabId) events.push_back(&candidate);
  }
  std::stable_sort(events.begin(), events.end(),
                   [](const TraceEvent* a, const TraceEvent* b) { return a->timestamp < b->timestamp; });
  return events;
}

std::vector<NavNode> navTree(const std::vector<const TraceEvent*>& tabEvents) {
  std::vector<NavNode> tree;
  std::optional<NavNode> document;
  for (const TraceEvent* event : tabEvents) {
    if (isDocumentLoad(*event)) {
      // The moved-from node leaves the optional engaged, so the assignment that follows must
      // replace it.
      if (document) tree.push_back(std::move(*document));
      document = NavNode{event, true, {}};
    } else if (document) {
      document->children.push_back(NavNode{event, false, {}});
    } else {
      tree.push_back(NavNode{event, false, {}});
    }
  }
  // No later load closes the last document, so it is pushed here.
  if (document) tree.push_back(std::move(*document));
  return tree;
}

std::vector<const TraceEvent*> documentLoads(const std::vector<const TraceEvent*>& tabEvents) {
  std::vector<const TraceEvent*> documents;
  for (const TraceEvent* event : tabEvents) {
    if (isDocumentLoad(*event)) documents.push_back(event);
  }
  return documents;
}

}  // namespace halcyte
