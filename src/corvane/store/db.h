#pragma once
// The store connection: one SQLite connection behind a small RAII wrapper.
//
// Transactions are implicit and deferred: the first data-changing statement
// (INSERT, UPDATE, DELETE, REPLACE, or a WITH ... that writes) issued while no
// transaction is open begins one; reads, schema statements and pragmas begin none.
// `commit()` commits everything pending; destroying the connection discards it.
// Statements are prepared once per SQL text (a cache on the connection) and always
// take their values as bound parameters.
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/platform/error.h"

namespace corvane::store {

// A database failure. The message is SQLite's own, unchanged ("database is locked",
// "unable to open database file", "UNIQUE constraint failed: ..."), so callers can
// recognise it; the result codes come with it.
class StoreError : public corvane::Error {
 public:
  StoreError(const std::string& message, int code, int extended_code)
      : corvane::Error(message), code_(code), extended_code_(extended_code) {}

  // The primary result code (SQLITE_BUSY, SQLITE_CONSTRAINT, ...).
  int code() const { return code_; }
  int extended_code() const { return extended_code_; }
  // True for "database is locked" and "database table is locked".
  bool is_locked() const { return code_ == SQLITE_BUSY || code_ == SQLITE_LOCKED; }

 private:
  int code_;
  int extended_code_;
};
using DatabaseError = StoreError;

using Blob = std::vector<std::uint8_t>;

// One SQLite value, with its storage class kept: a parameter to bind or a column
// read back. A REAL column holding 12 reads back as the real 12.0.
class Value {
 public:
  enum class Kind { Null, Integer, Real, Text, Blob };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(std::nullopt_t) {}
  Value(bool flag) : data_(static_cast<std::int64_t>(flag ? 1 : 0)) {}
  Value(char) = delete;  // a character is neither a number nor a text here
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
  Value(T number) : data_(static_cast<std::int64_t>(number)) {}
  template <typename T>
    requires std::is_floating_point_v<T>
  Value(T number) : data_(static_cast<double>(number)) {}
  Value(std::string text) : data_(std::move(text)) {}
  Value(std::string_view text) : data_(std::string(text)) {}
  Value(const char* text) : data_(std::string(text)) {}
  Value(Blob bytes) : data_(std::move(bytes)) {}
  template <typename T>
  Value(const std::optional<T>& maybe) {
    if (maybe) *this = Value(*maybe);
  }
  // A JSON scalar: null, boolean (0/1), number or string. Objects and arrays are
  // refused: they are stored as canonical JSON text, which the caller writes.
  Value(const nlohmann::json& scalar);

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_integer() const { return kind() == Kind::Integer; }
  bool is_real() const { return kind() == Kind::Real; }
  bool is_text() const { return kind() == Kind::Text; }
  bool is_blob() const { return kind() == Kind::Blob; }

  // Strict readers: they throw corvane::Error when the value is of another class
  // (as_int and as_double accept both numeric classes; as_int truncates a real).
  std::int64_t as_int() const;
  double as_double() const;
  const std::string& as_text() const;
  const Blob& as_blob() const;

  // Readers that give nothing for null (and throw for another class).
  std::optional<std::int64_t> int_or_null() const;
  std::optional<double> double_or_null() const;
  std::optional<std::string> text_or_null() const;

  // null, number_integer, number_float, string; a blob becomes a JSON binary.
  nlohmann::json to_json() const;

  bool operator==(const Value& other) const = default;

 private:
  friend class Db;
  std::variant<std::monostate, std::int64_t, double, std::string, Blob> data_;
};

void to_json(nlohmann::json& out, const Value& value);

// One result row: its values in query order, read by position or by column name.
class Row {
 public:
  Row(std::shared_ptr<const std::vector<std::string>> columns, std::vector<Value> values)
      : columns_(std::move(columns)), values_(std::move(values)) {}

  std::size_t size() const { return values_.size(); }
  const std::vector<std::string>& columns() const { return *columns_; }
  const std::vector<Value>& values() const { return values_; }

  const Value& operator[](std::size_t index) const { return values_.at(index); }
  // Throws corvane::Error for a name the query did not return.
  const Value& operator[](std::string_view column) const;
  bool has(std::string_view column) const { return find(column) != nullptr; }
  const Value* find(std::string_view column) const;

  // A JSON object of the row's columns.
  nlohmann::json to_json() const;

