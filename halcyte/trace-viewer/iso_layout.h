#pragma once

// The flow graph's page layout: one browser tab's navigation history as an
// isometric city. Every page the tab loaded is a building on an integer grid,
// the requests made while it was current are its sub-requests, and each step
// from one page to the next is a connection. Pure and Qt-free: the canvas
// draws what this computes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "SandboxEngine/trace/trace_event.h"
#include "halcyte/trace-viewer/trace_classification.h"

namespace halcyte {

struct IsoBuilding {
  std::string id;  // the page event's, or "root" for a tab without pages
  std::string url;
  std::string hostname;
  std::string displayLabel;
  double timestamp = 0;
  std::optional<std::string> navType;
  std::optional<std::int64_t> statusCode;
  std::string method;  // "GET" for an empty one
  std::vector<const TraceEvent*> subRequests;  // into the events the layout was built from
  bool isStart = false;
  std::int64_t gridX = 0, gridY = 0;

  // Green for the start, red for errors, purple for redirects, orange for
  // form submissions and POSTs, blue otherwise.
  NamedColor color() const;
  // Floors stacked for the number of sub-requests: 1 to 8.
  int floors() const;
  bool isPost() const;  // a POST or a form submission, which carries the "POST" badge
};

struct IsoConnection {
  std::int64_t fromX = 0, fromY = 0;
  std::int64_t toX = 0, toY = 0;
  std::string label;  // the step's navigation type, or "→"
  bool isRedirect = false;
};

// The layout refers to the events it was built from, without copying them:
// they must outlive it.
struct IsoLayout {
  std::vector<IsoBuilding> buildings;      // in time order; the first is the start
  std::vector<IsoConnection> connections;  // one per building after the first

  // The layout of the events of `tabId` (every event when absent).
  static IsoLayout build(const std::vector<TraceEvent>& events, std::optional<std::int64_t> tabId);
  static IsoLayout build(std::vector<TraceEvent>&& events, std::optional<std::int64_t> tabId) = delete;
};

// The number of floors for `subRequests` sub-requests.
int isoFloors(std::size_t subRequests);

// The page detail panel's colours: 2xx green, 3xx purple, 4xx and 5xx red,
// anything else gray; GET blue, POST orange, PUT yellow, DELETE red (by the
// upper-cased method), anything else secondary.
NamedColor isoStatusColor(std::int64_t code);
NamedColor isoMethodColor(std::string_view method);

}  // namespace halcyte
