#pragma once

// The trace viewer's filter choices: the method and status chips, the detail
// pane's tabs, and how a typed time bound is read. Plain C++.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "SandboxEngine/trace/trace_event.h"

namespace halcyte {

enum class MethodFilter { get, post, put, delete_, other };

// Every case in chip order.
const std::vector<MethodFilter>& allMethodFilters();
// "GET", "POST", "PUT", "DELETE", "OTHER".
std::string_view rawValue(MethodFilter filter);
// An exact match of one of the five raw values, else nothing.
std::optional<MethodFilter> methodFilterFrom(std::string_view raw);
// True when the method, upper-cased, is the chip's method ("OTHER": none of the four).
bool matches(MethodFilter filter, std::string_view method);

enum class StatusFilter { s2xx, s3xx, s4xx, s5xx, error };

const std::vector<StatusFilter>& allStatusFilters();
// 2, 3, 4, 5 and 0 for the error chip.
int rawValue(StatusFilter filter);
std::optional<StatusFilter> statusFilterFrom(int raw);
// "2xx" ... "5xx", "Error".
std::string_view title(StatusFilter filter);
// A code in the chip's hundred; for the error chip an error text, whatever the code.
bool matches(StatusFilter filter, const TraceEvent& event);

enum class DetailTab { request, response, formFields, navigation, timing };

const std::vector<DetailTab>& allDetailTabs();
// The tab's title: "Request", "Response", "Form Fields", "Navigation", "Timing".
std::string_view title(DetailTab tab);

// A time bound as typed, in seconds: the whole text must be a decimal number
// (exponent allowed, one leading "+" or "-" allowed, no spaces). "inf" and
// "infinity" in any case are infinite bounds; "nan", hexadecimal forms and
// anything else set no bound.
std::optional<double> parseTimeText(std::string_view text);

}  // namespace halcyte
