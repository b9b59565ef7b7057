#pragma once

// One prepared SQLite statement, finalized when the object dies. Values reach
// SQL only through bound parameters. Parameters are numbered from 1 and result
// columns from 0, as in SQLite.
//
// A statement belongs to the SQLiteDatabase that prepared it and must not be
// used after that database is closed; like the database it is used from one
// sequence at a time.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "Platform/core/result.h"
#include "Platform/sqlite/sqlite_error.h"

struct sqlite3_stmt;

namespace halcyte {

// A value for a parameter: NULL, a 64-bit integer, a float or a text.
using SQLiteValue = std::variant<std::monostate, std::int64_t, double, std::string>;

class SQLiteStatement {
 public:
  enum class Step { row, done };

  SQLiteStatement() = default;
  explicit SQLiteStatement(sqlite3_stmt* statement) : statement_(statement) {}
  SQLiteStatement(SQLiteStatement&& other) noexcept;
  SQLiteStatement& operator=(SQLiteStatement&& other) noexcept;
  SQLiteStatement(const SQLiteStatement&) = delete;
  SQLiteStatement& operator=(const SQLiteStatement&) = delete;
  ~SQLiteStatement();

  bool valid() const { return statement_ != nullptr; }

  Result<void, SQLiteError> bindNull(int index);
  Result<void, SQLiteError> bindInt64(int index, std::int64_t value);
  Result<void, SQLiteError> bindDouble(int index, double value);
  // SQLite copies the text; `value` need not outlive the call.
  Result<void, SQLiteError> bindText(int index, std::string_view value);
  Result<void, SQLiteError> bind(int index, const SQLiteValue& value);
  // An absent optional binds NULL.
  Result<void, SQLiteError> bindOptionalText(int index, const std::optional<std::string>& value);
  Result<void, SQLiteError> bindOptionalInt64(int index, const std::optional<std::int64_t>& value);
  Result<void, SQLiteError> bindOptionalDouble(int index, const std::optional<double>& value);

  // Makes the statement ready to run again and clears every binding. The
  // outcome of the previous run was already reported by step().
  void reset();

  // Runs the statement to its next row or to completion.
  Result<Step, SQLiteError> step();
  // Runs a statement that returns no rows to completion.
  Result<void, SQLiteError> run();

  // Column access for the current row.
  bool isNull(int column) const;
  std::int64_t int64(int column) const;
  double real(int column) const;
  // The text of a column; NULL reads as the empty string. The view lives until
  // the next step() or reset().
  std::string_view textView(int column) const;
  std::string text(int column) const { return std::string(textView(column)); }
  std::optional<std::string> optionalText(int column) const;
  std::optional<std::int64_t> optionalInt64(int column) const;
  std::optional<double> optionalReal(int column) const;

 private:
  SQLiteError errorFor(int code) const;
  Result<void, SQLiteError> check(int code) const;

  sqlite3_stmt* statement_ = nullptr;
};

}  // namespace halcyte
