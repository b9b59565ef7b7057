#pragma once

// The Request and Response tabs of the detail pane, with the header table
// and the read-only body view they are built from.

#include <QPlainTextEdit>
#include <QWidget>
#include <optional>
#include <string>

#include "Platform/core/main_executor.h"
#include "SandboxEngine/trace/trace_event.h"

namespace halcyte {

// Header rows by lower-cased name, names in blue, odd rows faintly tinted.
class HeadersTable final : public QWidget {
 public:
  explicit HeadersTable(const TraceEvent::Headers& headers, QWidget* parent = nullptr);
};

// A body: pretty-printed when it is JSON within the limits, else as captured;
// scrolls both ways and grows up to 300 points tall.
class SyntaxTextView final : public QPlainTextEdit {
 public:
  SyntaxTextView(const std::string& text, const std::optional<std::string>& mimeHint, QWidget* parent = nullptr);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
};

// URL, origin, request headers and body; "No request details captured." when there are none.
class RequestDetailView final : public QWidget {
 public:
  RequestDetailView(const TraceEvent& event, MainExecutor& executor, QWidget* parent = nullptr);
};

// Status line, error banner, response headers and body; "No response captured." when there are none.
class ResponseDetailView final : public QWidget {
 public:
  ResponseDetailView(const TraceEvent& event, MainExecutor& executor, QWidget* parent = nullptr);
};

}  // namespace halcyte
