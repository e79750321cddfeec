// The daily report: its inputs, read through the caller's connection, and the page.
#include "corvane/reports/daily_report.h"

#include "corvane/reports/readiness.h"
#include "corvane/reports/report_text.h"
#include "corvane/store/quality.h"
#include "corvane/store/sessions.h"
#include "corvane/store/timeutil.h"
#include "corvane/store/values.h"
#include "corvane/strategy/baselines.h"
#include "corvane/strategy/context.h"
#include "corvane/strategy/experiments.h"
#include "corvane/strategy/recommendations.h"
#include "corvane/strategy/signal_selection.h"

namespace corvane::reports {

using nlohmann::json;
using store::Value;

namespace {

json rows_of(store::Db& db, std::string_view sql, std::initializer_list<Value> params = {}) {
  json rows = json::array();
  for (const store::Row& row : db.query(sql, params)) rows.push_back(row.to_json());
  return rows;
}

json day_proposals(store::Db& db, const std::string& day) {
  const json stored = rows_of(
      db,
      "SELECT id, kind, title, expected_effect, success_metric, risk, confidence, final_score, data_quality, status,"
      " ai_provider, response_json, experiment_json, score_components_json, source_availability_json, created_at"
      " FROM proposals WHERE proposal_date = ?1 AND status NOT IN ('rejected', 'ignored', 'superseded')"
      " ORDER BY created_at DESC, id DESC",
      {day});
  json shown = json::array();
  for (const json& proposal : dedupe_proposals(stored)) {
    if (strategy::is_daily_fresh_proposal(db, proposal) && store::is_displayable_proposal(proposal)) {
      shown.push_back(proposal);
    }
  }
  return strategy::with_evidence_details(db, shown);
}

json day_topics(store::Db& db, const std::string& day) {
  const json topics = rows_of(
      db,
      "SELECT t.*, EXISTS (SELECT 1 FROM proposal_evidence pe JOIN proposals p ON p.id = pe.proposal_id"
      "   WHERE pe.evidence_type = 'trend_topic' AND pe.evidence_id = t.id AND p.proposal_date = ?1"
      "   AND p.status IN ('pending', 'accepted', 'partially_accepted')) AS used_by_proposal"
      " FROM trend_topics t"
      " ORDER BY used_by_proposal DESC, t.experiment_score IS NULL, t.experiment_score DESC, t.source_count DESC"
      " LIMIT 50",
      {day});
  return store::select_displayable_trend_topics(topics, 10);
}

json safe_outcomes(store::Db& db) {
  return rows_of(
      db,
      "SELECT o.id, o.effect, o.execution_status, o.effectiveness_score, o.actual_avg_viewers, o.baseline_avg_viewers,"
      " p.id AS proposal_id, p.title AS proposal_title, p.response_json, p.experiment_json"
      " FROM outcomes o JOIN proposals p ON p.id = o.proposal_id JOIN streams s ON s.id = o.stream_id"
      " WHERE p.status IN ('accepted', 'partially_accepted') AND p.target_stream_id = o.stream_id"
      " AND s.ended_at IS NOT NULL AND s.ended_at <> '' AND julianday(s.ended_at) <= julianday(?1)"
      " AND EXISTS (SELECT 1 FROM stream_sessions ss WHERE ss.stream_id = o.stream_id)"
      " AND julianday(o.recorded_at) >= julianday(s.ended_at)"
      " AND NOT EXISTS (SELECT 1 FROM learning_notes n WHERE n.source_outcome_id = o.id"
      "   AND (n.scope LIKE 'quarantined%' OR n.weight <= 0))"
      " ORDER BY o.recorded_at DESC, o.id DESC LIMIT 10",
      {store::now_iso()});
}

void add_section(std::vector<std::string>& lines, const std::string& heading, const ReportLines& body,
                 const char* empty_sentence) {
  lines.push_back(heading);
  lines.emplace_back();
  if (body.empty() && empty_sentence != nullptr) {
    lines.emplace_back(empty_sentence);
  } else {
    lines.insert(lines.end(), body.begin(), body.end());
  }
  lines.emplace_back();
}

}  // namespace

json daily_report_inputs(store::Db& db, const std::optional<std::string>& day_key, bool sync) {
  if (sync) {
    store::sync_stream_sessions(db);
    db.commit();
  }
  const std::string day = day_key.value_or(store::today_key());
  json inputs = json::object();
  inputs["day"] = day;
  inputs["proposals"] = day_proposals(db, day);
  inputs["external_items"] = strategy::recent_external_items(db, 10);
  inputs["topics"] = day_topics(db, day);
  inputs["snapshots"] = rows_of(db, "SELECT * FROM channel_snapshots ORDER BY captured_at DESC, id DESC LIMIT 5");
  inputs["performance"] = rows_of(
      db,
      "SELECT * FROM stream_sessions ORDER BY COALESCE(NULLIF(started_at, ''), NULLIF(session_date, ''), updated_at)"
      " DESC, id DESC LIMIT 8");
  inputs["sessions"] = rows_of(
      db, "SELECT * FROM stream_sessions ORDER BY COALESCE(NULLIF(started_at, ''), session_date) DESC, id DESC LIMIT 8");
  inputs["clips"] = strategy::recent_clips(db, 5);
  inputs["notifications"] = rows_of(
      db,
      "SELECT * FROM notifications"
      " ORDER BY COALESCE(NULLIF(sent_at, ''), NULLIF(stream_started_at, ''), captured_at) DESC, id DESC LIMIT 8");
  inputs["outcomes"] = safe_outcomes(db);
  inputs["missing"] = rows_of(
      db,
      "SELECT data_name, attempted_source, priority, failure_reason, possible_workaround FROM missing_data"
      " WHERE status = 'open'"
      " ORDER BY CASE priority WHEN 'high' THEN 0 WHEN 'medium' THEN 1 ELSE 2 END, last_seen_at DESC, id LIMIT 10");
  inputs["readiness"] = readiness_summary(db, false);
  inputs["insights"] = strategy::existing_data_insights(db, false);
  inputs["review"] = strategy::latest_completed_stream_review(db, false);
  inputs["external_summary"] = strategy::external_signal_summary(db);
  const json& live = inputs["readiness"]["live_monitor"];
  inputs["experiments"] = strategy::experiment_status(db, 5, day, store::json_truthy(store::json_member(live, "running")),
                                                      store::json_member(live, "status") == "capturing");
  return inputs;
}

std::string daily_report_text(const json& inputs) {
  auto in = [&](const char* key) -> const json& { return store::json_member(inputs, key); };
  std::vector<std::string> lines = {"# Corvane Daily Report " + store::value_text(in("day")), ""};
  add_section(lines, "## Existing Data Judgement", section_existing_data_insights(in("insights")), nullptr);
  add_section(lines, "## Latest Completed Stream Observation", section_latest_stream_review(in("review")),
              "No ended own-channel stream is available.");
  add_section(lines, "## Collection Readiness", section_collection_readiness(in("readiness")), nullptr);
  add_section(lines, "## Experiment Loop", section_experiment_loop(in("experiments")), nullptr);
  add_section(lines, "## Data Quality", section_data_quality(store::json_member(in("readiness"), "counts")), nullptr);
  add_section(lines, "## External Trend Coverage", section_external_signal_summary(in("external_summary")),
              "No external trend coverage yet.");
  add_section(lines, "## Fresh External Evidence (Not Recommendations)", section_external_items(in("external_items")),
              "No fresh, content-bearing external evidence passed the display gate.");
  add_section(lines, "## Detected Topics", section_topics(in("topics")),
              "No channel-fit topic candidate passed today's quality gate.");
  add_section(lines, "## Twitch Channel Snapshots", section_channel_snapshots(in("snapshots")),
              "No Twitch channel snapshots are stored yet.");
  add_section(lines, "## Stream Sessions", section_stream_sessions(in("sessions")), "No stream sessions are synced yet.");
  add_section(lines, "## Recent Stream Performance", section_streams(in("performance")),
              "No stream performance rows are stored yet.");
  add_section(lines, "## Recent Twitch Clips", section_clips(in("clips")), "No Twitch clips are stored yet.");
  add_section(lines, "## Go-Live Notification Performance", section_notifications(in("notifications")),
              "No go-live notification analytics are stored yet.");
  add_section(lines, "## Proposals", section_proposals(in("proposals")), "No proposals for this date.");
  add_section(lines, "## Recent Outcomes", section_outcomes(in("outcomes")), "No safely linked experiment outcomes yet.");
  add_section(lines, "## Missing Data Registry", section_missing(in("missing")), "No open missing-data items.");
  return markdown_text(lines);
}

std::string daily_report(store::Db& db, const std::optional<std::string>& day_key, bool sync) {
  return daily_report_text(daily_report_inputs(db, day_key, sync));
}

}  // namespace corvane::reports
