// Linking unlinked Twitch chat to the one own stream session whose window holds it.
#include <algorithm>
#include <map>
#include <set>
#include <unordered_set>

#include <fmt/format.h>

#include "corvane/signals/chat_import.h"
#include "corvane/store/row_tallies.h"
#include "corvane/store/schema.h"
#include "corvane/store/schema_names.h"
#include "corvane/store/session_upkeep.h"
#include "corvane/store/sessions.h"

namespace corvane::signals {

namespace {

using store::Instant;

std::optional<std::string> text_of(const store::Value& value) {
  if (value.is_text()) return value.as_text();
  return std::nullopt;
}

std::int64_t instant_micros(const Instant& t, std::optional<int> offset) {
  if (!t.is_naive()) return t.micros;
  if (offset) return t.micros - static_cast<std::int64_t>(*offset) * 1000000;
  return t.micros;
}

}  // namespace

bool datetime_in_closed_range(const Instant& time, const Instant& start, const Instant& end) {
  std::optional<int> offset;
  for (const Instant* t : {&time, &start, &end}) {
    if (!t->is_naive()) {
      offset = t->offset_seconds;
      break;
    }
  }
  const std::int64_t at = instant_micros(time, offset);
  return instant_micros(start, offset) <= at && at <= instant_micros(end, offset);
}

namespace {

// The windows of the sessions that `where` (over stream_sessions) keeps, added to
// `windows`; with `seen`, a session already added (by rowid) is not added again.
void add_session_windows(store::Db& db, double grace_seconds, double open_window_hours, const std::string& where,
                         const std::vector<store::Value>& params, std::vector<SessionWindow>& windows,
                         std::unordered_set<std::int64_t>* seen = nullptr) {
  const double grace = std::max(0.0, grace_seconds);
  const double open_seconds = std::max(0.0, open_window_hours) * 3600.0;
  db.each(
      "SELECT rowid, stream_id, title, started_at, ended_at, duration_seconds FROM stream_sessions"
      " WHERE stream_id IS NOT NULL AND started_at IS NOT NULL" + where + " ORDER BY started_at, stream_id",
      store::Params(params.data(), params.size()), [&](const store::Row& row) {
        if (seen != nullptr && !seen->insert(row["rowid"].as_int()).second) return;
        const auto start_text = text_of(row["started_at"]);
        const auto start = store::parse_iso(start_text ? std::optional<std::string_view>(*start_text) : std::nullopt);
        if (!start) return;
        const auto end_text = text_of(row["ended_at"]);
        std::optional<Instant> end =
            store::parse_iso(end_text ? std::optional<std::string_view>(*end_text) : std::nullopt);
        if (!end) {
          const auto duration = row["duration_seconds"];
          if (duration.is_integer() || duration.is_real()) {
            end = store::add_seconds(*start, duration.as_double());
          } else {
            end = store::add_seconds(*start, open_seconds);
          }
        }
        windows.push_back({row["stream_id"].is_text() ? row["stream_id"].as_text() : row["stream_id"].to_json().dump(),
                           row["title"].to_json(), row["started_at"].to_json(), row["ended_at"].to_json(), *start,
                           store::add_seconds(*end, grace)});
      });
}

std::vector<SessionWindow> session_windows(store::Db& db, double grace_seconds, double open_window_hours,
                                           const std::string& where, const std::vector<store::Value>& params) {
  std::vector<SessionWindow> windows;
  add_session_windows(db, grace_seconds, open_window_hours, where, params, windows);
  return windows;
}

}  // namespace

std::vector<SessionWindow> prepare_chat_session_windows(store::Db& db, double grace_seconds, double open_window_hours) {
  return session_windows(db, grace_seconds, open_window_hours, "", std::vector<store::Value>{});
}

nlohmann::json chat_session_candidates_from_windows(const Instant& time, const std::vector<SessionWindow>& windows) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& window : windows) {
    if (!datetime_in_closed_range(time, window.window_start, window.window_end)) continue;
    out.push_back({{"stream_id", window.stream_id},
                   {"title", window.title},
                   {"started_at", window.started_at},
                   {"ended_at", window.ended_at}});
  }
  return out;
}

