// Merging two rows of one broadcast, and the reconcile pass that finds such rows.
#include <algorithm>
#include <cmath>
#include <set>
#include <tuple>
#include <unordered_map>

#include "corvane/store/sessions.h"
#include "corvane/store/timeutil.h"
#include "corvane/twitch/helix_client.h"
#include "corvane/twitch/stream_values.h"
#include "corvane/twitch/streams.h"

namespace corvane::twitch {
namespace {

using store::Value;

// Tables whose `stream_id` names a stream, besides sessions and claims (handled on
// their own because they are unique per stream).
constexpr const char* kMoveStreamIdSql[] = {
    "UPDATE stream_metrics SET stream_id = ?1 WHERE stream_id = ?2",
    "UPDATE chat_messages SET stream_id = ?1 WHERE stream_id = ?2",
    "UPDATE notifications SET stream_id = ?1 WHERE stream_id = ?2",
    "UPDATE outcomes SET stream_id = ?1 WHERE stream_id = ?2",
    "UPDATE eventsub_events SET stream_id = ?1 WHERE stream_id = ?2",
    "UPDATE live_capture_runs SET stream_id = ?1 WHERE stream_id = ?2",
    "UPDATE stream_collection_runs SET stream_id = ?1 WHERE stream_id = ?2",
    "UPDATE short_candidates SET stream_id = ?1 WHERE stream_id = ?2",
    "UPDATE conversation_card_adoptions SET stream_id = ?1 WHERE stream_id = ?2",
    "UPDATE twitch_videos SET local_stream_id = ?1 WHERE local_stream_id = ?2",
    "UPDATE proposals SET target_stream_id = ?1 WHERE target_stream_id = ?2",
};

// Pairs up to 180 seconds apart are considered, but past 120 seconds only a disconnect
// continuation qualifies. A gap of 150 seconds with nothing but dashboard metrics is left alone.
constexpr double kMaxStartDeltaSeconds = 180;
constexpr double kNearStartSeconds = 120;
constexpr std::int64_t kShortPartSeconds = 300;
constexpr std::int64_t kLongPartSeconds = 600;

constexpr const char* kDisconnectReason = "same_title_disconnect_continuation_with_notification";
constexpr const char* kDashboardReason = "same_title_near_start_with_dashboard_metrics";

// One `streams` row with the evidence the reconcile pass weighs. The pass updates the surviving
// candidate in memory after each match, so later comparisons see what it has absorbed.
struct Candidate {
  std::string id;
  std::string title;
  std::string normalized_title;
  std::optional<store::Instant> started_at;
  std::optional<std::int64_t> duration;
  bool has_dashboard_metrics = false;
  bool has_vod = false;
  std::int64_t notification_count = 0;
  std::int64_t outcome_count = 0;

