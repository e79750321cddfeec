// The lists the strategy context carries: own streams, channel snapshots, trend
// topics, recent clips, the proposal history and the open missing-data items.
#include <algorithm>
#include <vector>

#include "corvane/platform/unicode.h"
#include "corvane/store/json.h"
#include "corvane/strategy/context.h"
#include "corvane/store/values.h"

namespace corvane::strategy {

using nlohmann::json;
using store::Value;

namespace {

using store::json_member;

json decoded(const json& text, json fallback) {
  const json value =
      store::json_loads(text.is_string() ? std::optional<std::string_view>(text.get<std::string>()) : std::nullopt,
                        fallback);
  return value.type() == fallback.type() ? value : fallback;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

json recent_streams(store::Db& db, long long limit) {
  const store::SqlCondition own = store::own_stream_session_filter(db, "s");
  std::vector<Value> params = own.params;
  params.emplace_back(std::max(0LL, limit));
  return store::rows_to_dicts(db.query(
      "SELECT s.*, ss.peak_viewers AS observed_peak_viewers, ss.avg_viewers AS observed_avg_viewers,"
      " ss.sampled_peak_viewers, ss.sampled_viewer_mean, ss.viewer_sample_count AS metric_points,"
      " ss.viewer_coverage_status, ss.chat_coverage_status"
      " FROM streams s LEFT JOIN stream_sessions ss ON ss.stream_id = s.id WHERE " +
          own.sql + " ORDER BY COALESCE(s.started_at, s.created_at) DESC LIMIT ?",
      store::Params(params)));
}

json recent_channel_snapshots(store::Db& db, long long limit) {
  return store::rows_to_dicts(
      db.query("SELECT id, broadcaster_login, display_name, title, category, language, follower_count, chatter_count,"
               " live_viewer_count, captured_at FROM channel_snapshots ORDER BY captured_at DESC LIMIT ?1",
               {Value(std::max(0LL, limit))}));
}

json recent_trend_topics(store::Db& db, long long limit) {
  const long long read = std::max(4 * limit, 50LL);
  json topics = json::array();
  for (const store::Row& row : db.query(
           "SELECT id, topic_name, category, keywords_json, source_count, mention_count, first_seen_at, last_seen_at,"
           " freshness_score, volume_score, fit_score, market_score, channel_fit_score, experiment_score, confidence,"
           " source_availability_json, why_now, why_for_this_channel, risk_reason, suggested_test,"
           " score_components_json, risk_score FROM trend_topics"
           " ORDER BY experiment_score IS NULL, experiment_score DESC, source_count DESC, last_seen_at DESC LIMIT ?1",
           {Value(read)})) {
    json topic = row.to_json();
    topic["keywords"] = decoded(topic["keywords_json"], json::array());
    topic["source_availability"] = decoded(topic["source_availability_json"], json::object());
    topic["score_components"] = decoded(topic["score_components_json"], json::object());
    topic.erase("keywords_json");
    topic.erase("source_availability_json");
    topic.erase("score_components_json");
    topics.push_back(std::move(topic));
  }
  return store::select_displayable_trend_topics(topics, limit);
}

json recent_clips(store::Db& db, long long limit, double max_age_days) {
  const long long read = std::max(10 * limit, 100LL);
  std::vector<json> clips;
  for (const store::Row& row : db.query(
           "SELECT c.id, c.platform_clip_id, c.title, c.url, c.creator_name, c.game_id,"
           " (SELECT g.name FROM twitch_games g WHERE g.game_id = c.game_id) AS game_name,"
           " c.view_count, c.created_at, c.duration, c.is_featured FROM clips c"
           " ORDER BY COALESCE(c.created_at, c.fetched_at) DESC, c.view_count IS NULL, c.view_count DESC LIMIT ?1",
           {Value(read)})) {
    json clip = row.to_json();
    if (store::is_recent_timestamp(clip["created_at"], max_age_days)) clips.push_back(std::move(clip));
  }
  std::stable_sort(clips.begin(), clips.end(), [](const json& a, const json& b) {
    const bool ha = a["view_count"].is_number(), hb = b["view_count"].is_number();
    if (ha != hb) return ha;
    if (ha) {
      const double va = a["view_count"].get<double>(), vb = b["view_count"].get<double>();
      if (va != vb) return va > vb;
    }
    return store::value_text(a["created_at"]) > store::value_text(b["created_at"]);
  });
  json result = json::array();
  for (json& clip : clips) {
    if (static_cast<long long>(result.size()) >= std::max(0LL, limit)) break;
    result.push_back(std::move(clip));
  }
  return result;
}

json proposal_history(store::Db& db, long long limit) {
  const Value count(std::max(0LL, limit));
  json adopted = json::array();
  // The outcome joins only when it can teach something: a measured effect with a
  // positive-weight learning note, on the proposal's own bound stream, which has a session.
  for (const store::Row& row : db.query(
           "SELECT p.id, p.kind, p.title, p.expected_effect, p.success_metric, d.reason_code,"
           " d.decided_at AS decision_at, p.target_stream_id AS proposal_target_stream_id, p.experiment_bound_at,"
           " p.experiment_binding_source, o.proposal_id, o.stream_id, o.effect, o.execution_status,"
           " o.effectiveness_score, o.calc_json, o.recorded_at, st.started_at AS stream_started_at,"
           " st.ended_at AS stream_ended_at"
           " FROM proposals p JOIN decisions d ON d.proposal_id = p.id"
           " LEFT JOIN outcomes o ON o.id = (SELECT o2.id FROM outcomes o2"
           "   WHERE p.target_stream_id IS NOT NULL AND o2.proposal_id = p.id AND o2.stream_id = p.target_stream_id"
           "   AND o2.effect IN ('positive', 'neutral', 'negative') AND o2.effectiveness_score IS NOT NULL"
           "   AND EXISTS (SELECT 1 FROM learning_notes n WHERE n.source_outcome_id = o2.id AND n.scope = 'outcome'"
           "     AND n.weight > 0)"
           "   AND EXISTS (SELECT 1 FROM stream_sessions ss WHERE ss.stream_id = o2.stream_id)"
           "   ORDER BY o2.recorded_at DESC, o2.id DESC LIMIT 1)"
           " LEFT JOIN streams st ON st.id = o.stream_id"
           " WHERE p.status IN ('accepted', 'partially_accepted') AND d.status IN ('accepted', 'partially_accepted')"
           " ORDER BY d.decided_at DESC, d.id DESC LIMIT ?1",
           {count})) {
    json entry = row.to_json();
    if (!entry["effect"].is_null() &&
        !(store::outcome_is_learning_eligible(entry) && store::experiment_binding_status(entry) == "verified")) {
      entry["effect"] = nullptr;
      entry["effectiveness_score"] = nullptr;
    }
    adopted.push_back(std::move(entry));
  }

  json generated = json::array();
  for (const store::Row& row :
       db.query("SELECT id, proposal_date, kind, title, status, ai_provider, created_at, experiment_json"
                " FROM proposals WHERE source_type = 'auto' AND status IN ('pending', 'superseded')"
                " ORDER BY created_at DESC, id DESC LIMIT ?1",
                {count})) {
    json entry = row.to_json();
    const json experiment = decoded(entry["experiment_json"], json::object());
    entry.erase("experiment_json");
    for (const char* key : {"experiment_format", "stream_title", "viewer_question"}) entry[key] = json_member(experiment, key);
    generated.push_back(std::move(entry));
  }
  return {{"adopted", std::move(adopted)}, {"rejected", json::array()}, {"recent_generated", std::move(generated)}};
}

bool strategy_relevant_missing_data(const json& row) {
  const std::string name(platform::strip(store::value_text(json_member(row, "data_name"))));
  if (name.empty()) return false;
  for (std::string_view excluded : STRATEGY_IRRELEVANT_MISSING_DATA_NAMES) {
    if (name == excluded) return false;
  }
  for (std::string_view prefix : STRATEGY_IRRELEVANT_MISSING_DATA_PREFIXES) {
    if (starts_with(name, prefix)) return false;
  }
  return true;
}

json open_missing_data(store::Db& db) {
  return store::rows_to_dicts(
      db.query("SELECT data_name, why_needed, attempted_source, failure_reason, possible_workaround, priority, status"
               " FROM missing_data WHERE status = 'open'"
               " ORDER BY CASE priority WHEN 'high' THEN 0 WHEN 'medium' THEN 1 ELSE 2 END, last_seen_at DESC"));
}

}  // namespace corvane::strategy
