// Chat statistics of stream sessions, read in one pass over the linked messages.
#include <algorithm>
#include <unordered_set>

#include "corvane/store/session_reads.h"
#include "corvane/store/json.h"

namespace corvane::store::detail {

// ---- raw statements ---------------------------------------------------------------------

RawQuery::RawQuery(Db& db, std::string_view sql) : db_(db.handle()) {
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) != SQLITE_OK) {
    const int code = sqlite3_errcode(db_);
    throw StoreError(sqlite3_errmsg(db_), code & 0xff, sqlite3_extended_errcode(db_));
  }
}

RawQuery::~RawQuery() { sqlite3_finalize(stmt_); }

void RawQuery::bind(int index, std::string_view text) {
  sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

void RawQuery::bind(int index, std::int64_t number) { sqlite3_bind_int64(stmt_, index, number); }

bool RawQuery::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) {
    sqlite3_reset(stmt_);
    return false;
  }
  const std::string message = sqlite3_errmsg(db_);
  const int extended = sqlite3_extended_errcode(db_);
  sqlite3_reset(stmt_);
  throw StoreError(message, extended & 0xff, extended);
}

std::string_view RawQuery::text(int column) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  if (p == nullptr) return {};
  return {p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))};
}

std::optional<std::string> RawQuery::text_or_null(int column) const {
  if (is_null(column)) return std::nullopt;
  return std::string(text(column));
}

// ---- SQLite's unixepoch ---------------------------------------------------------------------

namespace {

bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

std::int64_t days_from_civil(std::int64_t y, int m, int d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

int days_in_month(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

// "YYYY-MM-DD[T ]HH:MM:SS[.f+][Z|±HH:MM]" with every field in range; the seconds and
// their fraction are combined and rounded to milliseconds as SQLite does.
std::optional<std::int64_t> canonical_unixepoch(std::string_view s) {
  int y, mo, d, h, mi, sec;
  if (s.size() < 19 || !digits(s, 0, 4, y) || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != ' ') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec)) {
    return std::nullopt;
  }
  if (y < 100 || mo < 1 || mo > 12 || d < 1 || d > days_in_month(y, mo) || h > 23 || mi > 59 || sec > 59) {
    return std::nullopt;
  }
  std::size_t pos = 19;
  double fraction = 0.0;
  if (pos < s.size() && s[pos] == '.' && pos + 1 < s.size() && s[pos + 1] >= '0' && s[pos + 1] <= '9') {
    double scale = 1.0;
    ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      fraction = fraction * 10.0 + (s[pos] - '0');
      scale *= 10.0;
      ++pos;
    }
    fraction /= scale;
  }
  std::int64_t tz_minutes = 0;
  if (pos < s.size()) {
    if (s[pos] == 'Z' && pos + 1 == s.size()) {
      ++pos;
    } else if ((s[pos] == '+' || s[pos] == '-') && pos + 6 == s.size() && s[pos + 3] == ':') {
      int th, tm;
      if (!digits(s, pos + 1, 2, th) || !digits(s, pos + 4, 2, tm) || th > 14 || tm > 59) return std::nullopt;
      tz_minutes = (s[pos] == '-' ? -1 : 1) * (th * 60 + tm);
      pos += 6;
    } else {
      return std::nullopt;
    }
  }
  const double seconds = static_cast<double>(sec) + fraction;
  const std::int64_t ms = days_from_civil(y, mo, d) * 86400000LL + h * 3600000LL + mi * 60000LL +
                          static_cast<std::int64_t>(seconds * 1000.0 + 0.5) - tz_minutes * 60000LL;
  // Floor division: SQLite divides a positive Julian-day count.
  return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
}

}  // namespace

std::optional<std::int64_t> UnixEpochReader::operator()(std::string_view text) {
  if (auto fast = canonical_unixepoch(text)) return fast;
  if (!fallback_) fallback_.emplace(db_, "SELECT unixepoch(?)");
  fallback_->bind(1, text);
  std::optional<std::int64_t> out;
  if (fallback_->step()) {
    if (!fallback_->is_null(0)) out = static_cast<std::int64_t>(fallback_->number(0));
    while (fallback_->step()) {
    }
  }
  return out;
}