namespace {

// The windows holding a time, found without testing every window: windows whose
// both ends carry an offset are kept sorted by start with a running greatest
// end; the rest (and naive times, unless every sorted window starts at one
// offset) are tested one by one, exactly as chat_session_candidates_from_windows.
class WindowLookup {
 public:
  explicit WindowLookup(const std::vector<SessionWindow>& windows) : windows_(windows) {
    for (std::size_t i = 0; i < windows.size(); ++i) {
      const SessionWindow& w = windows[i];
      if (w.window_start.is_naive() || w.window_end.is_naive()) {
        irregular_.push_back(i);
        continue;
      }
      sorted_.push_back(i);
      if (!start_offset_) {
        start_offset_ = w.window_start.offset_seconds;
      } else if (*start_offset_ != w.window_start.offset_seconds) {
        one_start_offset_ = false;
      }
    }
    std::sort(sorted_.begin(), sorted_.end(), [&](std::size_t a, std::size_t b) {
      return windows_[a].window_start.micros < windows_[b].window_start.micros;
    });
    std::int64_t greatest = INT64_MIN;
    for (std::size_t i : sorted_) {
      starts_.push_back(windows_[i].window_start.micros);
      greatest = std::max(greatest, windows_[i].window_end.micros);
      greatest_end_.push_back(greatest);
    }
  }

  // Up to two holding windows (enough to tell none, one or several).
  std::vector<std::size_t> holding(const Instant& time) const {
    std::vector<std::size_t> found;
    auto test = [&](std::size_t i) {
      const SessionWindow& w = windows_[i];
      if (datetime_in_closed_range(time, w.window_start, w.window_end)) found.push_back(i);
    };
    std::optional<std::int64_t> at;
    if (!time.is_naive()) {
      at = time.micros;
    } else if (one_start_offset_ && start_offset_) {
      // A naive time is read in the offset of each window's start: here one offset.
      at = time.micros - static_cast<std::int64_t>(**start_offset_) * 1000000;
    }
    if (!at) {
      for (std::size_t i = 0; i < windows_.size() && found.size() < 2; ++i) test(i);
      return found;
    }
    const auto upper = std::upper_bound(starts_.begin(), starts_.end(), *at);
    for (std::ptrdiff_t j = (upper - starts_.begin()) - 1; j >= 0 && found.size() < 2; --j) {
      if (greatest_end_[static_cast<std::size_t>(j)] < *at) break;
      if (windows_[sorted_[static_cast<std::size_t>(j)]].window_end.micros >= *at) found.push_back(sorted_[j]);
    }
    for (std::size_t i : irregular_) {
      if (found.size() >= 2) break;
      test(i);
    }
    return found;
  }

 private:
  const std::vector<SessionWindow>& windows_;
  std::vector<std::size_t> sorted_, irregular_;
  std::vector<std::int64_t> starts_, greatest_end_;
  std::optional<std::optional<int>> start_offset_;
  bool one_start_offset_ = true;
};

// "YYYY-MM-DD" of an instant shifted by `days`.
std::string day_text(const Instant& t, int days) {
  return store::utc_iso(store::add_seconds(store::to_utc(t), days * 86400.0)).substr(0, 10);
}

// The stored-text range [from, to) of sent times that can lie in the window of
// `stream_id`, whatever offset or separator a stored time uses: whole days, one
// day wider on each side than the window read in any offset.
std::optional<std::pair<std::string, std::string>> window_text_range(const std::vector<SessionWindow>& windows,
                                                                     const std::string& stream_id) {
  std::optional<std::pair<std::string, std::string>> range;
  for (const SessionWindow& w : windows) {
    if (w.stream_id != stream_id) continue;
    std::string from = day_text(w.window_start, -2), to = day_text(w.window_end, 2);
    if (!range) {
      range.emplace(std::move(from), std::move(to));
    } else {
      range->first = std::min(range->first, from);
      range->second = std::max(range->second, to);
    }
  }
  return range;
}

constexpr std::int64_t kDayMicros = 86400LL * 1000000LL;

// "YYYY-MM-DD" of the UTC day `days` after the instant: "" before year 1 and "A"
// (after every digit) past year 9999, so that a bound out of range keeps every
// row on its side.
std::string bound_day(std::int64_t micros, int days) {
  constexpr std::int64_t kFirstDay = -719162;  // 0001-01-01
  constexpr std::int64_t kLastDay = 2932896;   // 9999-12-31
  const std::int64_t day = (micros >= 0 ? micros / kDayMicros : -((-micros - 1) / kDayMicros) - 1) + days;
  if (day < kFirstDay) return "";
  if (day > kLastDay) return "A";
  const store::CivilTime c = store::civil(store::from_epoch_micros(day * kDayMicros, 0));
  return fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day);
}

