#pragma once

// Binding a statement's parameters in order from a list of values, so that a
// call site reads like the row it writes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/sqlite/sqlite_statement.h"

namespace halcyte::trace_sql {

inline Result<void, SQLiteError> bindOne(SQLiteStatement& s, int i, std::string_view v) { return s.bindText(i, v); }
inline Result<void, SQLiteError> bindOne(SQLiteStatement& s, int i, const std::string& v) {
  return s.bindText(i, std::string_view(v));
}
inline Result<void, SQLiteError> bindOne(SQLiteStatement& s, int i, const char* v) {
  return s.bindText(i, std::string_view(v));
}
inline Result<void, SQLiteError> bindOne(SQLiteStatement& s, int i, std::int64_t v) { return s.bindInt64(i, v); }
inline Result<void, SQLiteError> bindOne(SQLiteStatement& s, int i, double v) { return s.bindDouble(i, v); }
inline Result<void, SQLiteError> bindOne(SQLiteStatement& s, int i, const std::optional<std::string>& v) {
  return s.bindOptionalText(i, v);
}
inline Result<void, SQLiteError> bindOne(SQLiteStatement& s, int i, const std::optional<std::int64_t>& v) {
  return s.bindOptionalInt64(i, v);
}
inline Result<void, SQLiteError> bindOne(SQLiteStatement& s, int i, const std::optional<double>& v) {
  return s.bindOptionalDouble(i, v);
}

// Resets `statement`, binds `values` to parameters 1, 2, ... and runs it to
// completion. A statement that failed to prepare is a failure too.
template <class... Values>
Result<void, SQLiteError> runBound(SQLiteStatement& statement, const Values&... values) {
  if (!statement.valid()) return fail(SQLiteError{21 /* SQLITE_MISUSE */, "statement was not prepared"});
  statement.reset();
  Result<void, SQLiteError> bound;
  int index = 0;
  ((bound = bindOne(statement, ++index, values), bound.ok()) && ...);
  if (!bound) return bound;
  return statement.run();
}

}  // namespace halcyte::trace_sql