// ---- chat statistics --------------------------------------------------------------------------

int ChatSortKey::compare(int r, double n, std::string_view t) const {
  if (r != rank) return r < rank ? -1 : 1;
  if (r == 0) return n < number ? -1 : (n > number ? 1 : 0);
  return t.compare(text);
}

void ChatSortKey::set(int r, double n, std::string_view t) {
  rank = r;
  number = n;
  text.assign(t.data(), t.size());
}

namespace {

// A chatter is the first non-empty of user id, login and display name. The three
// columns are read as they are and the choice is made here: SQL functions in the
// pass would copy each value into memory of their own, and SQLite's allocator
// serialises concurrent passes on its statistics lock.
constexpr const char* kChatColumns = "SELECT stream_id, sent_at, user_id, user_login, display_name FROM chat_messages";
// The same choice in SQL, for a store whose identity columns compare with a
// collation other than BINARY (under which '' may equal more than the empty text).
constexpr const char* kChatColumnsCollated =
    "SELECT stream_id, sent_at, COALESCE(NULLIF(user_id, ''), NULLIF(user_login, ''), NULLIF(display_name, ''))"
    " FROM chat_messages";

bool identity_columns_binary(Db& db) {
  for (const char* column : {"user_id", "user_login", "display_name"}) {
    const char* collation = nullptr;
    if (sqlite3_table_column_metadata(db.handle(), "main", "chat_messages", column, nullptr, &collation, nullptr,
                                      nullptr, nullptr) != SQLITE_OK ||
        collation == nullptr || sqlite3_stricmp(collation, "BINARY") != 0) {
      return false;
    }
  }
  return true;
}

std::string chat_select(Db& db) { return identity_columns_binary(db) ? kChatColumns : kChatColumnsCollated; }

// Folds the rows of `q` (the columns above) into `acc`; with `starts`, streams
// found there get their accumulator on their first message.
void fold_chat(RawQuery& q, Db& db, ChatAccumulators& acc, const ChatStarts* starts) {
  UnixEpochReader unixepoch(db);
  const int columns = sqlite3_column_count(q.statement());
  std::string last_stream;
  ChatAccumulator* current = nullptr;
  bool seen = false;
  std::string identity;
  while (q.step()) {
    const std::string_view stream = q.text(0);
    if (!seen || stream != last_stream) {
      seen = true;
      last_stream.assign(stream.data(), stream.size());
      auto it = acc.find(stream);
      if (it == acc.end() && starts != nullptr) {
        if (auto s = starts->find(stream); s != starts->end()) it = acc.emplace(last_stream, ChatAccumulator{s->second}).first;
      }
      current = it == acc.end() ? nullptr : &it->second;
    }
    if (current == nullptr) continue;
    ChatAccumulator& a = *current;
    ++a.count;

    // The chatter COALESCE(NULLIF(...)) would give: the first value that is neither
    // null nor the empty text (an empty blob counts).
    identity.clear();
    for (int c = 2; c < columns; ++c) {
      const int type = q.type(c);
      if (type == SQLITE_NULL) continue;
      const std::string_view value = q.text(c);
      if (type == SQLITE_TEXT && value.empty()) continue;
      identity.push_back(static_cast<char>('0' + type));
      identity.append(value);
      break;
    }
    if (!identity.empty()) a.who.insert(identity);

    const int sent_type = q.type(1);
    const int rank = sent_type == SQLITE_INTEGER || sent_type == SQLITE_FLOAT ? 0 : (sent_type == SQLITE_TEXT ? 1 : 2);
    const double number = rank == 0 ? q.number(1) : 0.0;
    const std::string_view sent = q.text(1);
    if (a.first.rank < 0 || a.first.compare(rank, number, sent) < 0) a.first.set(rank, number, sent);
    if (a.last.rank < 0 || a.last.compare(rank, number, sent) > 0) a.last.set(rank, number, sent);

    if (a.start) {
      const auto epoch = unixepoch(sent);
      if (epoch && *epoch >= *a.start && *epoch < *a.start + 900) {
        ++a.early;
        if (!identity.empty()) a.early_who.insert(identity);
      }
    }
  }
}

template <typename Set>
void merge_set(Set& into, Set& from) {
  if (into.size() < from.size()) into.swap(from);
  into.merge(from);
}

}  // namespace

