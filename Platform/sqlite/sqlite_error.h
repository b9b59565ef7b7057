#pragma once

// A failed SQLite call: its result code and SQLite's own text.

#include <string>

namespace halcyte {

struct SQLiteError {
  int code = 0;         // SQLite's extended result code (SQLITE_CONSTRAINT_PRIMARYKEY, ...)
  std::string message;  // sqlite3_errmsg() at the time of the failure, or a system error text

  // "<message> (code <code>)", for the log.
  std::string description() const { return message + " (code " + std::to_string(code) + ")"; }
};

}  // namespace halcyte
