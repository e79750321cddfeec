/*
 * Runs SQL on one SQLite connection and converts values between C++, JSON and SQLite. A statement
 * method leases a prepared statement from the connection's cache, binds the parameters, opens a
 * transaction if the statement changes data, then steps it; the lease resets the statement however
 * the method ends. SQLite failures in those steps surface as StoreError. Savepoints nest inside
 * the transaction and are named from a depth counter kept on the connection. Open handles are also
 * listed in a process-wide registry, through which an interrupt stops their running statements.
 */
#include "corvane/store/db.h"

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <set>
#include <stop_token>

#include <fmt/format.h>

#include "corvane/platform/interrupt.h"
#include "corvane/store/json.h"

namespace corvane::store {

namespace {

// More distinct statements than this on one connection means SQL is being built
// per call; the cache is then emptied rather than grown without bound.
constexpr std::size_t kStatementCacheLimit = 512;

// Returns the first position at or after pos that holds real SQL, or sql.size() when nothing is
// left. Semicolons count as blanks, so for "; -- x" the result is the end of the text. acquire
// uses this to tell a harmless tail from a second statement, and starts_data_change uses it to
// find the first word.
std::size_t skip_blanks_and_comments(std::string_view sql, std::size_t pos) {
  while (pos < sql.size()) {
    const char c = sql[pos];
    if (std::isspace(static_cast<unsigned char>(c)) || c == ';') {
      ++pos;
    } else if (c == '-' && pos + 1 < sql.size() && sql[pos + 1] == '-') {
      const auto end = sql.find('\n', pos);
      // A line comment on the last line has no newline, so it runs to the end of the text.
      pos = end == std::string_view::npos ? sql.size() : end + 1;
    } else if (c == '/' && pos + 1 < sql.size() && sql[pos + 1] == '*') {
      const auto end = sql.find("*/", pos + 2);
      pos = end == std::string_view::npos ? sql.size() : end + 2;
    } else {
      break;
    }
  }
  return pos;
}

// Every open connection of the process, so an interrupt that finds no polling code
// can cut their running statements short (sqlite3_interrupt is safe from any thread
// while the connection is open; closing waits for the mutex).
// A statement that starts after the interrupt is stopped by the progress handler
// (sqlite3_interrupt only reaches statements already running).
struct OpenConnections {
  std::mutex mutex;
  std::set<sqlite3*> handles;
  std::atomic<bool> unwinding{false};
  // Declared last and so destroyed first. Its destructor waits for a callback running on another
  // thread, so the mutex and the set outlive that callback.
  std::stop_callback<void (*)()> on_unwind{platform::unwind_token(), &OpenConnections::interrupt_all};

