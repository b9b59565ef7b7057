// The read side of TraceStore: filters turned into bound SQL conditions, and
// events rebuilt whole from their rows.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Platform/core/log.h"
#include "SandboxEngine/trace/trace_store.h"
#include "SandboxEngine/trace/trace_store_bind.h"
#include "SandboxEngine/trace/trace_store_sql.h"

namespace halcyte {
namespace {

// SQL conditions of a filter and the values of their parameters, in order.
struct WhereClause {
  std::string sql;  // "" or " WHERE ..."
  std::vector<SQLiteValue> bindings;
};

// A LIKE pattern that finds `text` anywhere, with the pattern characters of
// the text itself escaped so that they match only themselves.
std::string containsPattern(const std::string& text) {
  // The caller must pair the result with ESCAPE '\'. For "100%" the loop yields "100\%" and the
  // whole pattern is "%100\%%", where only the outer percent signs are wildcards.
  std::string pattern = "%";
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') pattern += '\\';
    pattern += c;
  }
  pattern += '%';
  return pattern;
}

// "?,?,?" for `count` parameters.
std::string placeholders(std::size_t count) {
  std::string text;
  // A count of 0 gives an empty string and so "IN ()", so callers ask only for sets that are not
  // empty.
  for (std::size_t i = 0; i < count; ++i) text += i == 0 ? "?" : ",?";
  return text;
}

// Builds the condition text and its values side by side: each branch must push its values in the
// order its question marks appear, since binding goes purely by position. Host names {a, b} with
// tab 2 give " WHERE e.hostname IN (?,?) AND e.tab_id = ?" and the three values a, b, 2.
WhereClause buildWhereClauses(const TraceFilter& filter) {
  std::vector<std::string> clauses;
  WhereClause where;
  auto& values = where.bindings;
  // An empty text counts as unset, so a cleared search field does not add a pointless "%%"
  // condition.
  if (filter.searchText && !filter.searchText->empty()) {
    clauses.push_back("e.url LIKE ? ESCAPE '\\'");
    values.emplace_back(containsPattern(*filter.searchText));
  }
  if (!filter.hostnames.empty()) {
    clauses.push_back("e.hostname IN (" + placeholders(filter.hostnames.size()) + ")");
    for (const auto& host : filter.hostnames) values.emplace_back(host);
  }
  if (!filter.methods.empty()) {
    clauses.push_back("e.method IN (" + placeholders(filter.methods.size()) + ")");
    for (const auto& method : filter.methods) values.emplace_back(method);
  }
  if (!filter.statusCategories.empty()) {
    std::string any;
    for (std::int64_t category : filter.statusCategories) {
      // Integer division keeps the hundreds digit: 404 / 100 is 4 and 199 / 100 is 1. A missing
      // status is NULL, which equals nothing, so such events drop out once a category is set.
      any += any.empty() ? "(e.status_code / 100 = ?)" : " OR (e.status_code / 100 = ?)";
      values.emplace_back(category);
    }
    // The outer parentheses keep the ORs together. AND binds tighter in SQL, so without them a
    // later condition would apply to the last category only.
    clauses.push_back("(" + any + ")");
  }
  if (filter.bodyContent && !filter.bodyContent->empty()) {
    // EXISTS lists and counts an event once even when both bodies match.
    clauses.push_back("EXISTS (SELECT 1 FROM bodies b WHERE b.event_id = e.id AND b.content LIKE ? ESCAPE '\\')");
    values.emplace_back(containsPattern(*filter.bodyContent));
  }
  if (filter.timeStart) {
    clauses.push_back("e.timestamp >= ?");
    values.emplace_back(*filter.timeStart);
  }
  if (filter.timeEnd) {
    clauses.push_back("e.timestamp <= ?");
    values.emplace_back(*filter.timeEnd);
  }
  if (filter.tabId) {
    clauses.push_back("e.tab_id = ?");
    values.emplace_back(*filter.tabId);
  }
  if (filter.documentUrl && !filter.documentUrl->empty()) {
    clauses.push_back("e.document_url = ?");
    values.emplace_back(*filter.documentUrl);
  }
  for (std::size_t i = 0; i < clauses.size(); ++i) where.sql += (i == 0 ? " WHERE " : " AND ") + clauses[i];
  return where;
}

// The indices follow the column order of trace_sql::kSelectEventColumns, so the two must change
// together. Headers, bodies and form fields stay unset here; loadDetails() adds them.
TraceEvent readEventRow(const SQLiteStatement& row) {
  TraceEvent event(row.text(0), row.real(1), row.text(2), row.text(3));
  event.hostname = row.optionalText(4);
  event.statusCode = row.optionalInt64(5);
  event.duration = row.optionalReal(6);
  event.mimeType = row.optionalText(7);
  event.initiator = row.optionalText(8);
  event.tabId = row.optionalInt64(9);
  event.errorText = row.optionalText(10);
  event.documentUrl = row.optionalText(11);
  event.frameUrl = row.optionalText(12);
  event.navType = row.optionalText(13);
  event.redirectFrom = row.optionalText(14);
  return event;
}

}  // namespace

// Defined outside the class because TraceFilter is still incomplete where the header declares it.
const TraceFilter TraceFilter::all{};

