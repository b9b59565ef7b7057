/*
 * Defines the choices behind the viewer's filters and detail tabs, and parses a typed time. Each
 * filter has a list of its values in fixed order and a raw value; looking a filter up from a raw
 * value walks that list, so the two directions cannot disagree. The matches functions then test a
 * method or an event against one filter. The lists are built on first use and returned by
 * reference, which stays valid until the program ends.
 */
#include "halcyte/trace-viewer/trace_filters.h"

#include <charconv>
#include <cmath>

namespace halcyte {
namespace {

// Changes only a to z and leaves other bytes alone, so the result does not depend on the locale.
std::string asciiUpper(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper;
}

}  // namespace

// A filter missing from this list could not be found by methodFilterFrom, so a new enumerator has
// to be added here as well as in rawValue.
const std::vector<MethodFilter>& allMethodFilters() {
  static const std::vector<MethodFilter> all = {MethodFilter::get, MethodFilter::post, MethodFilter::put,
                                                MethodFilter::delete_, MethodFilter::other};
  return all;
}

std::string_view rawValue(MethodFilter filter) {
  switch (filter) {
    case MethodFilter::get:
      return "GET";
    case MethodFilter::post:
      return "POST";
    case MethodFilter::put:
      return "PUT";
    case MethodFilter::delete_:
      return "DELETE";
    case MethodFilter::other:
      return "OTHER";
  }
  return "OTHER";
}

// The comparison is exact and case-sensitive: "GET" is found, "get" gives nullopt.
std::optional<MethodFilter> methodFilterFrom(std::string_view raw) {
  for (MethodFilter filter : allMethodFilters()) {
    if (rawValue(filter) == raw) return filter;
  }
  return std::nullopt;
}

bool matches(MethodFilter filter, std::string_view method) {
  // Methods are ASCII tokens; a non-ASCII letter never equals one of the four.
  std::string upper = asciiUpper(method);
  if (filter != MethodFilter::other) return upper == rawValue(filter);
  // The complement of the named methods, so each method matches exactly one filter; "HEAD" and an
  // empty method both land here.
  return upper != "GET" && upper != "POST" && upper != "PUT" && upper != "DELETE";
}

const std::vector<StatusFilter>& allStatusFilters() {
  static const std::vector<StatusFilter> all = {StatusFilter::s2xx, StatusFilter::s3xx, StatusFilter::s4xx,
                                                StatusFilter::s5xx, StatusFilter::error};
  return all;
}

// For the code filters this is the hundreds digit, which matches() multiplies by 100; changing a
// value would change which codes match.
int rawValue(StatusFilter filter) {
  switch (filter) {
    case StatusFilter::s2xx:
      return 2;
    case StatusFilter::s3xx:
      return 3;
    case StatusFilter::s4xx:
      return 4;
    case StatusFilter::s5xx:
      return 5;
    case StatusFilter::error:
      return 0;
  }
  return 0;
}

std::optional<StatusFilter> statusFilterFrom(int raw) {
  for (StatusFilter filter : allStatusFilters()) {
    if (rawValue(filter) == raw) return filter;
  }
  return std::nullopt;
}

std::string_view title(StatusFilter filter) {
  switch (filter) {
    case StatusFilter::s2xx:
      return "2xx";
    case StatusFilter::s3xx:
      return "3xx";
    case StatusFilter::s4xx:
      return "4xx";
    case StatusFilter::s5xx:
      return "5xx";
    case StatusFilter::error:
      return "Error";
  }
  return "";
}

bool matches(StatusFilter filter, const TraceEvent& event) {
  // Looks only at the error text, so an event with code 500 and an error matches both the 5xx and
  // the error filter.
  if (filter == StatusFilter::error) return event.errorText.has_value();
  if (!event.statusCode) return false;
  // For 4xx the raw value 4 gives 400, and codes from 400 to 499 match.
  std::int64_t low = rawValue(filter) * 100;
  return *event.statusCode >= low && *event.statusCode <= low + 99;
}

const std::vector<DetailTab>& allDetailTabs() {
  static const std::vector<DetailTab> all = {DetailTab::request, DetailTab::response, DetailTab::formFields,
                                             DetailTab::navigation, DetailTab::timing};
  return all;
}

std::string_view title(DetailTab tab) {
  switch (tab) {
    case DetailTab::request:
      return "Request";
    case DetailTab::response:
      return "Response";
    case DetailTab::formFields:
      return "Form Fields";
    case DetailTab::navigation:
      return "Navigation";
    case DetailTab::timing:
      return "Timing";
  }
  return "";
}

// Accepts one optional sign and then a number that fills the whole text: "+1.5" gives 1.5 and
// "-2e3" gives -2000, while "1.5s", " 1" and an empty text give nullopt.
std::optional<double> parseTimeText(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // from_chars takes neither a "+" nor a second sign; "nan" is refused below.
  if (digits.empty() || digits.front() == '+' || digits.front() == '-') return std::nullopt;
  double value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value,
                                      std::chars_format::general);
  // The end check refuses trailing characters, which from_chars would otherwise leave unread
  // without an error. A number too large for a double comes back as an error and is refused too.
  if (error != std::errc() || end != digits.data() + digits.size() || std::isnan(value)) return std::nullopt;
  return negative ? -value : value;
}

}  // namespace halcyte