  // Tuples compare left to right: an archive video outweighs dashboard metrics, and these outweigh
  // a known duration, with the longer duration deciding last. So (false, true, false, -1) beats
  // (false, false, true, 7200), and a known duration of 0 still beats an unknown one.
  auto rank() const { return std::make_tuple(has_vod, has_dashboard_metrics, duration.has_value(), duration.value_or(-1)); }
};

// Ids of the streams a query names in its first column, with the second column's
// count.
std::unordered_map<std::string, std::int64_t> counts_by_stream(store::Db& db, std::string_view sql) {
  std::unordered_map<std::string, std::int64_t> out;
  db.each(sql, {}, [&](const store::Row& row) {
    if (row[0].is_text()) out[row[0].as_text()] = row[1].as_int();
  });
  return out;
}

std::vector<Candidate> load_candidates(store::Db& db) {
  // Without a known own broadcaster, ?1 is bound as NULL and the last branch of the filter matches
  // nothing, leaving only the source conditions.
  const auto own = own_broadcaster_id(db);
  const auto rows = db.query(
      "SELECT id, title, started_at, duration_seconds FROM streams"
      " WHERE started_at IS NOT NULL AND started_at <> '' AND title IS NOT NULL AND title <> ''"
      " AND (source_type IN ('import', 'manual_override')"
      "   OR source_name IN ('creator_dashboard_csv', 'creator_dashboard_text', 'twitch_videos',"
      "     'twitch_live_monitor', 'twitch_eventsub')"
      "   OR (?1 IS NOT NULL AND broadcaster_id = ?1))"
      " ORDER BY started_at, rowid",
      {own ? Value(*own) : Value()});
  if (rows.empty()) return {};
  // One grouped read per kind of evidence, not four look-ups per candidate.
  const auto dashboard = counts_by_stream(
      db,
      "SELECT stream_id, count(*) FROM stream_metrics WHERE stream_id IS NOT NULL"
      " AND source_name IN ('creator_dashboard_csv', 'creator_dashboard_text')"
      " AND (avg_viewers IS NOT NULL OR peak_viewers IS NOT NULL OR chat_count IS NOT NULL) GROUP BY stream_id");
  const auto vods = counts_by_stream(
      db,
      "SELECT local_stream_id, count(*) FROM twitch_videos WHERE local_stream_id IS NOT NULL"
      " AND video_type = 'archive' GROUP BY local_stream_id");
  const auto notifications = counts_by_stream(
      db, "SELECT stream_id, count(*) FROM notifications WHERE stream_id IS NOT NULL GROUP BY stream_id");
  const auto outcomes =
      counts_by_stream(db, "SELECT stream_id, count(*) FROM outcomes WHERE stream_id IS NOT NULL GROUP BY stream_id");
  // A grouped query yields no row for a stream without matches, so an absent id means zero.
  const auto count_of = [](const auto& counts, const std::string& id) -> std::int64_t {
    auto it = counts.find(id);
    return it == counts.end() ? 0 : it->second;
  };

  std::vector<Candidate> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    Candidate c;
    c.id = row["id"].as_text();
    c.title = detail::value_text(row["title"]).value_or("");
    c.normalized_title = normalized_stream_title(std::string_view(c.title));
    // An unreadable start stays empty here, and the reconcile pass then never pairs the row.
    c.started_at = store::parse_iso(detail::value_text(row["started_at"]));
    const Value& duration = row["duration_seconds"];
    if (duration.is_integer() || duration.is_real()) c.duration = duration.as_int();
    c.has_dashboard_metrics = count_of(dashboard, c.id) > 0;
    c.has_vod = count_of(vods, c.id) > 0;
    c.notification_count = count_of(notifications, c.id);
    c.outcome_count = count_of(outcomes, c.id);
    out.push_back(std::move(c));
  }
  return out;
}

// A short fragment beside a long part suggests one broadcast that dropped and resumed. Durations
// of 240 and 5400 seconds with a notification on either row qualify; 240 and 500 do not, because
// the longer part must reach 600.
bool disconnect_continuation(const Candidate& a, const Candidate& b) {
  if (!a.duration || !b.duration) return false;
  // `std::minmax` returns references here; they point into `a` and `b`, which outlive their use.
  const auto [shorter, longer] = std::minmax(*a.duration, *b.duration);
  return shorter <= kShortPartSeconds && longer >= kLongPartSeconds &&
         (a.notification_count > 0 || b.notification_count > 0);
}

}  // namespace

void merge_stream_records(store::Db& db, std::string_view legacy_stream_id, std::string_view canonical_stream_id) {
  if (legacy_stream_id == canonical_stream_id) return;
  const std::string legacy(legacy_stream_id);
  const std::string canonical(canonical_stream_id);
  // A savepoint, so a merge that fails part-way (colliding outcomes) moves nothing.
  db.savepoint([&] {
    // Sessions are unique per stream, so the legacy session can move only when the canonical
    // stream has none; otherwise it is dropped.
    const bool canonical_has_session =
        db.query_value("SELECT EXISTS (SELECT 1 FROM stream_sessions WHERE stream_id = ?)", {canonical}).as_int() != 0;
    if (canonical_has_session) {
      db.execute("DELETE FROM stream_sessions WHERE stream_id = ?", {legacy});
    } else {
      db.execute("UPDATE stream_sessions SET stream_id = ?, updated_at = ? WHERE stream_id = ?",
                 {canonical, store::now_iso(), legacy});
    }
    // Runs before the move below: where both streams hold a metric with the same source and
    // external id, the canonical copy stays. Rows without an external id have nothing to match on
    // and all move.
    db.execute(
        "DELETE FROM stream_metrics WHERE stream_id = ?1 AND external_id IS NOT NULL AND EXISTS ("
        " SELECT 1 FROM stream_metrics AS kept WHERE kept.stream_id = ?2"
        " AND kept.source_name = stream_metrics.source_name AND kept.external_id = stream_metrics.external_id)",
        {legacy, canonical});
    // These statements take the new id as ?1 and the old one as ?2, the reverse of the DELETE
    // statements around them.
    for (const char* sql : kMoveStreamIdSql) db.execute(sql, {canonical, legacy});
    // A claim is held per stream and boundary. Legacy claims on a boundary the canonical stream
    // already claims go first, so the update that follows cannot produce a duplicate.
    db.execute(
        "DELETE FROM stream_collection_claims WHERE stream_id = ?1 AND boundary IN ("
        " SELECT boundary FROM stream_collection_claims WHERE stream_id = ?2)",
        {legacy, canonical});
    db.execute("UPDATE stream_collection_claims SET stream_id = ?1 WHERE stream_id = ?2", {canonical, legacy});
    // Comes last, when the tables above no longer name the legacy id. The row's own columns, such
    // as title and duration, are not copied to the canonical row.
    db.execute("DELETE FROM streams WHERE id = ?", {legacy});
  });
}