  static OpenConnections& instance() {
    static OpenConnections connections;
    return connections;
  }
  static void interrupt_all() {
    OpenConnections& self = instance();
    // Set before the lock is taken, so statements on a connection that is still being registered
    // are stopped by the progress handler even if the loop below misses its handle. Nothing here
    // clears the flag again.
    self.unwinding.store(true);
    std::lock_guard lock(self.mutex);
    for (sqlite3* handle : self.handles) sqlite3_interrupt(handle);
  }
  // A nonzero result makes SQLite abandon the running statement with an interrupt error, which
  // step then throws as a StoreError. Relaxed order is enough because no other data is read on the
  // strength of the flag.
  static int progress(void*) { return instance().unwinding.load(std::memory_order_relaxed) ? 1 : 0; }
};

void track_connection(sqlite3* handle) {
  if (handle == nullptr) return;
  OpenConnections& connections = OpenConnections::instance();
  // SQLite calls the handler about every 1000 virtual machine instructions, so a long statement
  // notices the flag while it runs. It is installed before the handle becomes visible to
  // interrupt_all.
  sqlite3_progress_handler(handle, 1000, &OpenConnections::progress, nullptr);
  std::lock_guard lock(connections.mutex);
  connections.handles.insert(handle);
}

void untrack_connection(sqlite3* handle) {
  OpenConnections& connections = OpenConnections::instance();
  std::lock_guard lock(connections.mutex);
  connections.handles.erase(handle);
}

// Looks only at the first word, in any letter case. "WITH" may also start a plain read, so acquire
// combines this answer with sqlite3_stmt_readonly. The word test is needed as well, because CREATE
// TABLE is not read-only either, yet must not open a transaction.
bool starts_data_change(std::string_view sql) {
  const std::size_t start = skip_blanks_and_comments(sql, 0);
  std::size_t end = start;
  while (end < sql.size() && std::isalpha(static_cast<unsigned char>(sql[end]))) ++end;
  std::string word(sql.substr(start, end - start));
  for (auto& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return word == "INSERT" || word == "UPDATE" || word == "DELETE" || word == "REPLACE" ||
         word == "WITH";
}

}  // namespace

// ---------------------------------------------------------------- Value

Value::Value(const nlohmann::json& scalar) {
  using T = nlohmann::json::value_t;
  switch (scalar.type()) {
    case T::null:
      // data_ keeps its default alternative, which is SQL null.
      break;
    case T::boolean:
      data_ = static_cast<std::int64_t>(scalar.get<bool>() ? 1 : 0);
      break;
    case T::number_integer:
      data_ = scalar.get<std::int64_t>();
      break;
    case T::number_unsigned: {
      const auto number = scalar.get<std::uint64_t>();
      // SQLite integers are signed 64-bit. 9223372036854775807 still fits, while
      // 9223372036854775808 would turn negative in the cast below and is refused instead.
      if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        throw corvane::ValueError("Integer too large to store: " + std::to_string(number));
      }
      data_ = static_cast<std::int64_t>(number);
      break;
    }
    case T::number_float:
      data_ = scalar.get<double>();
      break;
    case T::string:
      data_ = scalar.get<std::string>();
      break;
    case T::binary:
      if (is_big_integer(scalar)) {
        // Only JSON text keeps every digit; a column gets the nearest real number.
        const std::string digits(scalar.get_binary().begin(), scalar.get_binary().end());
        data_ = std::strtod(digits.c_str(), nullptr);
        break;
      }
      data_ = Blob(scalar.get_binary().begin(), scalar.get_binary().end());
      break;
    default:
      throw corvane::ValueError("Cannot bind a JSON object or array as an SQL value");
  }
}

namespace {
const char* kind_name(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Integer: return "integer";
    case Value::Kind::Real: return "real";
    case Value::Kind::Text: return "text";
    case Value::Kind::Blob: return "blob";
  }
  return "unknown";
}
}  // namespace

// A real loses its fraction toward zero: 2.9 gives 2 and -2.9 gives -2. Text is not parsed, so
// "12" throws.
std::int64_t Value::as_int() const {
  if (const auto* number = std::get_if<std::int64_t>(&data_)) return *number;
  if (const auto* real = std::get_if<double>(&data_)) return static_cast<std::int64_t>(*real);
  throw corvane::Error(fmt::format("Expected a number, got {}", kind_name(kind())));
}

double Value::as_double() const {
  if (const auto* real = std::get_if<double>(&data_)) return *real;
  // A double holds integers exactly only up to 2^53; 9007199254740993 comes back as
  // 9007199254740992.
  if (const auto* number = std::get_if<std::int64_t>(&data_)) return static_cast<double>(*number);
  throw corvane::Error(fmt::format("Expected a number, got {}", kind_name(kind())));
}

// The reference points into this Value and ends with it; text_or_null returns a copy instead.
const std::string& Value::as_text() const {
  if (const auto* text = std::get_if<std::string>(&data_)) return *text;
  throw corvane::Error(fmt::format("Expected text, got {}", kind_name(kind())));
}

const Blob& Value::as_blob() const {
  if (const auto* bytes = std::get_if<Blob>(&data_)) return *bytes;
  throw corvane::Error(fmt::format("Expected a blob, got {}", kind_name(kind())));
}

std::optional<std::int64_t> Value::int_or_null() const {
  if (is_null()) return std::nullopt;
  return as_int();
}

