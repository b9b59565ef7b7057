/*
 * Owns one compiled SQLite statement and turns SQLite's return codes into results. A caller binds
 * parameters, steps through the rows, reads columns of the current row, and resets before binding
 * again. Bind calls share one code check, while stepping has two successful outcomes and sorts
 * them itself. Plain column reads let SQLite convert the value; the optional ones test for NULL
 * first.
 */
#include "Platform/sqlite/sqlite_statement.h"

#include <sqlite3.h>

#include <utility>

namespace halcyte {

SQLiteStatement::SQLiteStatement(SQLiteStatement&& other) noexcept
    : statement_(std::exchange(other.statement_, nullptr)) {}

SQLiteStatement& SQLiteStatement::operator=(SQLiteStatement&& other) noexcept {
  // Without this test a self-move would finalize the statement and then keep the dangling pointer.
  if (this != &other) {
    sqlite3_finalize(statement_);
    statement_ = std::exchange(other.statement_, nullptr);
  }
  return *this;
}

// Finalizing null does nothing, so empty and moved-from statements need no test.
SQLiteStatement::~SQLiteStatement() { sqlite3_finalize(statement_); }

// The message is the connection's latest, so ask for it before another call on the same
// connection. With no statement there is no connection to ask, and the generic text for `code` is
// used.
SQLiteError SQLiteStatement::errorFor(int code) const {
  sqlite3* db = statement_ ? sqlite3_db_handle(statement_) : nullptr;
  return SQLiteError{code, db ? sqlite3_errmsg(db) : sqlite3_errstr(code)};
}

// Fits only calls whose success is SQLITE_OK; SQLITE_ROW and SQLITE_DONE would count as failures
// here.
Result<void, SQLiteError> SQLiteStatement::check(int code) const {
  if (code == SQLITE_OK) return {};
  return fail(errorFor(code));
}

Result<void, SQLiteError> SQLiteStatement::bindNull(int index) {
  return check(sqlite3_bind_null(statement_, index));
}

Result<void, SQLiteError> SQLiteStatement::bindInt64(int index, std::int64_t value) {
  return check(sqlite3_bind_int64(statement_, index, value));
}

Result<void, SQLiteError> SQLiteStatement::bindDouble(int index, double value) {
  return check(sqlite3_bind_double(statement_, index, value));
}

// A view whose data() is null binds NULL, whereas an empty std::string binds an empty text.
Result<void, SQLiteError> SQLiteStatement::bindText(int index, std::string_view value) {
  // SQLITE_TRANSIENT: SQLite takes its own copy before returning.
  return check(sqlite3_bind_text64(statement_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Result<void, SQLiteError> SQLiteStatement::bind(int index, const SQLiteValue& value) {
  return std::visit(
      [&](const auto& v) -> Result<void, SQLiteError> {
        using V = std::decay_t<decltype(v)>;
        // The last branch takes std::monostate. An alternative added to SQLiteValue without its
        // own branch would also land there and be bound as NULL.
        if constexpr (std::is_same_v<V, std::int64_t>) return bindInt64(index, v);
        else if constexpr (std::is_same_v<V, double>) return bindDouble(index, v);
        else if constexpr (std::is_same_v<V, std::string>) return bindText(index, std::string_view(v));
        else return bindNull(index);
      },
      value);
}

Result<void, SQLiteError> SQLiteStatement::bindOptionalText(int index, const std::optional<std::string>& value) {
  // A present but empty string stays an empty text, so optionalText() can tell it from an absent
  // one.
  return value ? bindText(index, std::string_view(*value)) : bindNull(index);
}

Result<void, SQLiteError> SQLiteStatement::bindOptionalInt64(int index, const std::optional<std::int64_t>& value) {
  return value ? bindInt64(index, *value) : bindNull(index);
}

Result<void, SQLiteError> SQLiteStatement::bindOptionalDouble(int index, const std::optional<double>& value) {
  return value ? bindDouble(index, *value) : bindNull(index);
}

void SQLiteStatement::reset() {
  // sqlite3_reset repeats the error of the previous step, which step() has
  // already returned; sqlite3_clear_bindings always succeeds.
  sqlite3_reset(statement_);
  // Resetting alone keeps the bindings; a parameter not bound again would carry the previous run's
  // value into the next.
  sqlite3_clear_bindings(statement_);
}

Result<SQLiteStatement::Step, SQLiteError> SQLiteStatement::step() {
  int code = sqlite3_step(statement_);
  if (code == SQLITE_ROW) return Step::row;
  if (code == SQLITE_DONE) return Step::done;
  return fail(errorFor(code));
}

// Does not reset the statement, so the caller must do that before binding again.
Result<void, SQLiteError> SQLiteStatement::run() {
  auto stepped = step();
  if (!stepped) return fail(stepped.error());
  // The statement has already run as far as its first row; this error does not undo what it
  // changed.
  if (*stepped == Step::row) return fail(SQLiteError{SQLITE_MISUSE, "statement returned rows where none were expected"});
  return {};
}

// Ask before reading the value: after a type conversion SQLite no longer defines the column's
// type.
bool SQLiteStatement::isNull(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }

// NULL reads as 0, so use optionalInt64() where the two must be told apart.
std::int64_t SQLiteStatement::int64(int column) const { return sqlite3_column_int64(statement_, column); }

double SQLiteStatement::real(int column) const { return sqlite3_column_double(statement_, column); }

std::string_view SQLiteStatement::textView(int column) const {
  // column_text before column_bytes, so that the byte count is that of the
  // UTF-8 form just produced.
  const unsigned char* text = sqlite3_column_text(statement_, column);
  // Null stands for a NULL column, but SQLite also returns it when it runs out of memory during
  // conversion.
  if (!text) return {};
  // Taking the length from SQLite keeps text that follows an embedded zero byte.
  int bytes = sqlite3_column_bytes(statement_, column);
  // SAFETY: SQLite guarantees `bytes` readable bytes at `text` until the next step or reset.
  return std::string_view(reinterpret_cast<const char*>(text), static_cast<std::size_t>(bytes));
}

std::optional<std::string> SQLiteStatement::optionalText(int column) const {
  if (isNull(column)) return std::nullopt;
  // Returns a copy, which stays valid after the next step() or reset().
  return text(column);
}

std::optional<std::int64_t> SQLiteStatement::optionalInt64(int column) const {
  if (isNull(column)) return std::nullopt;
  return int64(column);
}

std::optional<double> SQLiteStatement::optionalReal(int column) const {
  if (isNull(column)) return std::nullopt;
  return real(column);
}

}  // namespace halcyte