// Compares each candidate with those after it and merges at once when applying. Without `apply`
// the same bookkeeping still runs, so a row reported as absorbed is not offered again in a later
// pair.
nlohmann::json reconcile_stream_identities(store::Db& db, bool apply) {
  std::vector<Candidate> candidates = load_candidates(db);
  nlohmann::json actions = nlohmann::json::array();
  std::set<std::string> consumed;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (consumed.count(candidates[i].id)) continue;
    for (std::size_t j = i + 1; j < candidates.size(); ++j) {
      Candidate& left = candidates[i];
      Candidate& right = candidates[j];
      // An earlier turn of this inner loop may have absorbed `left` into a later row. That row
      // gets its own turn as `left` when the outer loop reaches it.
      if (consumed.count(left.id)) break;
      if (consumed.count(right.id)) continue;
      if (left.normalized_title != right.normalized_title || !left.started_at || !right.started_at) continue;
      // The query sorts start times as stored text, which need not be time order when offsets
      // differ, so the sign is dropped.
      const double delta = std::fabs(detail::seconds_after(*right.started_at, *left.started_at));
      if (delta > kMaxStartDeltaSeconds) continue;
      const bool disconnect = disconnect_continuation(left, right);
      const bool dashboard = left.has_dashboard_metrics || right.has_dashboard_metrics;
      if (!disconnect && !dashboard) continue;
      if (delta > kNearStartSeconds && !disconnect) continue;
      // Outcomes on both sides could collide and make the merge fail, so the pair is only
      // reported. Neither row is marked consumed, and both can still match others.
      if (left.outcome_count > 0 && right.outcome_count > 0) {
        actions.push_back({{"status", "blocked"},
                           {"reason", "both_streams_have_outcomes"},
                           {"left_stream_id", left.id},
                           {"right_stream_id", right.id},
                           {"title", left.title},
                           {"start_delta_seconds", delta}});
        continue;
      }
      bool right_canonical = right.rank() > left.rank();
      // On equal rank the earlier start wins: with left at 20:01:00 and right at 20:00:00 the
      // difference is 60, so right is kept. Identical starts keep left.
      if (right.rank() == left.rank()) right_canonical = detail::seconds_after(*left.started_at, *right.started_at) > 0;
      Candidate& kept = right_canonical ? right : left;
      Candidate& gone = right_canonical ? left : right;
      // Built before the bookkeeping below, so the canonical flags describe the kept row as it was
      // before absorbing the other. When both grounds apply, the dashboard reason is given.
      nlohmann::json action = {{"status", "candidate"},
                               {"reason", disconnect && !dashboard ? kDisconnectReason : kDashboardReason},
                               {"canonical_stream_id", kept.id},
                               {"legacy_stream_id", gone.id},
                               {"title", kept.title},
                               {"start_delta_seconds", delta},
                               {"canonical_has_vod", kept.has_vod},
                               {"canonical_has_dashboard_metrics", kept.has_dashboard_metrics},
                               {"applied", false}};
      if (apply) {
        merge_stream_records(db, gone.id, kept.id);
        action["status"] = "merged";
        action["applied"] = true;
      }
      actions.push_back(std::move(action));
      consumed.insert(gone.id);
      // The kept row now answers for both. If it had no outcome and took over one, a third row
      // with outcomes is blocked rather than merged into it.
      kept.has_dashboard_metrics = dashboard;
      kept.outcome_count += gone.outcome_count;
    }
  }
  // Sessions are rebuilt once after all merges, which only move or drop them, and the commit
  // follows so that it includes the rebuild. Both happen even when no pair was found.
  if (apply) {
    store::sync_stream_sessions(db);
    db.commit();
  }
  return actions;
}

}  // namespace corvane::twitch
