#pragma once
// Set-based reads of the session rebuild, shared by its source files.
#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "corvane/store/db.h"
#include "corvane/store/sessions.h"

namespace corvane::store::detail {

// A statement stepped directly on the connection's handle, for the rebuild's large
// reads: no row objects, texts read in place. Reads only, so the connection's
// implicit transaction is never involved.
class RawQuery {
 public:
  RawQuery(Db& db, std::string_view sql);
  ~RawQuery();
  RawQuery(const RawQuery&) = delete;
  RawQuery& operator=(const RawQuery&) = delete;

  void bind(int index, std::string_view text);
  void bind(int index, std::int64_t number);
  bool step();  // true while a row is ready
  int type(int column) const { return sqlite3_column_type(stmt_, column); }
  bool is_null(int column) const { return type(column) == SQLITE_NULL; }
  // The value as text (numbers as SQLite casts them); empty for null.
  std::string_view text(int column) const;
  std::optional<std::string> text_or_null(int column) const;
  double number(int column) const { return sqlite3_column_double(stmt_, column); }
  sqlite3_stmt* statement() const { return stmt_; }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
template <typename T>
using StringMap = std::unordered_map<std::string, T, StringHash, std::equal_to<>>;

// Seconds since the epoch exactly as SQLite's unixepoch() reads a text: computed
// here for the common ISO shapes, asked of SQLite for any other.
class UnixEpochReader {
 public:
  explicit UnixEpochReader(Db& db) : db_(db) {}
  std::optional<std::int64_t> operator()(std::string_view text);

 private:
  Db& db_;
  std::optional<RawQuery> fallback_;
};

// Chat statistics of the given streams (id and start in whole epoch seconds). With
// `all_linked`, every linked message is read in one pass over the table (the whole
// rebuild); otherwise the listed streams' messages through their index.
StringMap<ChatStats> load_chat_stats(Db& db,
                                     const std::vector<std::pair<std::string, std::optional<std::int64_t>>>& streams,
                                     bool all_linked);

}  // namespace corvane::store::detail