std::optional<double> Value::double_or_null() const {
  if (is_null()) return std::nullopt;
  return as_double();
}

std::optional<std::string> Value::text_or_null() const {
  if (is_null()) return std::nullopt;
  return as_text();
}

nlohmann::json Value::to_json() const {
  // kind() is the index of the variant's active alternative, so the std::get in each case cannot
  // miss as long as Kind and the variant list their members in the same order.
  switch (kind()) {
    case Kind::Null: return nullptr;
    case Kind::Integer: return std::get<std::int64_t>(data_);
    case Kind::Real: return std::get<double>(data_);
    case Kind::Text: return std::get<std::string>(data_);
    case Kind::Blob: return nlohmann::json::binary(std::get<Blob>(data_));
  }
  return nullptr;
}

void to_json(nlohmann::json& out, const Value& value) { out = value.to_json(); }

// ---------------------------------------------------------------- Row

const Value* Row::find(std::string_view column) const {
  const auto& names = *columns_;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == column) return &values_[i];
  }
  return nullptr;
}

const Value& Row::operator[](std::string_view column) const {
  if (const Value* value = find(column)) return *value;
  throw corvane::Error(fmt::format("No such column in row: {}", column));
}

nlohmann::json Row::to_json() const {
  nlohmann::json out = nlohmann::json::object();
  const auto& names = *columns_;
  // A repeated column name overwrites the earlier entry: for columns a=1 and a=2 the object holds
  // 2, whereas find("a") gives 1.
  for (std::size_t i = 0; i < names.size(); ++i) out[names[i]] = values_[i].to_json();
  return out;
}

void to_json(nlohmann::json& out, const Row& row) { out = row.to_json(); }

nlohmann::json rows_to_dicts(const std::vector<Row>& rows) {
  // Starts as an explicit array so that no rows yield [] and not null.
  nlohmann::json out = nlohmann::json::array();
  for (const auto& row : rows) out.push_back(row.to_json());
  return out;
}

// ---------------------------------------------------------------- statements

struct Db::Statement {
  sqlite3_stmt* stmt = nullptr;
  // Worked out once when the statement is prepared; it decides whether an implicit transaction is
  // due and whether a change count is reported.
  bool data_changing = false;
  bool in_use = false;
  // Shared with the rows already returned, so it is replaced by a new vector when the names change
  // and never edited in place.
  std::shared_ptr<const std::vector<std::string>> columns;

  Statement() = default;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  // Finalizing a null pointer does nothing, which covers SQL made only of blanks or comments and a
  // failed prepare.
  ~Statement() { sqlite3_finalize(stmt); }
};