std::optional<std::pair<std::int64_t, std::int64_t>> chat_rowid_bounds(Db& db) {
  // Two statements: SQLite answers a lone MIN or MAX from the b-tree's edge, but
  // scans the whole table for both in one.
  auto edge = [&](const char* sql) -> std::optional<std::int64_t> {
    RawQuery q(db, sql);
    std::optional<std::int64_t> out;
    if (q.step() && !q.is_null(0)) out = sqlite3_column_int64(q.statement(), 0);
    while (q.step()) {
    }
    return out;
  };
  const auto lo = edge("SELECT MIN(rowid) FROM chat_messages");
  const auto hi = edge("SELECT MAX(rowid) FROM chat_messages");
  if (!lo || !hi) return std::nullopt;
  return std::make_pair(*lo, *hi);
}

ChatAccumulators read_chat_range(Db& db, const ChatStarts& starts, std::int64_t first_rowid, std::int64_t last_rowid) {
  // Rowid bounds still seek in the table itself; NOT INDEXED only keeps the
  // (stream, time) index out, which would read every row through it.
  RawQuery q(db, chat_select(db) + " NOT INDEXED WHERE rowid BETWEEN ? AND ? AND stream_id IS NOT NULL");
  q.bind(1, first_rowid);
  q.bind(2, last_rowid);
  ChatAccumulators acc;
  fold_chat(q, db, acc, &starts);
  return acc;
}

void merge_chat(ChatAccumulators& into, ChatAccumulators&& later) {
  for (auto& [id, b] : later) {
    auto it = into.find(id);
    if (it == into.end()) {
      into.emplace(id, std::move(b));
      continue;
    }
    ChatAccumulator& a = it->second;
    a.count += b.count;
    a.early += b.early;
    merge_set(a.who, b.who);
    merge_set(a.early_who, b.early_who);
    // Ties keep the earlier message, as one pass in table order does.
    if (b.first.rank >= 0 && (a.first.rank < 0 || a.first.compare(b.first.rank, b.first.number, b.first.text) < 0)) {
      a.first = std::move(b.first);
    }
    if (b.last.rank >= 0 && (a.last.rank < 0 || a.last.compare(b.last.rank, b.last.number, b.last.text) > 0)) {
      a.last = std::move(b.last);
    }
  }
}

StringMap<ChatStats> finish_chat(ChatAccumulators&& acc) {
  StringMap<ChatStats> out;
  for (auto& [id, a] : acc) {
    if (a.count == 0) continue;
    ChatStats stats;
    stats.chat_count = a.count;
    if (!a.who.empty()) stats.unique_chatters = static_cast<std::int64_t>(a.who.size());
    if (a.start) {
      stats.first_15min_chat_count = a.early;
      if (a.early == 0 || !a.early_who.empty()) stats.first_15min_unique_chatters = static_cast<std::int64_t>(a.early_who.size());
    }
    stats.first_message_at = std::move(a.first.text);
    stats.last_message_at = std::move(a.last.text);
    out.emplace(id, std::move(stats));
  }
  return out;
}

StringMap<ChatStats> load_chat_stats(Db& db,
                                     const std::vector<std::pair<std::string, std::optional<std::int64_t>>>& streams,
                                     bool all_linked) {
  if (streams.empty()) return {};
  ChatAccumulators acc;
  acc.reserve(streams.size());
  nlohmann::json ids = nlohmann::json::array();
  for (const auto& [id, start] : streams) {
    acc[id].start = start;
    if (!all_linked) ids.push_back(id);
  }
  RawQuery q(db, all_linked ? chat_select(db) + " NOT INDEXED WHERE stream_id IS NOT NULL"
                            : chat_select(db) + " WHERE stream_id IN (SELECT value FROM json_each(?))");
  if (!all_linked) q.bind(1, json_dumps(ids));
  fold_chat(q, db, acc, nullptr);
  return finish_chat(std::move(acc));
}

}  // namespace corvane::store::detail