// Windows are read per page, only those that can hold the page's messages, when
// the long-window index is there and a window without a readable end lasts less
// than a day.
bool reads_near_windows(store::Db& db, const ChatLinkOptions& options) {
  if (std::max(0.0, options.open_window_hours) * 3600.0 + std::max(0.0, options.grace_seconds) >= 86400) return false;
  return store::schema_object_exists(db, store::IDX_STREAM_SESSIONS_LONG_WINDOWS);
}

// The windows that can hold an instant of one of the spans (UTC, earliest and
// latest; a naive time taken a day wide either way): every session the long-window
// index keeps, and of the others those whose start is written on a day from a week
// before a span to five days after it. Any other session's start is written as
// YYYY-MM-DD, and its window (whatever offsets its times carry, each less than a
// day) starts after the span or ends more than a day before it. Spans closer than
// two weeks are read as one.
std::vector<SessionWindow> windows_near(store::Db& db, const ChatLinkOptions& options,
                                        std::vector<std::pair<std::int64_t, std::int64_t>> spans) {
  std::vector<SessionWindow> windows;
  std::unordered_set<std::int64_t> seen;
  std::sort(spans.begin(), spans.end());
  for (std::size_t i = 0; i < spans.size();) {
    std::int64_t lo = spans[i].first, hi = spans[i].second;
    for (++i; i < spans.size() && spans[i].first <= hi + 14 * kDayMicros; ++i) hi = std::max(hi, spans[i].second);
    add_session_windows(db, options.grace_seconds, options.open_window_hours,
                        " AND started_at >= ? AND started_at < ?",
                        {store::Value(bound_day(lo, -7)), store::Value(bound_day(hi, 6))}, windows, &seen);
  }
  add_session_windows(db, options.grace_seconds, options.open_window_hours,
                      std::string(" AND ") + store::STREAM_SESSION_LONG_WINDOW_SQL, {}, windows, &seen);
  return windows;
}

}  // namespace

std::int64_t unlinked_twitch_chat_count(store::Db& db) {
  if (const auto tally = store::chat_tally(db)) return tally->twitch_null_stream;
  return db.query_value("SELECT COUNT(*) FROM chat_messages WHERE lower(platform) = 'twitch' AND stream_id IS NULL")
      .as_int();
}