// Exclusive use of one prepared statement for one execution; resets it afterwards.
// A statement already in use (a query run from inside an `each` callback with the
// same SQL) gets a private copy that is finalized at the end.
class Db::Lease {
 public:
  Lease(Statement* statement, std::unique_ptr<Statement> owned)
      : statement_(statement), owned_(std::move(owned)) {
    statement_->in_use = true;
  }
  ~Lease() {
    if (statement_->stmt) {
      // Ends the execution even when rows are left, as after query_one; an unfinished read would
      // otherwise keep its lock on the database. The result is ignored because step has already
      // reported any failure.
      sqlite3_reset(statement_->stmt);
      // Text and blobs are bound as pointers into the caller's parameters, which may be gone
      // before the cached statement runs again.
      sqlite3_clear_bindings(statement_->stmt);
    }
    statement_->in_use = false;
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  Statement& operator*() const { return *statement_; }
  Statement* operator->() const { return statement_; }

 private:
  Statement* statement_;
  // Set only for a private copy. The destructor body runs before the members are destroyed, so the
  // copy is reset first and finalized after.
  std::unique_ptr<Statement> owned_;
};

Db::Db(sqlite3* handle, bool read_only) : handle_(handle), read_only_(read_only) { track_connection(handle_); }

Db::~Db() { close(); }

// The registry stores the raw handle, which stays the same, so a move needs no new registration.
// The source is left with a null handle, and its destructor then does nothing.
Db::Db(Db&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      read_only_(other.read_only_),
      cache_(std::move(other.cache_)),
      savepoint_depth_(std::exchange(other.savepoint_depth_, 0)) {
  other.cache_.clear();
}

Db& Db::operator=(Db&& other) noexcept {
  if (this != &other) {
    // Discards this connection's own open transaction and closes its handle before taking over the
    // other one.
    close();
    handle_ = std::exchange(other.handle_, nullptr);
    read_only_ = other.read_only_;
    cache_ = std::move(other.cache_);
    other.cache_.clear();
    savepoint_depth_ = std::exchange(other.savepoint_depth_, 0);
  }
  return *this;
}

// The order matters: pending work is rolled back, the cached statements are finalized, and the
// handle leaves the registry before it is closed, so interrupt_all cannot reach a closed handle.
// sqlite3_close_v2 would keep the connection alive while statements remained. A second call
// returns at once.
void Db::close() noexcept {
  if (!handle_) return;
  if (!sqlite3_get_autocommit(handle_)) sqlite3_exec(handle_, "ROLLBACK", nullptr, nullptr, nullptr);
  cache_.clear();
  untrack_connection(handle_);
  sqlite3_close_v2(handle_);
  handle_ = nullptr;
  savepoint_depth_ = 0;
}

std::string Db::filename() const {
  const char* name = handle_ ? sqlite3_db_filename(handle_, "main") : nullptr;
  return name ? name : "";
}

void Db::fail() const { fail(sqlite3_errcode(handle_)); }

// Must run before any other call on the handle, which could replace the stored message. The low
// byte of an extended code is the primary one: 2067 (SQLITE_CONSTRAINT_UNIQUE) & 0xff is 19
// (SQLITE_CONSTRAINT), and StoreError::is_locked relies on that reduced form.
void Db::fail(int rc) const {
  const int extended = sqlite3_extended_errcode(handle_);
  throw StoreError(sqlite3_errmsg(handle_), rc & 0xff, extended);
}

// Hands out the cached statement for this exact text, or prepares one. A text whose cached
// statement is busy gets a private copy that never enters the cache. If preparing fails or a
// second statement follows, the exception finalizes the new statement and the cache stays as it
// was.
Db::Lease Db::acquire(std::string_view sql) {
  if (!handle_) throw corvane::Error("Cannot operate on a closed database.");
  auto found = cache_.find(sql);
  if (found != cache_.end() && !found->second->in_use) return Lease(found->second.get(), nullptr);

  auto statement = std::make_unique<Statement>();
  const bool cacheable = found == cache_.end();
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v3(handle_, sql.data(), static_cast<int>(sql.size()),
                                    cacheable ? SQLITE_PREPARE_PERSISTENT : 0, &statement->stmt, &tail);
  if (rc != SQLITE_OK) fail(rc);
  // SQLite compiles only the first statement and points tail at the rest. "SELECT 1; -- done"
  // passes, while "SELECT 1; SELECT 2" is refused rather than silently half run.
  if (tail && skip_blanks_and_comments(sql, static_cast<std::size_t>(tail - sql.data())) < sql.size()) {
    throw corvane::ValueError("You can only execute one statement at a time.");
  }
  statement->data_changing =
      statement->stmt && !sqlite3_stmt_readonly(statement->stmt) && starts_data_change(sql);

  if (!cacheable) {
    Statement* raw = statement.get();
    return Lease(raw, std::move(statement));
  }
  if (cache_.size() >= kStatementCacheLimit) {
    // Statements in use stay, because a Lease holds a plain pointer to them. With 512 idle
    // entries, the next new text drops them all and the cache then holds one.
    std::erase_if(cache_, [](const auto& entry) { return !entry.second->in_use; });
  }
  // Taken before the move. The object lives on the heap, so this pointer stays good when the map
  // rehashes.
  Statement* raw = statement.get();
  cache_.emplace(std::string(sql), std::move(statement));
  return Lease(raw, nullptr);
}

// The count must match exactly; a null statement, from SQL with only comments, takes none. Callers
// bind before maybe_begin, so a wrong count throws without opening a transaction.
void Db::bind_all(sqlite3_stmt* stmt, Params params) {
  const int expected = stmt ? sqlite3_bind_parameter_count(stmt) : 0;
  if (expected != static_cast<int>(params.size())) {
    throw corvane::ValueError(fmt::format(
        "Incorrect number of bindings supplied. The current statement uses {}, and there are {} supplied.",
        expected, params.size()));
  }
  for (int i = 0; i < expected; ++i) {
    const Value& value = params[static_cast<std::size_t>(i)];
    int rc = SQLITE_OK;
    switch (value.kind()) {
      case Value::Kind::Null:
        // SQLite numbers parameters from 1, the span from 0.
        rc = sqlite3_bind_null(stmt, i + 1);
        break;
      case Value::Kind::Integer:
        rc = sqlite3_bind_int64(stmt, i + 1, std::get<std::int64_t>(value.data_));
        break;
      case Value::Kind::Real:
        rc = sqlite3_bind_double(stmt, i + 1, std::get<double>(value.data_));
        break;
      case Value::Kind::Text: {
        // The parameters outlive the execution, so SQLite need not copy them.
        const auto& text = std::get<std::string>(value.data_);
        rc = sqlite3_bind_text64(stmt, i + 1, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
        break;
      }
      case Value::Kind::Blob: {
        const auto& bytes = std::get<Blob>(value.data_);
        // An empty vector may have a null data pointer, which SQLite would bind as NULL; a
        // zero-length zeroblob keeps it an empty blob.
        rc = bytes.empty() ? sqlite3_bind_zeroblob(stmt, i + 1, 0)
                           : sqlite3_bind_blob64(stmt, i + 1, bytes.data(), bytes.size(), SQLITE_STATIC);
        break;
      }
    }
    if (rc != SQLITE_OK) fail(rc);
  }
}

// The autocommit check avoids a nested BEGIN, which SQLite refuses. BEGIN takes its own lease
// while the caller's statement is marked in use, so making room in the cache cannot remove that
// statement.
void Db::maybe_begin(const Statement& statement) {
  if (statement.data_changing && sqlite3_get_autocommit(handle_)) run_simple("BEGIN");
}

int Db::step(Statement& statement) {
  // SQL without any statement counts as finished, with no rows.
  if (!statement.stmt) return SQLITE_DONE;
  const int rc = sqlite3_step(statement.stmt);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) fail(rc);
  return rc;
}

void Db::run_simple(const char* sql) {
  Lease lease = acquire(sql);
  step(*lease);
}

namespace {

// Column names are read again when the statement was re-prepared after a schema
// change (a "SELECT *" gains the columns added since).
void refresh_columns(sqlite3_stmt* stmt, std::shared_ptr<const std::vector<std::string>>& columns) {
  const int count = sqlite3_column_count(stmt);
  if (columns && static_cast<int>(columns->size()) == count) {
    bool same = true;
    for (int i = 0; i < count && same; ++i) {
      const char* name = sqlite3_column_name(stmt, i);
      same = name && (*columns)[static_cast<std::size_t>(i)] == name;
    }
    if (same) return;
  }
  auto names = std::make_shared<std::vector<std::string>>();
  names->reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const char* name = sqlite3_column_name(stmt, i);
    names->emplace_back(name ? name : "");
  }
  columns = std::move(names);
}

// Uses the storage class of each value, not the declared column type. The text or blob pointers
// belong to SQLite and end with the next step, so the bytes are copied here.
std::vector<Value> read_values(sqlite3_stmt* stmt, std::size_t count) {
  std::vector<Value> values;
  values.reserve(count);
  for (int i = 0; i < static_cast<int>(count); ++i) {
    switch (sqlite3_column_type(stmt, i)) {
      case SQLITE_INTEGER:
        values.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(stmt, i)));
        break;
      case SQLITE_FLOAT:
        values.emplace_back(sqlite3_column_double(stmt, i));
        break;
      case SQLITE_TEXT: {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
        // The text is fetched before its byte count, since fetching may convert it. Using the
        // count keeps zero bytes inside the text.
        values.emplace_back(std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, i))));
        break;
      }
      case SQLITE_BLOB: {
        const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, i));
        const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt, i));
        // SQLite returns a null pointer for an empty blob; it becomes an empty Blob and not SQL
        // null.
        values.emplace_back(bytes ? Blob(bytes, bytes + size) : Blob());
        break;
      }
      default:
        values.emplace_back();
    }
  }
  return values;
}
}  // namespace

