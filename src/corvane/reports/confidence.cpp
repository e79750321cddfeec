#include "corvane/reports/confidence.h"

#include <algorithm>
#include <map>

#include "corvane/live/capture_lease.h"
#include "corvane/reports/audit_reports.h"
#include "corvane/reports/readiness.h"
#include "corvane/reports/readiness_advice.h"
#include "corvane/reports/report_text.h"
#include "corvane/store/kept_counts.h"
#include "corvane/store/quality.h"
#include "corvane/store/sessions.h"
#include "corvane/store/timeutil.h"
#include "corvane/store/values.h"
#include "corvane/strategy/experiments.h"
#include "corvane/strategy/recommendations.h"

namespace corvane::reports {

using nlohmann::json;
using store::json_member;

namespace {

long long count_of(const json& counts, std::string_view key) {
  return store::safe_int(json_member(counts, key)).value_or(0);
}

std::vector<std::string> texts_of(const json& list) {
  std::vector<std::string> texts;
  if (list.is_array()) {
    for (const json& item : list) texts.push_back(report_value(item));
  }
  return texts;
}

bool present(const json& value) {
  return !value.is_null() && !(value.is_string() && value.get<std::string>().empty());
}

}  // namespace

json confidence_gate(const std::string& name, long long current, long long target, const std::string& reason,
                     const std::optional<std::string>& command) {
  std::string status = "block";
  if (target <= 0 || current >= target) {
    status = "pass";
  } else if (current > 0) {
    status = "warn";
  }
  return {{"name", name},
          {"status", status},
          {"current", current},
          {"target", target},
          {"remaining", std::max(0LL, target - current)},
          {"reason", reason},
          {"command", command ? json(*command) : json(nullptr)}};
}

// Ambiguous messages are never linked by design, so they stay out of the target (a
// single one would block the gate for good); their number is shown beside it.
json linked_chat_gate(long long linked, long long linkable, long long ambiguous,
                      const std::optional<std::string>& command) {
  json gate = confidence_gate("linked_chat", linked, linked + linkable,
                              "Only safely linked chat messages are used for chat reaction learning.", command);
  gate["ambiguous"] = ambiguous;
  return gate;
}

json confidence_summary(store::Db& db, const json& given) {
  const json readiness = given.is_object() ? given : readiness_summary(db);
  const json& counts = readiness["counts"];
  const json& live = json_member(readiness, "live_monitor");
  const bool monitor_running = store::json_truthy(json_member(live, "running"));
  const bool capture_active = json_member(live, "status") == "capturing";
  const std::optional<std::string> monitor =
      monitor_running ? std::nullopt : std::optional<std::string>("corvane live monitor");
  auto unless_capturing = [capture_active](const char* command) {
    return capture_active ? std::nullopt : std::optional<std::string>(command);
  };
  const long long linked = count_of(counts, "chat_messages_linked");
  json gates = json::array({
      confidence_gate("metric_ready_sessions", count_of(counts, "metric_ready_sessions"), 5,
                      "Run live monitor or import Creator Dashboard stream summaries until 5+ real metric-ready "
                      "sessions exist.",
                      monitor),
      confidence_gate("real_stream_metrics", real_metric_session_count(counts), 5,
                      "Use real live monitor samples or Creator Dashboard summary metrics instead of VOD skeletons.",
                      monitor),
      confidence_gate("notification_engagement", count_of(counts, "notification_engagement_rows"), 1,
                      "Import at least one go-live notification engagement/CTR row.",
                      unless_capturing("corvane ingest clipboard")),
      linked_chat_gate(linked, count_of(counts, "chat_messages_linkable"), count_of(counts, "chat_messages_ambiguous"),
                       unless_capturing("corvane session link-chat --apply")),
      confidence_gate("eventsub_live_capture", count_of(counts, "eventsub_events"), 1,
                      "Run the listener during a stream to collect live stream and chat events automatically.", monitor),
      confidence_gate("learning_eligible_outcomes", count_of(counts, "learning_eligible_outcomes"), 3,
                      "Accepted or partially accepted proposals need linked outcomes before learning should get "
                      "stronger.",
                      std::string("corvane report outcome-audit")),
  });
  std::vector<std::string> commands = texts_of(json_member(readiness, "next_commands"));
  for (const json& gate : gates) {
    if (gate["status"] != "pass" && gate["command"].is_string()) commands.push_back(gate["command"].get<std::string>());
  }
  return {{"usability_level", json_member(readiness, "usability_level")},
          {"usable_v1", json_member(readiness, "usable_v1")},
          {"status", json_member(readiness, "status")},
          {"counts", counts},
          {"warnings", json_member(readiness, "warnings")},
          {"blockers", json_member(readiness, "blockers")},
          {"gates", gates},
          {"next_commands", json(dedupe_strings(commands))}};
}

std::string confidence_report(store::Db& db, bool as_json, bool sync) {
  const json summary = confidence_summary(db, readiness_summary(db, sync));
  if (as_json) return json_report_text(summary);
  std::vector<std::string> lines = {"# Corvane Confidence",
                                    "",
                                    "- status: " + report_value(summary["status"]),
                                    std::string("- usable_v1: ") +
                                        (store::json_truthy(summary["usable_v1"]) ? "true" : "false"),
                                    "- usability_level: " + report_value(summary["usability_level"]),
                                    "",
                                    "## Confidence Gates",
                                    ""};
  for (const json& gate : summary["gates"]) {
    lines.push_back("- [" + gate["status"].get<std::string>() + "] " + gate["name"].get<std::string>() + ": " +
                    report_value(gate["current"]) + "/" + report_value(gate["target"]) + " (remaining " +
                    report_value(gate["remaining"]) + ")" +
                    (gate.contains("ambiguous") ? " ambiguous=" + report_value(gate["ambiguous"]) : std::string()));
    if (gate["status"] == "pass") continue;
    lines.push_back("  - why: " + gate["reason"].get<std::string>());
    if (gate["command"].is_string()) lines.push_back("  - next: `" + gate["command"].get<std::string>() + "`");
  }
  lines.emplace_back();
  std::vector<std::string> commands;
  for (const std::string& command : texts_of(summary["next_commands"])) commands.push_back("`" + command + "`");
  append_list_section(lines, "## Next Commands", commands);
  append_list_section(lines, "## Warnings", texts_of(summary["warnings"]));
  return markdown_text(lines);
}

std::string outcome_learning_status(const json& row) {
  if (!present(json_member(row, "proposal_id"))) return "no_proposal";
  if (json_member(row, "proposal_status").is_null()) return "missing_proposal";
  const json& status = json_member(row, "proposal_status");
  if (status != "accepted" && status != "partially_accepted") return "proposal_not_learning_status";
  if (!present(json_member(row, "proposal_target_stream_id"))) return "proposal_unbound";
  if (!present(json_member(row, "stream_id"))) return "missing_stream";
  if (store::value_text(json_member(row, "proposal_target_stream_id")) != store::value_text(json_member(row, "stream_id"))) {
    return "proposal_stream_mismatch";
  }
  if (json_member(row, "session_stream_id").is_null()) return "missing_stream_session";
  const std::string completion = store::outcome_stream_completion_status(row);
  if (completion == "stream_not_ended") return "stream_not_ended";
  if (completion != "verified") return "outcome_" + completion;
  json applied = row;
  applied["execution_status"] = "fully_applied";
  if (!store::outcome_is_learning_eligible(applied)) return "insufficient_data";
  if (store::safe_int(json_member(row, "has_quarantined_learning_note")).value_or(0) != 0) {
    return "quarantined_learning_note";
  }
  const std::string binding = row.contains("binding_status") && row["binding_status"].is_string()
                                  ? row["binding_status"].get<std::string>()
                                  : store::experiment_binding_status(row);
  if (binding != "verified") return "binding_" + binding;
  const json& execution = json_member(row, "execution_status");
  if (execution == "not_applied") return "execution_not_applied";
  if (execution != "fully_applied" && execution != "partially_applied") return "execution_unverified";
  if (store::safe_int(json_member(row, "has_eligible_learning_note")).value_or(0) != 0) return "learned";
  return "eligible_missing_learning_note";
}

json outcome_learning_audit(store::Db& db, long long limit, bool sync) {
  if (sync) store::sync_stream_sessions(db);
  const std::string now = store::now_iso();
  json rows = json::array();
  std::map<std::string, long long> status_counts;
  std::map<std::string, long long> binding_counts;
  for (const store::Row& row : db.query(
           "SELECT o.id, o.proposal_id, o.stream_id, o.effect, o.execution_status, o.execution_confirmed_at,"
           " o.execution_confirmation_source, o.effectiveness_score, o.calc_json, o.recorded_at, o.source_type,"
           " p.status AS proposal_status, p.target_stream_id AS proposal_target_stream_id, p.experiment_bound_at,"
           " p.experiment_binding_source, p.title AS proposal_title, s.title AS stream_title,"
           " s.started_at AS stream_started_at, s.ended_at AS stream_ended_at,"
           " (SELECT d.decided_at FROM decisions d WHERE d.proposal_id = o.proposal_id"
           "   AND d.status IN ('accepted', 'partially_accepted') ORDER BY d.decided_at DESC, d.id DESC LIMIT 1)"
           "   AS decision_at,"
           " (SELECT ss.stream_id FROM stream_sessions ss WHERE ss.stream_id = o.stream_id) AS session_stream_id,"
           " EXISTS (SELECT 1 FROM learning_notes n WHERE n.source_outcome_id = o.id AND n.scope = 'outcome'"
           "   AND n.weight > 0) AS has_eligible_learning_note,"
           " EXISTS (SELECT 1 FROM learning_notes n WHERE n.source_outcome_id = o.id"
           "   AND (n.scope LIKE 'quarantined%' OR n.weight <= 0)) AS has_quarantined_learning_note"
           " FROM outcomes o LEFT JOIN proposals p ON p.id = o.proposal_id LEFT JOIN streams s ON s.id = o.stream_id"
           " ORDER BY o.recorded_at DESC, o.id DESC LIMIT ?1",
           {std::max(0LL, limit)})) {
    json audited = row.to_json();
    audited["binding_status"] = store::experiment_binding_status(audited);
    audited["learning_status"] = outcome_learning_status(audited);
    ++status_counts[audited["learning_status"].get<std::string>()];
    ++binding_counts[audited["binding_status"].get<std::string>()];
    rows.push_back(std::move(audited));
  }

  long long learning_notes = 0;
  for (const store::Row& row : db.query(
           "SELECT o.id, o.proposal_id, o.stream_id, o.effect, o.execution_status, o.recorded_at,"
           " o.effectiveness_score, o.calc_json, p.target_stream_id AS proposal_target_stream_id,"
           " p.experiment_bound_at, p.experiment_binding_source, s.started_at AS stream_started_at,"
           " s.ended_at AS stream_ended_at,"
           " (SELECT d.decided_at FROM decisions d WHERE d.proposal_id = p.id"
           "   AND d.status IN ('accepted', 'partially_accepted') ORDER BY d.decided_at DESC, d.id DESC LIMIT 1)"
           "   AS decision_at"
           " FROM outcomes o JOIN proposals p ON p.id = o.proposal_id JOIN streams s ON s.id = o.stream_id"
           " WHERE p.status IN ('accepted', 'partially_accepted') AND p.target_stream_id = o.stream_id"
           " AND EXISTS (SELECT 1 FROM stream_sessions ss WHERE ss.stream_id = o.stream_id)"
           " AND EXISTS (SELECT 1 FROM learning_notes n WHERE n.source_outcome_id = o.id AND n.scope = 'outcome'"
           "   AND n.weight > 0)")) {
    const json learning_row = row.to_json();
    if (store::outcome_is_learning_eligible(learning_row) &&
        store::experiment_binding_status(learning_row) == "verified") {
      ++learning_notes;
    }
  }
  const long long quarantined =
      scalar_count(db, "SELECT COUNT(*) FROM learning_notes WHERE scope LIKE 'quarantined%' OR weight <= 0");

  const std::string backfillable_from =
      " FROM stream_sessions ss CROSS JOIN streams s ON s.id = ss.stream_id"
      " WHERE NOT EXISTS (SELECT 1 FROM outcomes o WHERE o.stream_id = ss.stream_id)"
      " AND s.ended_at IS NOT NULL AND s.ended_at <> '' AND julianday(s.ended_at) <= julianday(?1)"
      " AND ((ss.viewer_coverage_status IN ('full', 'summary') AND (ss.avg_viewers IS NOT NULL OR ss.peak_viewers IS"
      " NOT NULL)) OR (ss.chat_coverage_status IN ('full', 'summary') AND (ss.chat_count IS NOT NULL OR"
      " ss.unique_chatters IS NOT NULL OR ss.messages_per_minute IS NOT NULL)) OR (ss.first_15min_coverage_status ="
      " 'full' AND (ss.first_15min_chat_count IS NOT NULL OR ss.first_15min_unique_chatters IS NOT NULL)))";
  const store::Value now_param(now);
  const std::optional<std::int64_t> kept_backfillable = store::kept_count(db, store::BACKFILLABLE_SESSIONS_COUNT, now);
  const long long backfillable = kept_backfillable ? *kept_backfillable
                                                   : scalar_count(db, "SELECT COUNT(*)" + backfillable_from,
                                                                  store::Params(&now_param, 1));
  // Driven from the few adopted proposals' streams rather than from every session.
  const long long backfillable_learning = scalar_count(
      db,
      "SELECT COUNT(*)" + backfillable_from +
          " AND ss.stream_id IN (SELECT p.target_stream_id FROM proposals p"
          " WHERE p.status IN ('accepted', 'partially_accepted'))",
      store::Params(&now_param, 1));
  const long long adopted = static_cast<long long>(strategy::active_experiments(db, 1000).size());
  const json live = live::live_capture_status(db);

  std::vector<std::string> commands;
  if (adopted > 0) {
    commands.emplace_back("corvane live preflight");
    if (!store::json_truthy(json_member(live, "running"))) commands.emplace_back("corvane live monitor");
    commands.emplace_back("corvane post-stream");
  }
  if (backfillable_learning > 0) commands.emplace_back("corvane outcome backfill-streams");
  auto any_status = [&status_counts](std::initializer_list<const char*> statuses) {
    for (const char* status : statuses) {
      if (status_counts.count(status) != 0) return true;
    }
    return false;
  };
  if (any_status({"missing_stream_session", "missing_stream"})) commands.emplace_back("corvane ingest clipboard");
  if (any_status({"no_proposal"})) {
    commands.emplace_back("corvane decide <proposal_id> --status accepted");
    commands.emplace_back("corvane outcome auto-evaluate --proposal-id <proposal_id> --stream-id <stream_id>");
  }
  if (any_status({"execution_unverified"})) {
    commands.emplace_back("corvane outcome confirm-execution <outcome_id> --status fully_applied");
  }
  if (commands.empty()) {
    commands.emplace_back(strategy::pending_recommendations(db, 1, store::today_key()).empty()
                              ? "corvane propose today --provider rules"
                              : "corvane experiment start --rank 1");
  }

  json statuses = json::object();
  for (const auto& [key, number] : status_counts) statuses[key] = number;
  json bindings = json::object();
  for (const auto& [key, number] : binding_counts) bindings[key] = number;
  return {{"total_outcomes", scalar_count(db, "SELECT COUNT(*) FROM outcomes")},
          {"sampled_outcomes", static_cast<long long>(rows.size())},
          {"learning_notes", learning_notes},
          {"quarantined_learning_notes", quarantined},
          {"status_counts", statuses},
          {"binding_status_counts", bindings},
          {"backfillable_streams", backfillable},
          {"backfillable_learning_streams", backfillable_learning},
          {"backfillable_unlinked_streams", std::max(0LL, backfillable - backfillable_learning)},
          {"adopted_proposals_without_outcome", adopted},
          {"live_monitor", live},
          {"rows", rows},
          {"next_commands", json(dedupe_strings(commands))}};
}

std::string outcome_learning_audit_report(store::Db& db, long long limit, bool as_json, bool sync) {
  const json audit = outcome_learning_audit(db, limit, sync);
  if (as_json) return json_report_text(audit);
  std::vector<std::string> lines = {"# Outcome Learning Audit", ""};
  for (const char* key : {"total_outcomes", "sampled_outcomes", "learning_notes", "quarantined_learning_notes",
                          "backfillable_streams", "backfillable_learning_streams", "backfillable_unlinked_streams",
                          "adopted_proposals_without_outcome"}) {
    lines.push_back(std::string("- ") + key + ": " + report_value(audit[key]));
  }
  lines.emplace_back();
  for (const auto& [heading, key] :
       {std::pair{"## Status Counts", "status_counts"}, {"## Binding Status Counts", "binding_status_counts"}}) {
    std::vector<std::string> entries;
    for (const auto& entry : audit[key].items()) entries.push_back(entry.key() + ": " + report_value(entry.value()));
    append_list_section(lines, heading, entries);
  }
  std::vector<std::string> commands;
  for (const std::string& command : texts_of(audit["next_commands"])) commands.push_back("`" + command + "`");
  append_list_section(lines, "## Next Commands", commands);
  lines.emplace_back("## Recent Outcomes");
  lines.emplace_back();
  if (audit["rows"].empty()) lines.emplace_back("- none");
  for (const json& row : audit["rows"]) {
    auto or_word = [&row](const char* key, const char* word) {
      return present(row[key]) ? report_value(row[key]) : std::string(word);
    };
    lines.push_back("- [" + row["learning_status"].get<std::string>() + "] " + report_value(row["id"]) +
                    " effect=" + or_word("effect", "unknown") + " execution=" + or_word("execution_status", "unknown") +
                    " binding=" + or_word("binding_status", "unknown") + " proposal=" + or_word("proposal_id", "none") +
                    " stream=" + or_word("stream_id", "none"));
    if (present(row["proposal_title"])) {
      lines.push_back("  - title: " + report_value(row["proposal_title"]));
    } else if (present(row["stream_title"])) {
      lines.push_back("  - title: " + report_value(row["stream_title"]));
    }
  }
  return markdown_text(lines);
}

}  // namespace corvane::reports
