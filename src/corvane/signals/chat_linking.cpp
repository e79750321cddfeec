// Linking unlinked Twitch chat to the one own stream session whose window holds it.
#include <algorithm>
#include <map>
#include <set>

#include "corvane/signals/chat_import.h"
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

std::vector<SessionWindow> prepare_chat_session_windows(store::Db& db, double grace_seconds, double open_window_hours) {
  std::vector<SessionWindow> windows;
  const double grace = std::max(0.0, grace_seconds);
  const double open_seconds = std::max(0.0, open_window_hours) * 3600.0;
  db.each(
      "SELECT stream_id, title, started_at, ended_at, duration_seconds FROM stream_sessions"
      " WHERE stream_id IS NOT NULL AND started_at IS NOT NULL ORDER BY started_at, stream_id",
      {}, [&](const store::Row& row) {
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

nlohmann::json link_chat_messages_to_sessions(store::Db& db, const ChatLinkOptions& options) {
  if (options.sync) store::sync_stream_sessions(db);
  const auto messages = db.query(
      "SELECT id, sent_at FROM chat_messages WHERE stream_id IS NULL AND lower(platform) = 'twitch'"
      " ORDER BY sent_at LIMIT ?",
      {std::max<std::int64_t>(0, options.limit)});
  const std::int64_t other_platform =
      db.query_value("SELECT COUNT(*) FROM chat_messages WHERE stream_id IS NULL AND lower(platform) <> 'twitch'")
          .as_int();

  std::int64_t linkable = 0, unmatched = 0, ambiguous = 0, invalid_time = 0, linked = 0;
  nlohmann::json candidates = nlohmann::json::array();
  std::vector<std::pair<std::string, std::string>> links;  // message id, stream id
  if (!messages.empty()) {
    const auto windows = prepare_chat_session_windows(db, options.grace_seconds, options.open_window_hours);
    for (const auto& message : messages) {
      const auto sent_text = text_of(message["sent_at"]);
      const auto sent = store::parse_iso(sent_text ? std::optional<std::string_view>(*sent_text) : std::nullopt);
      if (!sent) {
        ++invalid_time;
        continue;
      }
      const auto holding = chat_session_candidates_from_windows(*sent, windows);
      if (holding.empty()) {
        ++unmatched;
      } else if (holding.size() > 1) {
        ++ambiguous;
      } else {
        ++linkable;
        const std::string message_id = message["id"].as_text();
        const std::string stream_id = holding[0]["stream_id"].get<std::string>();
        candidates.push_back({{"chat_message_id", message_id},
                              {"stream_id", stream_id},
                              {"title", holding[0]["title"]},
                              {"sent_at", message["sent_at"].to_json()},
                              {"reason", CHAT_LINK_REASON}});
        links.emplace_back(message_id, stream_id);
      }
    }
  }

  if (!options.dry_run && !links.empty()) {
    std::set<std::string> linked_streams;
    for (const auto& [message_id, stream_id] : links) {
      // Only an unlinked message is set, so a concurrent run never overwrites a link
      // and each run counts only its own.
      const auto changed = db.execute("UPDATE chat_messages SET stream_id = ? WHERE id = ? AND stream_id IS NULL",
                                      {stream_id, message_id});
      linked += changed;
      if (changed > 0) linked_streams.insert(stream_id);
    }
    db.commit();
    if (!linked_streams.empty()) {
      store::sync_stream_sessions(db, std::vector<std::string>(linked_streams.begin(), linked_streams.end()));
    }
    db.commit();
  }

  return {{"dry_run", options.dry_run},
          {"checked", static_cast<std::int64_t>(messages.size())},
          {"ignored_other_platform", other_platform},
          {"linkable", linkable},
          {"linked", linked},
          {"unmatched", unmatched},
          {"ambiguous", ambiguous},
          {"invalid_time", invalid_time},
          {"candidates", candidates}};
}

}  // namespace corvane::signals
