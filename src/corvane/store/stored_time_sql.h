#pragma once
// Stored times read in SQL by the indexes, the kept counts' triggers and the
// queries those serve.
//
// julianday() and the other date functions read the words "now", "subsec" and
// "subsecond" (in any case) as the current time. In an index expression or a
// partial index's condition SQLite refuses that ("non-deterministic use of
// julianday() in an index"), which would fail every write of such a value and
// every schema application over a store that holds one; in a trigger it would
// count a row from whatever moment it was written. A time without any digit is no
// time at all, so these forms read such a text as null; every text with a digit
// reads exactly as julianday() reads it.
#include <string>
#include <string_view>

namespace corvane::store {

// `expr` when it holds a digit, else null.
inline std::string stored_time_sql(std::string_view expr) {
  std::string e(expr);
  return "CASE WHEN " + e + " GLOB '*[0-9]*' THEN " + e + " END";
}

// The Julian day of the stored time `expr` (an SQL expression over a column), or
// null. Queries that an index on it serves must spell it with this function.
inline std::string stored_julianday_sql(std::string_view expr) { return "julianday(" + stored_time_sql(expr) + ")"; }

}  // namespace corvane::store
