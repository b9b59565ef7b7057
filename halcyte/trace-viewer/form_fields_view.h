#pragma once

// The Form Fields tab: the captured fields of a submitted form and, when the
// request has a body, each field's captured value against the value sent.
// Password values show as one bullet per character in both places.

#include <QWidget>

#include "Platform/core/main_executor.h"
#include "SandboxEngine/trace/trace_event.h"

namespace halcyte {

class FormFieldsDetailView final : public QWidget {
 public:
  FormFieldsDetailView(const TraceEvent& event, MainExecutor& executor, QWidget* parent = nullptr);
};

}  // namespace halcyte
