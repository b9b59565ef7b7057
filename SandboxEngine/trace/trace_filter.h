#pragma once

// Which stored trace events a query returns. A field that is empty or absent
// sets no condition; all conditions that are set must hold together. Values
// are only ever bound as SQL parameters, and the text filters match their
// text literally ("%" and "_" are not wildcards).

#include <cstdint>
#include <optional>
#include <set>
#include <string>

namespace halcyte {

struct TraceFilter {
  std::optional<std::string> searchText;  // the URL contains it (ASCII letters ignore case)
  std::set<std::string> hostnames;        // the stored host name is one of them
  std::set<std::string> methods;          // the method is one of them, exactly
  std::set<std::int64_t> statusCategories;  // the status code's hundreds digit (4: 400-499)
  std::optional<std::string> bodyContent;   // a stored request or response body contains it
  std::optional<double> timeStart;          // timestamp at or after, seconds since 1970
  std::optional<double> timeEnd;            // timestamp at or before
  std::optional<std::int64_t> tabId;        // the tab identifier equals it
  std::optional<std::string> documentUrl;   // the document URL equals it exactly

  // Every field empty: matches every event.
  static const TraceFilter all;
};

}  // namespace halcyte
