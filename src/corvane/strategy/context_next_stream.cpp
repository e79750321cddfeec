// The next-stream premise: the open own stream, else the latest channel snapshot,
// else the latest own session, each with a confidence that falls with its age.
#include <algorithm>
#include <vector>

#include "corvane/platform/process_liveness.h"
#include "corvane/platform/unicode.h"
#include "corvane/store/json.h"
#include "corvane/store/schema_names.h"
#include "corvane/store/sessions.h"
#include "corvane/store/settings.h"
#include "corvane/store/stored_time_sql.h"
#include "corvane/store/values.h"
#include "corvane/strategy/context.h"

namespace corvane::strategy {

using nlohmann::json;
using store::Value;

namespace {

using store::json_member;

// Trimmed text of a text or number; null for null, empty and other values.
json trimmed_or_null(const json& value) {
  std::string text;
  if (value.is_string()) {
    text = value.get<std::string>();
  } else if (value.is_number()) {
    text = store::value_text(value);
  } else {
    return nullptr;
  }
  const std::string_view stripped = platform::strip(text);
  if (stripped.empty()) return nullptr;
  return std::string(stripped);
}

bool blank(const json& value) { return !value.is_string() || platform::strip(value.get<std::string>()).empty(); }

bool present_text(const json& value) { return value.is_string() && !value.get<std::string>().empty(); }

double rounded(double value) { return store::round_to(value, 4); }

// The first row, in the query's order, whose category is not blank after a full
// Unicode trim. SQLite's trim() drops the plain blanks first so a page nearly always
// holds the answer; later pages are read only past rows of other white space.
std::optional<json> first_with_category(store::Db& db, const std::string& sql, std::vector<Value> params) {
  constexpr long long kPage = 20;
  const std::string paged = sql + " LIMIT ? OFFSET ?";
  params.emplace_back(kPage);
  params.emplace_back(0);
  for (long long offset = 0;; offset += kPage) {
    params.back() = Value(offset);
    const auto rows = db.query(paged, store::Params(params));
    for (const store::Row& r : rows) {
      json candidate = r.to_json();
      if (!blank(candidate["category"])) return candidate;
    }
    if (static_cast<long long>(rows.size()) < kPage) return std::nullopt;
  }
}

std::optional<double> recency(const json& value, const store::Instant& reference) {
  return store::recency_score(value, reference);
}

std::optional<json> live_premise(store::Db& db, const store::Instant& reference) {
  const store::SqlCondition own = store::own_stream_session_filter(db, "s");
  const std::string sql =
      "SELECT r.heartbeat_at, r.owner_pid, s.id, s.title, s.category, s.started_at, s.raw_json"
      " FROM live_capture_runs r JOIN streams s ON s.id = r.stream_id"
      " WHERE r.ended_at IS NULL AND s.ended_at IS NULL AND trim(s.category) <> '' AND " +
      own.sql + " ORDER BY COALESCE(r.heartbeat_at, r.started_at) DESC";
  const std::optional<json> row = first_with_category(db, sql, own.params);
  if (!row) return std::nullopt;

  const json& pid = (*row)["owner_pid"];
  if (!pid.is_null() && !platform::process_is_alive(pid)) return std::nullopt;
  const json observed = present_text((*row)["heartbeat_at"]) ? (*row)["heartbeat_at"] : (*row)["started_at"];
  const auto at = observed.is_string() ? store::utc_datetime(observed.get<std::string>()) : std::nullopt;
  if (!at) return std::nullopt;
  const double age = store::seconds_between(*at, reference);
  if (age < -LIVE_CONTEXT_MAX_AHEAD_SECONDS || age > LIVE_CONTEXT_MAX_AGE_SECONDS) return std::nullopt;

  const json raw = store::json_loads((*row)["raw_json"].is_string() ? std::optional<std::string_view>(
                                                                          (*row)["raw_json"].get<std::string>())
                                                                    : std::nullopt,
                                     json::object());
  return next_stream_context_payload({.category = (*row)["category"],
                                      .category_id = json_member(raw, "game_id"),
                                      .title = (*row)["title"],
                                      .source = "open_own_stream",
                                      .source_id = (*row)["id"],
                                      .observed_at = observed,
                                      .freshness = recency(observed, reference),
                                      .confidence = LIVE_CONTEXT_CONFIDENCE,
                                      .evidence_type = "stream",
                                      .evidence_note = std::string(LIVE_STREAM_LABEL),
                                      .is_live = true});
}

std::optional<json> newest_snapshot(store::Db& db) {
  const std::vector<std::string> own_ids = store::own_channel_ids(db);
  std::string sql =
      "SELECT id, broadcaster_id, title, category, category_id, captured_at, source_name FROM channel_snapshots"
      " WHERE trim(category) <> ''";
  std::vector<Value> params;
  if (!own_ids.empty()) {
    sql += " AND broadcaster_id IN (";
    for (std::size_t i = 0; i < own_ids.size(); ++i) {
      sql += i ? ", ?" : "?";
      params.emplace_back(own_ids[i]);
    }
    sql += ")";
  }
  sql += " ORDER BY captured_at DESC";
  return first_with_category(db, sql, std::move(params));
}

json session_category_id(store::Db& db, const json& session) {
  const json raw = store::json_loads(
      session["raw_json"].is_string() ? std::optional<std::string_view>(session["raw_json"].get<std::string>())
                                      : std::nullopt,
      json::object());
  const json& opening = json_member(raw, "opening_context");
  json id = trimmed_or_null(json_member(opening, "category_id"));
  if (!id.is_null()) return id;
  const std::string wanted = platform::lower(platform::strip(session["category"].get<std::string>()));
  // Few rows (one per category ever seen); compared here for Unicode lower-casing.
  json best;
  db.each("SELECT game_id, name FROM twitch_games ORDER BY fetched_at DESC, game_id ASC", {},
          [&](const store::Row& r) {
            if (!best.is_null() || !r[1].is_text()) return;
            if (platform::lower(platform::strip(r[1].as_text())) == wanted) best = r[0].to_json();
          });
  return trimmed_or_null(best);
}

std::optional<json> session_premise(store::Db& db, const store::Instant& reference) {
  const store::SqlCondition own = store::own_stream_session_filter(db, "s");
  const std::string sql =
      "SELECT ss.stream_id, ss.title, ss.category, ss.started_at, ss.raw_json FROM stream_sessions ss"
      " CROSS JOIN streams s ON s.id = ss.stream_id WHERE trim(ss.category) <> '' AND " +
      own.sql + " ORDER BY COALESCE(ss.started_at, ss.session_date) DESC";
  const std::optional<json> session = first_with_category(db, sql, own.params);
  if (!session) return std::nullopt;
  const json& started = (*session)["started_at"];
  const auto freshness = recency(started, reference);
  if (!freshness) return std::nullopt;
  const double confidence = rounded(std::min(HISTORICAL_CONTEXT_CONFIDENCE, HISTORICAL_CONTEXT_CONFIDENCE * *freshness));
  if (confidence < MIN_SESSION_CONTEXT_CONFIDENCE) return std::nullopt;
  return next_stream_context_payload({.category = (*session)["category"],
                                      .category_id = session_category_id(db, *session),
                                      .title = (*session)["title"],
                                      .source = "session_history",
                                      .source_id = (*session)["stream_id"],
                                      .observed_at = started,
                                      .freshness = freshness,
                                      .confidence = confidence,
                                      .evidence_type = "stream",
                                      .evidence_note = std::string(SESSION_HISTORY_LABEL)});
}

}  // namespace

json next_stream_context_payload(const NextStreamContextArgs& args) {
  json payload = json::object();
  payload["category"] = trimmed_or_null(args.category);
  payload["category_id"] = trimmed_or_null(args.category_id);
  payload["title"] = trimmed_or_null(args.title);
  payload["source"] = args.source;
  payload["source_id"] = args.source_id.is_null() ? json(nullptr) : json(store::value_text(args.source_id));
  payload["observed_at"] = args.observed_at;
  payload["freshness"] = args.freshness ? json(*args.freshness) : json(nullptr);
  payload["confidence"] = rounded(std::clamp(args.confidence.value_or(0.0), 0.0, 1.0));
  payload["is_live"] = args.is_live;
  payload["evidence"] = json::array();
  if (args.evidence_type && !payload["source_id"].is_null()) {
    payload["evidence"].push_back({{"type", *args.evidence_type},
                                   {"id", payload["source_id"]},
                                   {"note", args.evidence_note ? json(*args.evidence_note) : json(nullptr)}});
  }
  payload["evidence_label"] = args.evidence_note ? json(*args.evidence_note) : json(nullptr);
  return payload;
}

std::pair<std::string, std::string> normalized_stream_context(const json& title, const json& category) {
  auto normalize = [](const json& value) {
    return platform::casefold(platform::strip(platform::nfkc(store::value_text(value))));
  };
  return {normalize(title), normalize(category)};
}

bool channel_snapshot_is_completed_stream_residue(store::Db& db, const json& snapshot,
                                                  const store::SqlCondition& own_stream_condition) {
  const json& captured = json_member(snapshot, "captured_at");
  if (!captured.is_string()) return false;
  std::vector<Value> params = own_stream_condition.params;
  // With the index of end times, walk back from the snapshot's time to the first
  // own stream, however long the history.
  const bool by_end_index = store::schema_object_exists(db, "idx_streams_ended_jd");
  // Own streams lie among the rows of the own ids, of no broadcaster and of own
  // archive videos, each found through an index, so not every stream is read.
  std::string candidates;
  const std::vector<std::string> ids = by_end_index ? std::vector<std::string>{} : store::own_channel_ids(db);
  if (!ids.empty()) {
    std::string list = "(";
    for (std::size_t i = 0; i < ids.size(); ++i) list += i == 0 ? "?" : ", ?";
    list += ")";
    candidates = " AND s.rowid IN (SELECT rowid FROM streams WHERE broadcaster_id IN " + list +
                 " UNION ALL SELECT rowid FROM streams WHERE broadcaster_id IS NULL"
                 " UNION ALL SELECT rowid FROM streams WHERE id IN (SELECT v.local_stream_id FROM twitch_videos v"
                 " WHERE v.local_stream_id IS NOT NULL AND v.broadcaster_id IN " + list + "))";
    for (int pass = 0; pass < 2; ++pass) {
      for (const std::string& id : ids) params.emplace_back(id);
    }
  }
  params.emplace_back(captured.get<std::string>());
  // julianday reads every stored form (Z, offsets, fractions) as an instant.
  const std::string sql =
      "SELECT s.title, s.category, s.opening_title, s.opening_category, s.started_at, s.ended_at FROM streams s" +
      std::string(by_end_index ? " INDEXED BY idx_streams_ended_jd" : "") + " WHERE s.ended_at IS NOT NULL AND " +
      own_stream_condition.sql + candidates +
      " AND " + store::stored_julianday_sql("s.ended_at") + " <= julianday(?) ORDER BY " +
      store::stored_julianday_sql("s.ended_at") + " DESC LIMIT 1";
  const auto stream = db.query_one(sql, store::Params(params));
  if (!stream) return false;

  const auto pair = normalized_stream_context(json_member(snapshot, "title"), json_member(snapshot, "category"));
  if (pair == normalized_stream_context((*stream)["title"].to_json(), (*stream)["category"].to_json())) return true;
  if (pair == normalized_stream_context((*stream)["opening_title"].to_json(), (*stream)["opening_category"].to_json())) {
    return true;
  }
  const json broadcaster = json_member(snapshot, "broadcaster_id");
  const bool same_broadcaster = present_text(broadcaster);
  const std::string captured_day = store::stored_julianday_sql("captured_at");
  std::string others = "SELECT title, category FROM channel_snapshots WHERE id <> ?1 AND " + captured_day +
                       " >= julianday(?2) AND " + captured_day + " <= julianday(?3)";
  if (same_broadcaster) others += " AND broadcaster_id = ?4";
  std::vector<Value> other_params = {Value(store::value_text(json_member(snapshot, "id"))), (*stream)["started_at"],
                                     (*stream)["ended_at"]};
  if (same_broadcaster) other_params.emplace_back(broadcaster.get<std::string>());
  bool matched = false;
  db.each(others, store::Params(other_params), [&](const store::Row& r) {
    if (!matched && normalized_stream_context(r[0].to_json(), r[1].to_json()) == pair) matched = true;
  });
  return matched;
}

json infer_next_stream_context(store::Db& db, std::optional<store::Instant> reference) {
  const store::Instant now = reference ? store::to_utc(*reference) : store::now_utc();
  if (auto live = live_premise(db, now)) return *live;

  std::optional<json> stale;
  if (auto snapshot = newest_snapshot(db)) {
    const json& captured = (*snapshot)["captured_at"];
    const auto freshness = recency(captured, now);
    std::optional<double> confidence;
    if (freshness) {
      confidence = rounded(std::min(OFFLINE_CHANNEL_CONTEXT_CONFIDENCE, OFFLINE_CHANNEL_CONTEXT_CONFIDENCE * *freshness));
    }
    if (channel_snapshot_is_completed_stream_residue(db, *snapshot, store::own_stream_session_filter(db, "s"))) {
      return next_stream_context_payload({.category = (*snapshot)["category"],
                                          .category_id = (*snapshot)["category_id"],
                                          .title = (*snapshot)["title"],
                                          .source = "channel_snapshot_residual",
                                          .source_id = (*snapshot)["id"],
                                          .observed_at = captured,
                                          .freshness = freshness,
                                          .confidence = std::min(HISTORICAL_CONTEXT_CONFIDENCE, confidence.value_or(0.0)),
                                          .evidence_type = "channel_snapshot",
                                          .evidence_note = std::string(RESIDUAL_SNAPSHOT_LABEL)});
    }
    json premise = next_stream_context_payload(
        {.category = (*snapshot)["category"],
         .category_id = (*snapshot)["category_id"],
         .title = (*snapshot)["title"],
         .source = "channel_snapshot",
         .source_id = (*snapshot)["id"],
         .observed_at = captured,
         .freshness = freshness,
         .confidence = confidence.value_or(0.0),
         .evidence_type = "channel_snapshot",
         .evidence_note = std::string(SNAPSHOT_LABEL_PREFIX) + store::value_text((*snapshot)["source_name"]) + ")"});
    if (confidence.value_or(0.0) >= MIN_SNAPSHOT_CONTEXT_CONFIDENCE) return premise;
    stale = std::move(premise);
  }

  if (auto session = session_premise(db, now)) return *session;

  if (stale) {
    (*stale)["category"] = nullptr;
    (*stale)["category_id"] = nullptr;
    (*stale)["title"] = nullptr;
    (*stale)["evidence_label"] = std::string(STALE_CONTEXT_LABEL);
    return *stale;
  }
  return next_stream_context_payload({.source = "unknown", .evidence_note = std::string(UNKNOWN_CONTEXT_LABEL)});
}

}  // namespace corvane::strategy