// The lease stays held while on_row runs, so the callback may issue other SQL, or the same SQL, on
// this connection. If it throws, the lease still resets the statement and the remaining rows are
// dropped.
void Db::each(std::string_view sql, Params params, const std::function<void(const Row&)>& on_row) {
  Lease lease = acquire(sql);
  bind_all(lease->stmt, params);
  maybe_begin(*lease);
  bool first = true;
  while (step(*lease) == SQLITE_ROW) {
    if (first) {
      refresh_columns(lease->stmt, lease->columns);
      first = false;
    }
    const Row row(lease->columns, read_values(lease->stmt, lease->columns->size()));
    on_row(row);
  }
}

std::vector<Row> Db::query(std::string_view sql, Params params) {
  std::vector<Row> rows;
  Lease lease = acquire(sql);
  bind_all(lease->stmt, params);
  maybe_begin(*lease);
  bool first = true;
  while (step(*lease) == SQLITE_ROW) {
    if (first) {
      refresh_columns(lease->stmt, lease->columns);
      first = false;
    }
    rows.emplace_back(lease->columns, read_values(lease->stmt, lease->columns->size()));
  }
  return rows;
}

std::vector<Row> Db::query(std::string_view sql, std::initializer_list<Value> params) {
  // The span views the list's array, which lives until the caller's full expression ends, so the
  // bound pointers stay valid for the whole run.
  return query(sql, Params(params.begin(), params.size()));
}