 private:
  std::shared_ptr<const std::vector<std::string>> columns_;
  std::vector<Value> values_;
};

void to_json(nlohmann::json& out, const Row& row);

using Params = std::span<const Value>;

// True for a plain SQL identifier (ASCII letters, digits and "_", not starting with a
// digit): the only names that may be spliced into SQL text.
bool is_sql_identifier(std::string_view name);

class Db {
 public:
  // Takes ownership of an open handle. `connect` (connect.h) is the usual way in.
  explicit Db(sqlite3* handle, bool read_only = false);
  ~Db();
  Db(Db&& other) noexcept;
  Db& operator=(Db&& other) noexcept;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Discards an open transaction and closes; also done by the destructor.
  void close() noexcept;
  bool is_open() const { return handle_ != nullptr; }
  sqlite3* handle() const { return handle_; }
  bool read_only() const { return read_only_; }
  // The database file's absolute path ("" for an in-memory database).
  std::string filename() const;

  // Runs one statement and returns all its rows.
  std::vector<Row> query(std::string_view sql, std::initializer_list<Value> params = {});
  std::vector<Row> query(std::string_view sql, Params params);
  // The first row, or nothing; the statement is not stepped further.
  std::optional<Row> query_one(std::string_view sql, std::initializer_list<Value> params = {});
  std::optional<Row> query_one(std::string_view sql, Params params);
  // The first column of the first row; null when there is no row.
  Value query_value(std::string_view sql, std::initializer_list<Value> params = {});
  Value query_value(std::string_view sql, Params params);
  // Streams rows to the callback without collecting them. The row is only valid
  // during the call.
  void each(std::string_view sql, Params params, const std::function<void(const Row&)>& on_row);
  void each(std::string_view sql, std::initializer_list<Value> params,
            const std::function<void(const Row&)>& on_row) {
    each(sql, Params(params.begin(), params.size()), on_row);
  }

  // Runs one statement, discarding rows; returns the number of rows it changed.
  std::int64_t execute(std::string_view sql, std::initializer_list<Value> params = {});
  std::int64_t execute(std::string_view sql, Params params);
  // Runs one statement once per parameter set; returns the total changed.
  std::int64_t execute_many(std::string_view sql, const std::vector<std::vector<Value>>& param_sets);
  // Runs several statements separated by ";" as written, without parameters and
  // without the implicit transaction (the script says BEGIN itself when it wants one).
  void exec_script(std::string_view script);

  bool in_transaction() const;
  // No-ops when no transaction is open.
  void commit();
  void rollback();
  void begin();  // deferred
  void begin_immediate();
  void begin_exclusive();

  std::int64_t last_insert_rowid() const;
  std::int64_t total_changes() const;

  // Runs `block` inside a savepoint: released when it returns, rolled back to (and
  // released) when it throws, and the failure passes on. A savepoint opened while no
  // transaction is open first begins one, so releasing it never commits by itself.
  template <typename F>
  auto savepoint(F&& block);

  // Number of prepared statements held (for tests and benchmarks).
  std::size_t cached_statement_count() const { return cache_.size(); }

 private:
  struct Statement;
  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  class Lease;

  Lease acquire(std::string_view sql);
  void bind_all(sqlite3_stmt* stmt, Params params);
  // Steps the statement once, beginning the implicit transaction first when due.
  int step(Statement& statement);
  void maybe_begin(const Statement& statement);
  [[noreturn]] void fail() const;
  [[noreturn]] void fail(int rc) const;
  void run_simple(const char* sql);
  std::string open_savepoint();
  void release_savepoint(const std::string& name);
  void rollback_savepoint(const std::string& name) noexcept;

  sqlite3* handle_ = nullptr;
  bool read_only_ = false;
  std::unordered_map<std::string, std::unique_ptr<Statement>, StringHash, std::equal_to<>> cache_;
  int savepoint_depth_ = 0;
};

template <typename F>
auto Db::savepoint(F&& block) {
  const std::string name = open_savepoint();
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
      block();
      release_savepoint(name);
    } else {
      auto result = block();
      release_savepoint(name);
      return result;
    }
  } catch (...) {
    rollback_savepoint(name);
    throw;
  }
}

// One map per row, each holding the row's columns under their names.
nlohmann::json rows_to_dicts(const std::vector<Row>& rows);

}  // namespace corvane::store