// Prepares afresh on each call, because the SQL text varies with the filter. One failed bind gives
// up the whole statement; otherwise the parameter would stay NULL and the query would quietly
// answer something else.
std::optional<SQLiteStatement> TraceStore::prepareFiltered(const std::string& sql,
                                                           const std::vector<SQLiteValue>& bindings) {
  auto statement = prepare(sql);
  if (!statement) return std::nullopt;
  for (std::size_t i = 0; i < bindings.size(); ++i) {
    // SQLite numbers parameters from 1, so bindings[0] goes to parameter 1.
    if (auto bound = statement->bind(static_cast<int>(i + 1), bindings[i]); !bound) {
      logFailure("bind error", bound.error());
      return std::nullopt;
    }
  }
  return statement;
}

// Returns normally both at the end of the rows and after an error, so a caller cannot tell a short
// result from a complete one.
void TraceStore::forEachRow(SQLiteStatement& statement, const std::function<void(const SQLiteStatement&)>& onRow) {
  for (;;) {
    auto step = statement.step();
    if (!step) {
      logFailure("query error", step.error());  // the rows read so far stand
      return;
    }
    if (*step == SQLiteStatement::Step::done) return;
    onRow(statement);
  }
}

std::vector<TraceEvent> TraceStore::queryEvents(const TraceFilter& filter) {
  // Also protects loadDetails(), which dereferences statements_; open() creates that only once the
  // database is open.
  if (!db_.valid()) return {};
  WhereClause where = buildWhereClauses(filter);
  // rowid orders events of equal timestamps by insertion.
  auto statement = prepareFiltered(std::string(trace_sql::kSelectEventColumns) + " FROM events e" + where.sql +
                                       " ORDER BY e.timestamp ASC, e.rowid ASC",
                                   where.bindings);
  if (!statement) return {};
  std::vector<TraceEvent> events;
  forEachRow(*statement, [&](const SQLiteStatement& row) { events.push_back(readEventRow(row)); });
  // Runs after the event rows are all read, with up to three lookups for each event: 100 events
  // mean up to 300 further statement runs.
  for (auto& event : events) loadDetails(event);
  return events;
}

void TraceStore::loadDetails(TraceEvent& event) {
  Statements& s = *statements_;
  // Each loader: reset, bind the id, read the rows; a failure leaves the part absent.
  auto rows = [&](SQLiteStatement& statement, auto&& onRow) {
    if (!statement.valid()) return;
    // SQLite refuses to bind to a statement that has been stepped and not reset, and these
    // statements are shared by all events.
    statement.reset();
    if (auto bound = statement.bindText(1, std::string_view(event.id)); !bound) {
      logFailure("bind error", bound.error());
      return;
    }
    forEachRow(statement, onRow);
    statement.reset();
  };
  rows(s.loadHeaders, [&](const SQLiteStatement& row) {
    if (row.isNull(1) || row.isNull(2)) return;
    std::string_view direction = row.textView(0);
    std::optional<TraceEvent::Headers>* headers = direction == trace_sql::kRequest    ? &event.requestHeaders
                                                  : direction == trace_sql::kResponse ? &event.responseHeaders
                                                                                      : nullptr;
    if (!headers) return;
    // The map is created by the first usable row, so an event stored with an empty header map
    // reads back with none at all.
    if (!*headers) headers->emplace();
    (**headers)[row.text(1)] = row.text(2);  // a name stored twice keeps the value read last
  });
  rows(s.loadBodies, [&](const SQLiteStatement& row) {
    std::string_view direction = row.textView(0);
    if (direction == trace_sql::kRequest) {
      event.postData = row.optionalText(1);
    } else if (direction == trace_sql::kResponse) {
      event.responseBody = row.optionalText(1);
      // Set only together with a response body row. A body inserted without the flag was stored
      // with 0 and reads back as false, not as absent.
      event.responseBodyTruncated = row.int64(2) != 0;
    }
  });
  rows(s.loadForms, [&](const SQLiteStatement& row) {
    // A list rather than a map, so rows with the same field name stay separate entries.
    if (!event.formFields) event.formFields.emplace();
    event.formFields->push_back({row.text(0), row.text(1), row.text(2)});
  });
}

// Shares buildWhereClauses() with queryEvents(), which keeps the count and the list in agreement;
// a new filter field needs adding only there. An error answers 0, the same as no match.
std::int64_t TraceStore::eventCount(const TraceFilter& filter) {
  if (!db_.valid()) return 0;
  WhereClause where = buildWhereClauses(filter);
  auto statement = prepareFiltered("SELECT COUNT(*) FROM events e" + where.sql, where.bindings);
  if (!statement) return 0;
  auto step = statement->step();
  if (!step) {
    logFailure("query error", step.error());
    return 0;
  }
  return *step == SQLiteStatement::Step::row ? statement->int64(0) : 0;
}

std::optional<double> TraceStore::firstTimestamp() {
  if (!db_.valid()) return std::nullopt;
  auto statement = prepare(trace_sql::kFirstTimestamp);
  if (!statement) return std::nullopt;
  auto step = statement->step();
  if (!step) {
    logFailure("query error", step.error());
    return std::nullopt;
  }
  // An empty store may answer with no row or with a row holding NULL, as SQL aggregates do; both
  // mean there is no time stamp.
  if (*step != SQLiteStatement::Step::row || statement->isNull(0)) return std::nullopt;
  return statement->real(0);
}

std::vector<std::string> TraceStore::distinctHostnames() {
  if (!db_.valid()) return {};
  auto statement = prepare(trace_sql::kDistinctHostnames);
  if (!statement) return {};
  std::vector<std::string> hostnames;
  forEachRow(*statement, [&](const SQLiteStatement& row) { hostnames.push_back(row.text(0)); });
  return hostnames;
}

}  // namespace halcyte