std::optional<Row> Db::query_one(std::string_view sql, Params params) {
  Lease lease = acquire(sql);
  bind_all(lease->stmt, params);
  maybe_begin(*lease);
  if (step(*lease) != SQLITE_ROW) return std::nullopt;
  refresh_columns(lease->stmt, lease->columns);
  return Row(lease->columns, read_values(lease->stmt, lease->columns->size()));
}

std::optional<Row> Db::query_one(std::string_view sql, std::initializer_list<Value> params) {
  return query_one(sql, Params(params.begin(), params.size()));
}

// A null result can mean no row or a stored null; use query_one to tell them apart. Only the first
// column is read, and column names are not needed.
Value Db::query_value(std::string_view sql, Params params) {
  Lease lease = acquire(sql);
  bind_all(lease->stmt, params);
  maybe_begin(*lease);
  if (step(*lease) != SQLITE_ROW || sqlite3_column_count(lease->stmt) == 0) return Value();
  return std::move(read_values(lease->stmt, 1).front());
}

Value Db::query_value(std::string_view sql, std::initializer_list<Value> params) {
  return query_value(sql, Params(params.begin(), params.size()));
}

std::int64_t Db::execute(std::string_view sql, Params params) {
  Lease lease = acquire(sql);
  bind_all(lease->stmt, params);
  maybe_begin(*lease);
  while (step(*lease) == SQLITE_ROW) {
  }
  // SQLite keeps the count of the last data change, so it is read only for statements that make
  // one. A CREATE TABLE after an UPDATE of 3 rows returns 0, not 3.
  return lease->data_changing ? sqlite3_changes64(handle_) : 0;
}

std::int64_t Db::execute(std::string_view sql, std::initializer_list<Value> params) {
  return execute(sql, Params(params.begin(), params.size()));
}

