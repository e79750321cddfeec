#pragma once
// Set-based reads of the session rebuild, shared by its source files.
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_set.hpp>
#include <nlohmann/json.hpp>

#include "corvane/platform/unicode.h"
#include "corvane/store/db.h"
#include "corvane/store/json.h"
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

// A sent_at value in SQLite's sort order: numbers before texts before blobs.
struct ChatSortKey {
  int rank = -1;  // -1: unset
  double number = 0.0;
  std::string text;

  // <0, 0, >0 as (r, n, t) sorts before, with or after this key.
  int compare(int r, double n, std::string_view t) const;
  void set(int r, double n, std::string_view t);
};

// The chat statistics of one stream while its messages are read.
struct ChatAccumulator {
  std::optional<std::int64_t> start;
  std::int64_t count = 0;
  std::int64_t early = 0;
  // Open addressing: no node per chatter to allocate while reading or to free after.
  boost::unordered_flat_set<std::string> who;
  boost::unordered_flat_set<std::string> early_who;
  ChatSortKey first, last;
};
using ChatAccumulators = StringMap<ChatAccumulator>;
using ChatStarts = StringMap<std::optional<std::int64_t>>;

// The whole rebuild's chat pass in pieces: the rowid span of chat_messages, the
// linked messages of one rowid range (streams of `starts` only), and the merge of
// a range's accumulators into those of the ranges before it, which gives exactly
// what one pass in table order gives.
std::optional<std::pair<std::int64_t, std::int64_t>> chat_rowid_bounds(Db& db);
ChatAccumulators read_chat_range(Db& db, const ChatStarts& starts, std::int64_t first_rowid, std::int64_t last_rowid);
void merge_chat(ChatAccumulators& into, ChatAccumulators&& later);
StringMap<ChatStats> finish_chat(ChatAccumulators&& acc);

// ---- values as the session rules read them -----------------------------------------------

// A stored value as text, whatever its class (numbers as SQLite would cast them).
inline std::optional<std::string> opt_text(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      return std::nullopt;
    case Value::Kind::Text:
      return v.as_text();
    case Value::Kind::Integer:
      return std::to_string(v.as_int());
    case Value::Kind::Real:
      return json_dumps(v.as_double());
    case Value::Kind::Blob: {
      const Blob& b = v.as_blob();
      return std::string(b.begin(), b.end());
    }
  }
  return std::nullopt;
}

inline std::optional<double> opt_number(const Value& v) {
  if (v.is_integer()) return static_cast<double>(v.as_int());
  if (v.is_real()) return v.as_double();
  if (v.is_text()) {
    const std::string text(platform::strip(v.as_text()));
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    const double d = std::strtod(text.c_str(), &end);
    if (end == text.c_str() + text.size() && std::isfinite(d)) return d;
  }
  return std::nullopt;
}

inline bool truthy(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      return false;
    case Value::Kind::Integer:
      return v.as_int() != 0;
    case Value::Kind::Real:
      return v.as_double() != 0.0;
    case Value::Kind::Text:
      return !v.as_text().empty();
    case Value::Kind::Blob:
      return !v.as_blob().empty();
  }
  return false;
}

inline bool non_empty(const std::optional<std::string>& s) { return s && !s->empty(); }

inline bool non_blank(const std::optional<std::string>& s) { return s && !platform::strip(*s).empty(); }

inline nlohmann::json json_text(const std::optional<std::string>& s) {
  return s ? nlohmann::json(*s) : nlohmann::json(nullptr);
}

template <typename T>
inline nlohmann::json or_null(const std::optional<T>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

inline std::string json_array_of(const std::vector<std::string>& items) { return json_dumps(nlohmann::json(items)); }

// Trimmed, blanks dropped, unique, sorted.
inline std::vector<std::string> clean_ids(const std::vector<std::string>& ids) {
  std::set<std::string> unique;
  for (const auto& id : ids) {
    const std::string_view trimmed = platform::strip(id);
    if (!trimmed.empty()) unique.emplace(trimmed);
  }
  return {unique.begin(), unique.end()};
}

// ---- opening context (session_opening.cpp) --------------------------------------------------

struct OpeningColumns {
  std::optional<std::string> title, category, category_id, observed_at, source;
};

struct Snapshot {
  std::int64_t rowid = 0;
  bool loaded = true;  // false: only id, rowid and jd read so far
  std::string id;
  std::optional<std::string> title, category, category_id, captured_at, source_name;
  double jd = 0.0;
};

struct OpeningStream {
  std::string id;
  std::optional<std::string> broadcaster_id;
  std::optional<std::string> started_at;
  std::optional<std::string> ended_at;
  OpeningColumns stored;
  std::optional<double> jd_start, jd_start_15, jd_end;
};

struct OpeningResult {
  nlohmann::json record;
  bool write = false;  // null opening columns to fill
  OpeningColumns fill;
};

// Snapshots with a title and category, grouped by broadcaster and sorted, and the
// start days of every Twitch stream of those broadcasters.
struct SnapshotIndex {
  std::unordered_map<std::string, std::vector<Snapshot>> snapshots;
  std::unordered_map<std::string, std::vector<std::pair<double, std::string>>> stream_starts;

  void sort_starts() {
    for (auto& [_, starts] : stream_starts) std::sort(starts.begin(), starts.end());
  }

  std::optional<double> next_other_start(const OpeningStream& s) const {
    auto it = stream_starts.find(*s.broadcaster_id);
    if (it == stream_starts.end() || !s.jd_start) return std::nullopt;
    const auto& starts = it->second;
    auto pos = std::upper_bound(starts.begin(), starts.end(), *s.jd_start,
                                [](double jd, const std::pair<double, std::string>& e) { return jd < e.first; });
    for (; pos != starts.end(); ++pos) {
      if (pos->second != s.id) return pos->first;
    }
    return std::nullopt;
  }
};

bool needs_snapshot(const OpeningStream& s);
// The first snapshot (by capture time, then id) of the stream's first 15 minutes,
// before its end and before the broadcaster's next stream.
const Snapshot* pick_snapshot(const OpeningStream& s, const std::vector<Snapshot>& sorted,
                              std::optional<double> next_other_start);
OpeningResult resolve_opening(const OpeningStream& s, const Snapshot* snap);
void write_opening(Db& db, const std::string& stream_id, const OpeningColumns& fill);
// Snapshots of the broadcasters with a title and category, and (unless the
// caller has them) the start days of every Twitch stream of those broadcasters.
SnapshotIndex load_snapshot_index(Db& db, const std::vector<std::string>& broadcasters, bool with_stream_starts);
// A snapshot of load_snapshot_index read whole.
Snapshot complete_snapshot(Db& db, const Snapshot& light);
// The opening snapshot of one stream, read for it alone (a scoped rebuild or a
// single lookup): only that broadcaster's snapshots of the stream's first 15 minutes.
std::optional<Snapshot> query_opening_snapshot(Db& db, const OpeningStream& s);

}  // namespace corvane::store::detail
