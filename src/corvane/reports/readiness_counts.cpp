// The counting queries of the readiness summary.
#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "corvane/reports/audit_reports.h"
#include "corvane/reports/readiness.h"
#include "corvane/reports/readiness_counts_detail.h"
#include "corvane/store/kept_counts.h"
#include "corvane/store/quality.h"
#include "corvane/store/row_tallies.h"
#include "corvane/store/schema.h"
#include "corvane/store/sessions.h"
#include "corvane/store/stored_time_sql.h"
#include "corvane/store/timeutil.h"
#include "corvane/strategy/experiments.h"
#include "corvane/strategy/signal_selection.h"

namespace corvane::reports {

using nlohmann::json;
using store::Value;

namespace {

// The current time with its fraction: ends are stored to the microsecond, so a
// whole-second now would leave an end of the last second not yet ended.
std::string precise_now() { return store::isoformat(store::now_utc()); }

// Over stream_sessions as "ss": the session has ended by ?1 (the current time).
constexpr const char* kSessionEnded =
    "(ss.ended_at IS NOT NULL AND ss.ended_at <> '' AND julianday(CASE WHEN ss.ended_at GLOB '*[0-9]*' THEN"
    " ss.ended_at END) <= julianday(?1))";
// Over streams as "s": the stream has ended by ?1.
constexpr const char* kStreamEnded =
    " AND s.ended_at IS NOT NULL AND s.ended_at <> '' AND julianday(CASE WHEN s.ended_at GLOB '*[0-9]*' THEN"
    " s.ended_at END) <= julianday(?1)";

// The prefix lets the shared condition stand in queries that name stream_sessions as ss. The kept
// and the counted route both use this text, so they judge a session by the same rule.
const std::string kMetricReady = store::with_row_prefix(store::METRIC_READY_SQL, "ss.");

// Joins the pieces without adding spaces, so each fragment must bring its own. Times are not
// pasted in here; they are bound as ?1 when the query runs.
std::string with(const char* head, const char* a, const char* b = "", const char* c = "") {
  std::string sql = head;
  sql += a;
  sql += b;
  sql += c;
  return sql;
}

std::string utc_text(const store::Instant& t) { return store::utc_iso(t); }

// Rows of `table` whose source is one of `sources`: from the kept tallies, else counted.
long long source_rows(store::Db& db, std::string_view table, std::initializer_list<std::string_view> sources,
                      const std::string& counting_sql) {
  // The source list and the SQL must name the same sources, since either route may answer. A
  // source absent from the tally adds nothing.
  if (const auto tally = store::row_tally(db, table)) {
    long long n = 0;
    for (std::string_view source : sources) {
      if (const auto it = tally->find(std::string(source)); it != tally->end()) n += it->second;
    }
    return n;
  }
  return scalar_count(db, counting_sql);
}

// The kept figure when there is one, else the count `sql` gives (?1 = `now`).
long long kept_or_counted(const std::optional<long long>& kept, store::Db& db, const std::string& sql,
                          const std::string& now = {}) {
  // A kept zero is a valid answer; only an absent figure leads to the count. An empty now means
  // the query has no ?1 to bind, so a query that uses ?1 must be given the time.
  if (kept) return *kept;
  return now.empty() ? scalar_count(db, sql) : scalar_count(db, sql, {now});
}

// A count of ended sessions kept per bucket of the end's Julian day: the buckets
// before now's, and those of now's bucket that have ended (through the partial
// index of the end's Julian day that `condition` names).
std::optional<long long> kept_ended_sessions(store::Db& db, std::string_view tally, const std::string& condition,
                                             const std::string& now) {
  // No result here makes kept_or_counted run its full count instead.
  if (!store::tally_is_kept(db, tally)) return std::nullopt;
  const std::string bucket_now = store::end_bucket_sql("julianday(?2)");
  const std::string end_day = store::stored_julianday_sql("ss.ended_at");
  // Buckets before now's lie wholly in the past, so their totals are summed without reading
  // sessions. The ifnull is needed because SUM over no rows is NULL.
  const long long earlier =
      scalar_count(db, "SELECT ifnull(SUM(rows), 0) FROM row_tallies WHERE tally = ?1 AND key < " + bucket_now,
                   {Value(tally), Value(now)});
  // Counts the bucket that is still filling. The lower bound only narrows the range read, with a
  // day to spare: for a width of 10 and a now of 25.5 it starts at 2 * 10 - 1 = 19. The equality
  // of buckets then decides exactly, dropping ends that the sum above already holds.
  const long long in_bucket = scalar_count(
      db,
      fmt::format("SELECT COUNT(*) FROM stream_sessions ss WHERE ss.ended_at IS NOT NULL AND ss.ended_at <> ''"
                  " AND {0} AND {4} <= julianday(?1)"
                  " AND {4} >= CAST(julianday(?1) / {1} AS INTEGER) * {1} - 1 AND {2} = {3}",
                  condition, store::END_BUCKET_DAYS, store::end_bucket_sql(end_day),
                  store::end_bucket_sql("julianday(?1)"), end_day),
      {now});
  // The two parts cover separate buckets, so no session is counted twice.
  return earlier + in_bucket;
}

}  // namespace

json external_item_freshness_summary(store::Db& db) {
  // One instant serves the three limits, so the two windows end at the same point and the daily
  // one lies inside the fresh one.
  const store::Instant now = store::now_utc();
  const std::string fresh_cut = utc_text(store::add_seconds(now, -DAILY_TOPIC_EXTERNAL_MAX_AGE_DAYS * 86400.0));
  const std::string daily_cut = utc_text(store::add_seconds(now, -DAILY_EVIDENCE_MAX_AGE_DAYS * 86400.0));
  // Dates slightly ahead are tolerated. At noon the fresh window runs from noon three days ago and
  // the daily one from noon yesterday, both up to the coming midnight.
  const std::string future = utc_text(store::add_seconds(now, 12 * 3600.0));
  const std::string observed = store::EXTERNAL_ITEM_OBSERVED_AT_SQL;

  std::string sql = "SELECT COUNT(*) FROM external_items WHERE ";
  // A row whose time the expression cannot read yields NULL, which passes neither comparison. The
  // loop below takes exactly those rows, so none is counted twice.
  sql += observed + " >= ?1 AND " + observed + " <= ?2";
  long long fresh = scalar_count(db, sql, {fresh_cut, future});
  long long daily = scalar_count(db, sql, {daily_cut, future});
  json latest = db.query_value("SELECT MAX(" + observed + ") FROM external_items").to_json();

  // Times the store expression cannot read (RFC 2822 dates, odd forms) go through
  // the shared reader and count alike.
  for (const store::Row& row :
       db.query("SELECT source_name, published_at, fetched_at FROM external_items WHERE " + observed + " IS NULL")) {
    const json at = strategy::external_item_observed_at(row.to_json());
    // Rows that even the shared reader cannot date are left out of both counts and of the latest
    // time.
    if (!at.is_string()) continue;
    const std::string text = at.get<std::string>();
    if (text >= fresh_cut && text <= future) ++fresh;
    if (text >= daily_cut && text <= future) ++daily;
    // The null test has to come first, because reading a string out of a JSON null throws.
    // Comparing as text relies on the times sharing one format.
    if (latest.is_null() || text > latest.get<std::string>()) latest = text;
  }
  return {{"fresh_external_items", fresh}, {"daily_external_items", daily}, {"latest_external_item_at", latest}};
}

json readiness_freshness(store::Db& db, const json& external_freshness) {
  // Anything but an object, including the default null, causes the external figures to be computed
  // here. A caller that already has them passes them in and saves the queries.
  const json external = external_freshness.is_object() ? external_freshness : external_item_freshness_summary(db);
  const std::string now = precise_now();
  // Kept per bucket of the end; else the newest first, through the partial index
  // of such sessions and the Julian day of their end: the greatest start, as MAX
  // would give (nulls come last).
  const std::optional<Value> kept_latest = store::kept_latest_metric_start(db, now);
  // A kept answer is used as it stands. The query runs only when there is none, and it takes the
  // same now, so both routes draw the line between ended and running sessions at one moment.
  json metric_ready =
      kept_latest ? kept_latest->to_json()
                  : db.query_value(std::string("SELECT started_at FROM stream_sessions WHERE ") +
                                       store::LATEST_METRIC_SESSION_SQL +
                                       " AND " + store::stored_julianday_sql("ended_at") +
                                       " <= julianday(?1) ORDER BY started_at DESC LIMIT 1",
                                   {now})
                        .to_json();
  // An empty start is treated like a missing one, and the session date stands in for it. In ISO
  // text a bare date sorts just before a start time on that same day, so the more exact value
  // wins.
  json latest_session =
      db.query_value("SELECT MAX(COALESCE(NULLIF(started_at, ''), session_date)) FROM stream_sessions").to_json();
  return {{"latest_metric_ready_stream_at", metric_ready},
          {"latest_external_item_at", external.value("latest_external_item_at", json(nullptr))},
          {"latest_stream_session_at", latest_session},
          {"checked_for_date", store::today_key()}};
}

json chat_message_readiness_counts(store::Db& db) {
  // Linked and unlinked split the Twitch messages alone. With 10 messages, 8 from Twitch and 5 of
  // those linked, the four figures are 8, 2, 5 and 3.
  if (const auto tally = store::chat_tally(db)) {
    return {{"chat_messages_twitch", tally->twitch},
            {"chat_messages_other_platform", tally->total - tally->twitch},
            {"chat_messages_linked", tally->twitch_linked},
            {"chat_messages_unlinked", tally->twitch - tally->twitch_linked}};
  }
  // Each comparison yields 0 or 1, so SUM counts the matches in one pass over the table. On an
  // empty table SUM gives NULL, which COALESCE turns into 0.
  const auto row = db.query_one(
      "SELECT COALESCE(SUM(lower(platform) = 'twitch'), 0) AS twitch,"
      " COALESCE(SUM(lower(platform) <> 'twitch'), 0) AS other,"
      " COALESCE(SUM(lower(platform) = 'twitch' AND COALESCE(stream_id, '') <> ''), 0) AS linked,"
      " COALESCE(SUM(lower(platform) = 'twitch' AND COALESCE(stream_id, '') = ''), 0) AS unlinked"
      " FROM chat_messages");
  // An aggregate without GROUP BY returns one row even for an empty table, which is why the row is
  // read without a test.
  return {{"chat_messages_twitch", (*row)["twitch"].as_int()},
          {"chat_messages_other_platform", (*row)["other"].as_int()},
          {"chat_messages_linked", (*row)["linked"].as_int()},
          {"chat_messages_unlinked", (*row)["unlinked"].as_int()}};
}

json eventsub_projection_readiness_counts(store::Db& db) {
  // The tally must follow the same definitions as the query below, since either may supply the
  // figures.
  if (const auto tally = store::eventsub_projection_tally(db)) {
    return {{"eventsub_events", tally->total},
            {"eventsub_events_applied", tally->applied},
            {"eventsub_events_skipped", tally->skipped},
            {"eventsub_events_pending", tally->pending},
            {"eventsub_events_errors", tally->errors},
            {"eventsub_events_legacy_unknown", tally->legacy_unknown},
            {"eventsub_events_unlinked_stream_boundaries", tally->unlinked_stream_boundaries},
            {"eventsub_events_skipped_without_reason", tally->skipped_without_reason}};
  }
  // The figures overlap: unlinked boundaries are part of applied, and skipped without reason is
  // part of skipped, so they do not add up to the total. A missing status needs its own IS NULL
  // test because comparing NULL with a text counts as no match. A reason made up of spaces, tabs
  // or line breaks is treated as none.
  const auto row = db.query_one(
      "SELECT COUNT(*) AS total,"
      " COALESCE(SUM(projection_status = 'applied'), 0) AS applied,"
      " COALESCE(SUM(projection_status = 'skipped'), 0) AS skipped,"
      " COALESCE(SUM(projection_status = 'pending'), 0) AS pending,"
      " COALESCE(SUM(projection_status = 'error'), 0) AS errors,"
      " COALESCE(SUM(projection_status IS NULL OR projection_status = ''), 0) AS legacy,"
      " COALESCE(SUM(projection_status = 'applied' AND subscription_type IN ('stream.online', 'stream.offline')"
      "   AND COALESCE(stream_id, '') = ''), 0) AS unlinked_boundaries,"
      " COALESCE(SUM(projection_status = 'skipped' AND trim(COALESCE(projection_error, ''), ' ' || char(9, 10, 13))"
      "   = ''), 0) AS skipped_without_reason"
      " FROM eventsub_events");
  return {{"eventsub_events", (*row)["total"].as_int()},
          {"eventsub_events_applied", (*row)["applied"].as_int()},
          {"eventsub_events_skipped", (*row)["skipped"].as_int()},
          {"eventsub_events_pending", (*row)["pending"].as_int()},
          {"eventsub_events_errors", (*row)["errors"].as_int()},
          {"eventsub_events_legacy_unknown", (*row)["legacy"].as_int()},
          {"eventsub_events_unlinked_stream_boundaries", (*row)["unlinked_boundaries"].as_int()},
          {"eventsub_events_skipped_without_reason", (*row)["skipped_without_reason"].as_int()}};
}

// Fills the map in groups: table counts first, then outcomes judged row by row, then active
// experiments. The last entry subtracts the eligible outcomes, so the outcome loop must have run
// by then. add_later_counts also reads a figure set here.
json data_quality_summary(store::Db& db, bool sync) {
  // The rebuild comes first because several counts below read stream_sessions and would otherwise
  // reflect its earlier state.
  if (sync) store::sync_stream_sessions(db);
  const std::string now = precise_now();
  json counts = json::object();
  counts["stream_session_skeletons"] = scalar_count(db, "SELECT COUNT(*) FROM stream_sessions");
  // The kept route is tried first, and the full count with the same condition and the same now is
  // the fallback.
  counts["metric_ready_sessions"] =
      kept_or_counted(kept_ended_sessions(db, store::METRIC_READY_SESSIONS_BY_END_TALLY, kMetricReady, now), db,
                      with("SELECT COUNT(*) FROM stream_sessions ss WHERE ", kSessionEnded, " AND ", kMetricReady.c_str()), now);
  counts["vod_skeletons"] = kept_or_counted(
      store::single_tally(db, store::LINKED_ARCHIVE_VIDEOS_TALLY), db,
      "SELECT COUNT(*) FROM twitch_videos WHERE video_type = 'archive' AND COALESCE(local_stream_id, '') <> ''");
  counts["vod_sessions_with_fake_metrics"] = vod_sessions_with_unbacked_viewer_figures(db);
  counts["market_twitch_streams"] =
      source_rows(db, "streams", {"twitch_helix"}, "SELECT COUNT(*) FROM streams WHERE source_name = 'twitch_helix'");
  // In SQLite, CROSS JOIN fixes the order, sessions outside and streams looked up by id, and the
  // unary plus keeps an index on source_name from being used. Both steer the query plan and leave
  // the count unchanged.
  counts["market_stream_sessions"] =
      kept_or_counted(store::kept_count(db, store::MARKET_SESSIONS_COUNT), db,
                      "SELECT COUNT(*) FROM stream_sessions ss CROSS JOIN streams s ON s.id = ss.stream_id"
                      " WHERE +s.source_name = 'twitch_helix'");
  // The tests ask whether a figure was recorded, not whether it is above zero. A row whose only
  // figure is a click_count of 0 counts as engaged and as clicked, but not as opened.
  const auto notifications = db.query_one(
      "SELECT COUNT(*) AS total,"
      " COALESCE(SUM(open_count IS NOT NULL OR click_count IS NOT NULL OR engaged_count IS NOT NULL"
      "   OR open_rate IS NOT NULL OR click_through_rate IS NOT NULL OR engagement_rate IS NOT NULL), 0) AS engaged,"
      " COALESCE(SUM(open_count IS NOT NULL OR open_rate IS NOT NULL), 0) AS opened,"
      " COALESCE(SUM(click_count IS NOT NULL OR click_through_rate IS NOT NULL), 0) AS clicked"
      " FROM notifications");
  counts["notifications"] = (*notifications)["total"].as_int();
  counts["notification_engagement_rows"] = (*notifications)["engaged"].as_int();
  counts["notification_open_rows"] = (*notifications)["opened"].as_int();
  counts["notification_ctr_rows"] = (*notifications)["clicked"].as_int();
  const auto chat = store::chat_tally(db);
  // Covers messages of every platform, unlike the linked and unlinked figures.
  counts["chat_messages"] = chat ? chat->total : scalar_count(db, "SELECT COUNT(*) FROM chat_messages");

  long long eligible = 0, learned = 0, pending = 0, unverified = 0;
  json next_outcome = nullptr;
  // Only outcomes whose accepted proposal targets the outcome's own stream, and whose stream has a
  // session, reach the loop. EXISTS is used for the session so that several sessions of one stream
  // could not repeat an outcome. The accepting decision is the latest one, with the higher id
  // breaking a tie. Newest outcomes come first, which the loop relies on.
  for (const store::Row& row : db.query(
           "SELECT o.id, o.proposal_id, o.stream_id, o.effect, o.execution_status, o.recorded_at,"
           " o.effectiveness_score, o.calc_json, p.target_stream_id AS proposal_target_stream_id,"
           " p.experiment_bound_at, p.experiment_binding_source,"
           " s.started_at AS stream_started_at, s.ended_at AS stream_ended_at,"
           " (SELECT d.decided_at FROM decisions d WHERE d.proposal_id = p.id"
           "   AND d.status IN ('accepted', 'partially_accepted') ORDER BY d.decided_at DESC, d.id DESC LIMIT 1)"
           "   AS decision_at,"
           " EXISTS (SELECT 1 FROM learning_notes n WHERE n.source_outcome_id = o.id AND n.scope = 'outcome'"
           "   AND n.weight > 0) AS has_learning_note"
           " FROM outcomes o JOIN proposals p ON p.id = o.proposal_id JOIN streams s ON s.id = o.stream_id"
           " WHERE EXISTS (SELECT 1 FROM stream_sessions ss WHERE ss.stream_id = o.stream_id)"
           " AND p.status IN ('accepted', 'partially_accepted') AND p.target_stream_id = o.stream_id"
           " ORDER BY o.recorded_at DESC, o.id DESC")) {
    const json learning_row = row.to_json();
    const bool verified_binding = store::experiment_binding_status(learning_row) == "verified";
    const bool completed = store::outcome_stream_completion_status(learning_row) == "verified";
    // Eligibility needs the store's own rule and a verified binding. Learned is counted inside
    // this branch, so it cannot exceed eligible; a note of weight 0 does not count as learned.
    if (store::outcome_is_learning_eligible(learning_row) && verified_binding) {
      ++eligible;
      if (row["has_learning_note"].as_int() != 0) ++learned;
    }
    // Outcomes whose stream is not verified as completed raise neither count. One outcome may
    // raise both, when its execution is unconfirmed and its binding unverified.
    if (completed) {
      const json execution = learning_row["execution_status"];
      // A missing status and the text "unknown" both mean that nobody has confirmed how far the
      // experiment was applied.
      if (execution.is_null() || execution == "unknown") {
        ++pending;
        // Rows arrive newest first, so the first match is the most recently recorded outcome.
        // readiness_next_commands puts this id into its confirm command.
        if (next_outcome.is_null()) next_outcome = learning_row["id"];
      }
      if (!verified_binding) ++unverified;
    }
  }
  counts["learning_eligible_outcomes"] = eligible;
  counts["learned_outcomes"] = learned;
  counts["execution_confirmations_pending"] = pending;
  counts["binding_unverified_outcomes"] = unverified;
  counts["next_execution_outcome_id"] = next_outcome;

  long long stale = 0, untimed = 0, mismatch = 0, unusable = 0;
  const json active = strategy::active_experiments(db, 1000);
  for (const json& experiment : active) {
    const std::string reservation = experiment.value("reservation_status", "");
    if (reservation == "expired") ++stale;
    if (reservation == "timing_unknown") ++untimed;
    // Reads a different field from the reservation tests, so an experiment can be a mismatch here
    // without being unusable.
    if (experiment.value("context_status", "") == "mismatch") ++mismatch;
    // Each experiment adds at most one. One expired, one with unknown timing and one that only has
    // a context mismatch give 1 stale, 1 untimed, 1 mismatch and 2 unusable; 3 active against 2
    // unusable then means one is still waiting for a stream.
    if (reservation == "expired" || reservation == "timing_unknown" || reservation == "context_mismatch") ++unusable;
  }
  counts["active_experiments_without_outcome"] = static_cast<long long>(active.size());
  counts["stale_unbound_experiments"] = stale;
  counts["untimed_unbound_experiments"] = untimed;
  counts["context_mismatch_unbound_experiments"] = mismatch;
  counts["unusable_unbound_experiments"] = unusable;
  // Takes in outcomes the loop never saw, such as those without a matching target stream: 12
  // outcomes with 5 eligible give 7. The result is held at zero or above.
  counts["outcomes_ignored_for_learning"] =
      std::max(0LL, scalar_count(db, "SELECT COUNT(*) FROM outcomes") - eligible);
  return counts;
}

namespace detail {

// The counts after the data-quality and chat counts, up to the two live-capture
// entries, in the table's order.
void add_remaining_counts(store::Db& db, json& counts) {
  // One now for the three session counts below, so a stream cannot count as ended in one and as
  // still running in another.
  const std::string now = precise_now();
  // Counts metric rows, of which a stream may have several; the next entry counts the streams
  // behind them.
  counts["stream_metrics_creator_dashboard"] =
      source_rows(db, "stream_metrics", {"creator_dashboard_csv", "creator_dashboard_text"},
                  "SELECT COUNT(*) FROM stream_metrics"
                  " WHERE source_name IN ('creator_dashboard_csv', 'creator_dashboard_text')");
  // DISTINCT makes a stream with three dashboard rows count once. Streams that have not ended are
  // left out, since the fragment for ended streams is added to the WHERE clause.
  counts["creator_dashboard_metric_sessions"] = kept_or_counted(
      store::kept_count(db, store::DASHBOARD_METRIC_STREAMS_COUNT, now), db,
      with("SELECT COUNT(DISTINCT s.id) FROM streams s JOIN stream_metrics m ON m.stream_id = s.id"
           " WHERE m.source_name IN ('creator_dashboard_csv', 'creator_dashboard_text')",
           kStreamEnded),
      now);
  counts["stream_metrics_live_monitor"] =
      source_rows(db, "stream_metrics", {"twitch_live_monitor"},
                  "SELECT COUNT(*) FROM stream_metrics WHERE source_name = 'twitch_live_monitor'");
  // Used by the live-monitor count, the null-id check and the union below, so the three agree on
  // what a measured session is.
  const std::string measured = store::with_row_prefix(store::LIVE_MONITOR_MEASURED_SQL, "ss.");
  counts["live_monitor_metric_sessions"] =
      kept_or_counted(kept_ended_sessions(db, store::MEASURED_SESSIONS_BY_END_TALLY, measured, now), db,
                      with("SELECT COUNT(*) FROM stream_sessions ss WHERE ", kSessionEnded, " AND ", measured.c_str()),
                      now);
  // UNION treats nulls as equal, so measured sessions without a stream id form a single row
  // however many there are. The kept figure therefore gains 0 or 1: 4 kept streams and 3 such
  // sessions give 5, as the full count does.
  std::optional<long long> real = store::kept_count(db, store::REAL_METRIC_STREAMS_COUNT, now);
  if (real) {
    // The union's null id: a measured session without a stream id, kept by no stream.
    *real += scalar_count(db,
                          with("SELECT EXISTS (SELECT 1 FROM stream_sessions ss WHERE ss.stream_id IS NULL AND ",
                               kSessionEnded, " AND ", measured.c_str()) +
                              ")",
                          {now});
  }
  // UNION folds streams measured both ways. Three dashboard streams and four live-monitor streams
  // with two in common give 5, not 7.
  counts["real_metric_sessions"] = kept_or_counted(
      real, db,
      with("SELECT COUNT(*) FROM (SELECT s.id FROM streams s JOIN stream_metrics m ON m.stream_id = s.id"
           " WHERE m.source_name IN ('creator_dashboard_csv', 'creator_dashboard_text')",
           kStreamEnded, " UNION SELECT ss.stream_id FROM stream_sessions ss WHERE ", kSessionEnded) +
          " AND " + measured +
          ")",
      now);
}

// Needs a map that data_quality_summary has already filled. The actionable figure is worked out by
// the caller and stored as given.
void add_later_counts(store::Db& db, json& counts, long long actionable) {
  const std::string today = store::today_key();
  // Ids are trimmed before DISTINCT, so the same id with stray spaces counts once, and the trimmed
  // form is the one looked up. Named ids are a subset of the observed ones, so 6 observed and 4
  // named leave 2 unresolved.
  const auto clips = db.query_one(
      "SELECT COUNT(*) AS observed, COALESCE(SUM(EXISTS (SELECT 1 FROM twitch_games g WHERE g.game_id = ids.game_id)), 0)"
      " AS named FROM (SELECT DISTINCT trim(game_id) AS game_id FROM clips"
      " WHERE trim(COALESCE(game_id, '')) <> '') ids");
  counts["clip_game_ids_observed"] = (*clips)["observed"].as_int();
  counts["clip_game_ids_named"] = (*clips)["named"].as_int();
  counts["clip_game_ids_unresolved"] = (*clips)["observed"].as_int() - (*clips)["named"].as_int();
  counts["outcomes"] = scalar_count(db, "SELECT COUNT(*) FROM outcomes");
  // Copied from the data-quality part. Were that key not set yet, indexing the map would quietly
  // create it as null.
  counts["conclusive_learning_outcomes"] = counts["learning_eligible_outcomes"];
  // Both queries use the day read at the top, so passing midnight between them cannot split the
  // figures over two days.
  counts["today_proposals"] = scalar_count(db, "SELECT COUNT(*) FROM proposals WHERE proposal_date = ?1", {today});
  counts["today_pending_proposals"] =
      scalar_count(db, "SELECT COUNT(*) FROM proposals WHERE proposal_date = ?1 AND status = 'pending'", {today});
  counts["today_actionable_proposals"] = actionable;
}

void add_experiment_and_missing_counts(store::Db& db, json& counts) {
  // This count and the next share their conditions except for the target stream, where null and
  // empty mean the same. An accepted proposal without an outcome therefore falls into exactly one:
  // three of them, one with a target, give 1 bound and 2 unbound.
  counts["active_experiments_bound"] =
      scalar_count(db,
            "SELECT COUNT(*) FROM proposals p WHERE p.status IN ('accepted', 'partially_accepted')"
            " AND COALESCE(p.target_stream_id, '') <> ''"
            " AND NOT EXISTS (SELECT 1 FROM outcomes o WHERE o.proposal_id = p.id)");
  counts["active_experiments_unbound"] =
      scalar_count(db,
            "SELECT COUNT(*) FROM proposals p WHERE p.status IN ('accepted', 'partially_accepted')"
            " AND COALESCE(p.target_stream_id, '') = ''"
            " AND NOT EXISTS (SELECT 1 FROM outcomes o WHERE o.proposal_id = p.id)");
  counts["open_missing_data"] = scalar_count(db, "SELECT COUNT(*) FROM missing_data WHERE status = 'open'");
  // Part of the figure above, not an addition to it. Above zero it holds back the rule of
  // readiness_next_commands that asks for enough sessions and engagement before offering the daily
  // report.
  counts["open_high_missing_data"] =
      scalar_count(db, "SELECT COUNT(*) FROM missing_data WHERE status = 'open' AND priority = 'high'");
}

}  // namespace detail

}  // namespace corvane::reports
