// Linking unlinked Twitch chat to the one own stream session whose window holds it.
#include <algorithm>
#include <map>
#include <set>

#include "corvane/signals/chat_import.h"
#include "corvane/store/row_tallies.h"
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

// The windows of the sessions that `where` (over stream_sessions) keeps.
std::vector<SessionWindow> session_windows(store::Db& db, double grace_seconds, double open_window_hours,
                                           const std::string& where, const std::vector<store::Value>& params) {
  std::vector<SessionWindow> windows;
  const double grace = std::max(0.0, grace_seconds);
  const double open_seconds = std::max(0.0, open_window_hours) * 3600.0;
  db.each(
      "SELECT stream_id, title, started_at, ended_at, duration_seconds FROM stream_sessions"
      " WHERE stream_id IS NOT NULL AND started_at IS NOT NULL" + where + " ORDER BY started_at, stream_id",
      store::Params(params.data(), params.size()), [&](const store::Row& row) {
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

  std::optional<std::vector<SessionWindow>> windows;
  std::optional<WindowLookup> lookup;
  std::optional<std::pair<std::string, std::string>> range;
  // The live capture asks after every sample: with nothing unlinked it reads no windows.
  if (options.within_stream_window && unlinked_twitch_chat_count(db) > 0) {
    const std::string& stream_id = *options.within_stream_window;
    const std::vector<SessionWindow> own = session_windows(db, options.grace_seconds, options.open_window_hours,
                                                           " AND stream_id = ?", std::vector<store::Value>{store::Value(stream_id)});
    range = window_text_range(own, stream_id);
    if (range && std::max(0.0, options.open_window_hours) * 3600.0 + std::max(0.0, options.grace_seconds) < 86400) {
      // Only windows that can reach the messages in range: a session stored as
      // starting more than five days after the stream's window, or as started and
      // ended (with less than a day of duration) more than a week before it,
      // cannot, whatever offsets its times carry.
      Instant from = own.front().window_start, to = own.front().window_end;
      for (const SessionWindow& w : own) {
        from = w.window_start.micros < from.micros ? w.window_start : from;
        to = w.window_end.micros > to.micros ? w.window_end : to;
      }
      const std::string before = day_text(from, -7), after = day_text(to, 5);
      windows = session_windows(
          db, options.grace_seconds, options.open_window_hours,
          " AND NOT (substr(started_at, 1, 10) GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]'"
          " AND substr(started_at, 1, 10) > ?1)"
          " AND NOT (substr(started_at, 1, 10) GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]'"
          " AND substr(started_at, 1, 10) < ?2 AND substr(ended_at, 1, 10) GLOB"
          " '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]' AND substr(ended_at, 1, 10) < ?2"
          " AND (duration_seconds IS NULL OR duration_seconds < 86400))",
          std::vector<store::Value>{store::Value(after), store::Value(before)});
    } else if (range) {
      windows = prepare_chat_session_windows(db, options.grace_seconds, options.open_window_hours);
    }
  }
  const bool walk = page_size > 0 && (!options.within_stream_window || range);

  // Keyset pages over the unlinked Twitch messages in (sent_at, rowid) order; the
  // index on (lower(platform), stream_id, sent_at) serves every page.
  const std::string base =
      "SELECT rowid, id, sent_at FROM chat_messages WHERE lower(platform) = 'twitch' AND stream_id IS NULL";
  const std::string in_range = range ? " AND sent_at >= ?3 AND sent_at < ?4" : "";
  const std::string first_sql = base + in_range + " ORDER BY sent_at, rowid LIMIT ?5";
  const std::string next_sql = base + in_range +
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
    if (!lookup) {
      if (!windows) windows = prepare_chat_session_windows(db, options.grace_seconds, options.open_window_hours);
      lookup.emplace(*windows);
    }
    std::vector<std::pair<std::int64_t, std::string>> links;  // rowid, stream id
    for (const auto& message : messages) {
      ++checked;
      const auto sent_text = text_of(message["sent_at"]);
      const auto sent = store::parse_iso(sent_text ? std::optional<std::string_view>(*sent_text) : std::nullopt);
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
    store::sync_stream_sessions(db, std::vector<std::string>(linked_streams.begin(), linked_streams.end()));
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
