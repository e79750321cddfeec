/*
 * Opens an existing SQLite file directly and runs single statements on it, turning SQLite failures
 * into store::StoreError. The handle belongs to the object from constructor to destructor, while
 * each statement lives only within one execute call.
 */
#include "support/plain_connection.h"

#include <string>

namespace corvane::test {

PlainConnection::PlainConnection(const std::filesystem::path& path) {
  // Without SQLITE_OPEN_CREATE a missing file is an error, not a new empty database.
  if (sqlite3_open_v2(path.c_str(), &handle_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    // A failed open usually still leaves a handle. Its message is copied before the close frees
    // it, and the close is needed here because a throwing constructor never reaches the
    // destructor.
    const std::string message = handle_ ? sqlite3_errmsg(handle_) : "out of memory";
    sqlite3_close(handle_);
    throw store::StoreError(message, SQLITE_CANTOPEN, SQLITE_CANTOPEN);
  }
  sqlite3_busy_timeout(handle_, 5000);
}

PlainConnection::~PlainConnection() { sqlite3_close(handle_); }

void PlainConnection::execute(std::string_view sql, const std::vector<store::Value>& params) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(handle_, sql.data(), static_cast<int>(sql.size()), &statement, nullptr) != SQLITE_OK) {
    throw store::StoreError(sqlite3_errmsg(handle_), sqlite3_errcode(handle_), sqlite3_extended_errcode(handle_));
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    const int at = static_cast<int>(i) + 1;
    const store::Value& v = params[i];
    if (v.is_integer()) {
      sqlite3_bind_int64(statement, at, v.as_int());
    } else if (v.is_real()) {
      sqlite3_bind_double(statement, at, v.as_double());
    } else if (v.is_text()) {
      sqlite3_bind_text(statement, at, v.as_text().data(), static_cast<int>(v.as_text().size()), SQLITE_TRANSIENT);
    } else {
      sqlite3_bind_null(statement, at);
    }
  }
  int rc;
  // Result rows are discarded, but stepping to the end is what completes the statement.
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
  }
  sqlite3_finalize(statement);
  if (rc != SQLITE_DONE) {
    throw store::StoreError(sqlite3_errmsg(handle_), sqlite3_errcode(handle_), sqlite3_extended_errcode(handle_));
  }
}

}  // namespace corvane::test