// The first changing set opens the transaction and the later ones join it. If a set fails, the
// earlier ones stay pending until the caller commits or rolls back. An empty list still prepares
// the SQL, but runs nothing and returns 0.
std::int64_t Db::execute_many(std::string_view sql, const std::vector<std::vector<Value>>& param_sets) {
  std::int64_t total = 0;
  Lease lease = acquire(sql);
  for (const auto& params : param_sets) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset. On the first
    // pass this has no effect.
    sqlite3_reset(lease->stmt);
    bind_all(lease->stmt, params);
    maybe_begin(*lease);
    while (step(*lease) == SQLITE_ROW) {
    }
    if (lease->data_changing) total += sqlite3_changes64(handle_);
  }
  return total;
}

void Db::exec_script(std::string_view script) {
  if (!handle_) throw corvane::Error("Cannot operate on a closed database.");
  // sqlite3_exec needs a terminating zero, which a string_view does not promise.
  const std::string text(script);
  char* message = nullptr;
  // Stops at the first failing statement; what the script did before it is not undone here.
  const int rc = sqlite3_exec(handle_, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    std::string error = message ? message : sqlite3_errstr(rc);
    // The message was allocated by SQLite and must be released with its own function, after the
    // copy above.
    sqlite3_free(message);
    throw StoreError(error, rc & 0xff, sqlite3_extended_errcode(handle_));
  }
}

// SQLite leaves autocommit mode while a transaction is open. A closed connection answers false,
// which makes commit and rollback do nothing on it.
bool Db::in_transaction() const { return handle_ && !sqlite3_get_autocommit(handle_); }

void Db::commit() {
  if (in_transaction()) run_simple("COMMIT");
}

void Db::rollback() {
  if (in_transaction()) run_simple("ROLLBACK");
  savepoint_depth_ = 0;
}

void Db::begin() { run_simple("BEGIN"); }
void Db::begin_immediate() { run_simple("BEGIN IMMEDIATE"); }
void Db::begin_exclusive() { run_simple("BEGIN EXCLUSIVE"); }

std::int64_t Db::last_insert_rowid() const { return sqlite3_last_insert_rowid(handle_); }
std::int64_t Db::total_changes() const { return sqlite3_total_changes64(handle_); }

// Names follow the depth: the outer savepoint is corvane_sp_1 and one opened inside it
// corvane_sp_2. Without an open transaction the count restarts at 0, dropping whatever an ended
// transaction left. It grows only after SAVEPOINT succeeded, so a failure there leaves it
// unchanged.
std::string Db::open_savepoint() {
  if (!in_transaction()) {
    begin();
    savepoint_depth_ = 0;
  }
  const std::string name = fmt::format("corvane_sp_{}", savepoint_depth_ + 1);
  run_simple(("SAVEPOINT " + name).c_str());
  ++savepoint_depth_;
  return name;
}

void Db::release_savepoint(const std::string& name) {
  run_simple(("RELEASE " + name).c_str());
  // Reached only when RELEASE succeeded. If it throws, Db::savepoint calls rollback_savepoint,
  // which lowers the count instead, so it drops once either way.
  --savepoint_depth_;
}

void Db::rollback_savepoint(const std::string& name) noexcept {
  // The transaction may already be gone (SQLite rolls back by itself on some
  // failures); then there is nothing to undo.
  if (handle_ && in_transaction()) {
    sqlite3_exec(handle_, ("ROLLBACK TO " + name).c_str(), nullptr, nullptr, nullptr);
    // ROLLBACK TO undoes the work but leaves the savepoint on SQLite's stack; RELEASE removes it.
    sqlite3_exec(handle_, ("RELEASE " + name).c_str(), nullptr, nullptr, nullptr);
  }
  // The count may already be 0 when rollback() ran inside the block, so it is kept from going
  // negative.
  if (savepoint_depth_ > 0) --savepoint_depth_;
}

// Tests characters only, by fixed ASCII ranges that do not depend on the locale. "_a1" passes;
// "1a", "a b" and an empty name do not.
bool is_sql_identifier(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

}  // namespace corvane::store