nlohmann::json link_chat_messages_to_sessions(store::Db& db, const ChatLinkOptions& options) {
  if (options.sync) store::sync_stream_sessions(db);
  std::int64_t other_platform = 0;
  if (const auto tally = store::chat_tally(db)) {
    other_platform = tally->other_null_stream;
  } else {
    other_platform =
        db.query_value("SELECT COUNT(*) FROM chat_messages WHERE stream_id IS NULL AND lower(platform) <> 'twitch'")
            .as_int();
  }

  std::int64_t checked = 0, linkable = 0, unmatched = 0, ambiguous = 0, invalid_time = 0, linked = 0;
  nlohmann::json candidates = nlohmann::json::array();
  std::set<std::string> linked_streams;
  const std::int64_t page_size = std::max<std::int64_t>(0, options.limit);

  // Per page, only the windows that can hold its messages; else every window, read once.
  const bool near = reads_near_windows(db, options);
  std::optional<std::vector<SessionWindow>> all_windows;
  std::optional<WindowLookup> all_lookup;
  std::optional<std::pair<std::string, std::string>> range;
  // The live capture asks after every sample: with nothing unlinked it reads no windows.
  if (options.within_stream_window && unlinked_twitch_chat_count(db) > 0) {
    const std::string& stream_id = *options.within_stream_window;
    range = window_text_range(session_windows(db, options.grace_seconds, options.open_window_hours,
                                              " AND stream_id = ?", std::vector<store::Value>{store::Value(stream_id)}),
                              stream_id);
  }
  const bool walk = page_size > 0 && (!options.within_stream_window || range);

  // Keyset pages over the unlinked Twitch messages in (sent_at, rowid) order; the
  // index on (lower(platform), stream_id, sent_at) serves every page.
  // Pages after the first, whose candidates are not listed, read the index alone.
  const std::string from_unlinked =
      " FROM chat_messages WHERE lower(platform) = 'twitch' AND stream_id IS NULL";
  const std::string in_range = range ? " AND sent_at >= ?3 AND sent_at < ?4" : "";
  const std::string first_sql = "SELECT rowid, id, sent_at" + from_unlinked + in_range + " ORDER BY sent_at, rowid LIMIT ?5";
  const std::string next_sql = "SELECT rowid, sent_at" + from_unlinked + in_range +
                               " AND sent_at >= ?1 AND NOT (sent_at = ?1 AND rowid <= ?2) ORDER BY sent_at, rowid LIMIT ?5";
  std::optional<std::pair<store::Value, std::int64_t>> after;
  for (std::int64_t page = 0; walk && (options.max_pages <= 0 || page < options.max_pages); ++page) {
    const store::Value from = range ? store::Value(range->first) : store::Value();
    const store::Value to = range ? store::Value(range->second) : store::Value();
    const store::Value last_sent = after ? after->first : store::Value();
    const store::Value last_rowid = after ? store::Value(after->second) : store::Value();
    const auto messages =
        db.query(after ? next_sql : first_sql, {last_sent, last_rowid, from, to, store::Value(page_size)});
    if (messages.empty()) break;
    std::vector<std::optional<Instant>> sent_times;
    sent_times.reserve(messages.size());
    std::vector<std::pair<std::int64_t, std::int64_t>> spans;  // each message's earliest and latest instant, UTC
    for (const auto& message : messages) {
      const auto sent_text = text_of(message["sent_at"]);
      sent_times.push_back(store::parse_iso(sent_text ? std::optional<std::string_view>(*sent_text) : std::nullopt));
      if (const auto& sent = sent_times.back(); sent && near) {
        const std::int64_t wide = sent->is_naive() ? kDayMicros : 0;
        spans.emplace_back(sent->micros - wide, sent->micros + wide);
      }
    }
    std::vector<SessionWindow> page_windows;
    std::optional<WindowLookup> page_lookup;
    const std::vector<SessionWindow>* windows = &page_windows;
    const WindowLookup* lookup = nullptr;
    if (near) {
      if (!spans.empty()) page_windows = windows_near(db, options, std::move(spans));
      lookup = &page_lookup.emplace(page_windows);
    } else {
      if (!all_windows) {
        all_windows = prepare_chat_session_windows(db, options.grace_seconds, options.open_window_hours);
        all_lookup.emplace(*all_windows);
      }
      windows = &*all_windows;
      lookup = &*all_lookup;
    }
    std::vector<std::pair<std::int64_t, std::string>> links;  // rowid, stream id
    for (std::size_t i = 0; i < messages.size(); ++i) {
      const auto& message = messages[i];
      ++checked;
      const auto& sent = sent_times[i];
      if (!sent) {
        ++invalid_time;
        continue;
      }
      const auto holding = lookup->holding(*sent);
      if (holding.empty()) {
        ++unmatched;
      } else if (holding.size() > 1) {
        ++ambiguous;
      } else {
        ++linkable;
        const SessionWindow& window = (*windows)[holding[0]];
        if (page == 0) {
          candidates.push_back({{"chat_message_id", message["id"].as_text()},
                                {"stream_id", window.stream_id},
                                {"title", window.title},
                                {"sent_at", message["sent_at"].to_json()},
                                {"reason", CHAT_LINK_REASON}});
        }
        links.emplace_back(message["rowid"].as_int(), window.stream_id);
      }
    }
    const auto& last = messages.back();
    after.emplace(last["sent_at"], last["rowid"].as_int());

    if (!options.dry_run && !links.empty()) {
      for (const auto& [rowid, stream_id] : links) {
        // Only an unlinked message is set, so a concurrent run never overwrites a link
        // and each run counts only its own.
        const auto changed =
            db.execute("UPDATE chat_messages SET stream_id = ? WHERE rowid = ? AND stream_id IS NULL", {stream_id, rowid});
        linked += changed;
        if (changed > 0) linked_streams.insert(stream_id);
      }
      // Each page commits, so the write lock is never held across the walk.
      db.commit();
    }
    if (static_cast<std::int64_t>(messages.size()) < page_size) break;
  }

  if (!linked_streams.empty()) {
    // The links marked their streams due; rebuilt here, they are due no more, so the
    // next upkeep does not rebuild them again. The lock comes first, so no other
    // writer's mark of them falls between the rebuild's reads and the clearing.
    const std::vector<std::string> ids(linked_streams.begin(), linked_streams.end());
    const bool tracked = store::upkeep_tracked(db);
    if (tracked) store::hold_write_lock(db);
    store::sync_stream_sessions(db, ids);
    if (tracked) store::clear_session_marks(db, ids);
    db.commit();
  }

  return {{"dry_run", options.dry_run},
          {"checked", checked},
          {"ignored_other_platform", other_platform},
          {"linkable", linkable},
          {"linked", linked},
          {"unmatched", unmatched},
          {"ambiguous", ambiguous},
          {"invalid_time", invalid_time},
          {"candidates", candidates}};
}

}  // namespace corvane::signals
