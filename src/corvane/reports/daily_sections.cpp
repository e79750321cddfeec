// The sections of the daily report, each from its own input record.
#include <fmt/format.h>

#include <set>
#include <tuple>

#include "corvane/platform/unicode.h"
#include "corvane/reports/daily_report.h"
#include "corvane/reports/formatters.h"
#include "corvane/reports/report_text.h"
#include "corvane/store/json.h"
#include "corvane/store/quality.h"
#include "corvane/store/values.h"

namespace corvane::reports {

using nlohmann::json;
using store::json_member;

namespace {

bool present(const json& value) {
  return !value.is_null() && !(value.is_string() && value.get<std::string>().empty());
}

// The value as text, or `fallback` when absent.
std::string or_word(const json& value, const std::string& fallback) {
  return present(value) ? report_value(value) : fallback;
}

std::string count_text(const json& record, std::string_view key) {
  return std::to_string(store::safe_int(json_member(record, key)).value_or(0));
}

// A number where the line has no fallback word of its own.
std::string number_text(const json& value) { return format_number(value).value_or("n/a"); }
// Scores and confidences with two decimals, so one proposal reads the same in
// every section of the report.
std::string two_decimals(const json& value) {
  const auto number = number_of(value);
  return number ? fmt::format("{:.2f}", *number) : std::string("n/a");
}

const json& member(const json& record, std::string_view key) { return json_member(record, key); }

std::string session_line(const json& session, bool performance) {
  std::vector<std::string> metrics;
  append_metric(metrics, "avg", format_number(member(session, "avg_viewers")));
  append_metric(metrics, "peak", format_number(member(session, "peak_viewers")));
  append_metric(metrics, "chat", format_number(member(session, "chat_count")));
  append_metric(metrics, "unique_chatters", member(session, "unique_chatters"));
  if (!performance) {
    append_metric(metrics, "msg_per_min", format_number(member(session, "messages_per_minute")));
    append_metric(metrics, "first15_chat", member(session, "first_15min_chat_count"));
  }
  if (member(session, "avg_viewers").is_null() && !member(session, "sampled_viewer_mean").is_null()) {
    metrics.push_back("observed_sample_avg=" + number_text(member(session, "sampled_viewer_mean")) + "[" +
                      or_word(member(session, "viewer_coverage_status"), "unknown") + "]");
  }
  if (member(session, "chat_count").is_null() && !member(session, "observed_chat_count").is_null()) {
    metrics.push_back("observed_chat=" + number_text(member(session, "observed_chat_count")) + "[" +
                      or_word(member(session, "chat_coverage_status"), "unknown") + "]");
  }
  if (!performance && member(session, "first_15min_chat_count").is_null() &&
      store::safe_int(member(session, "observed_first_15min_chat_count")).value_or(0) > 0) {
    const json& coverage = member(session, "first_15min_coverage_status");
    const bool unverified = !present(coverage) || coverage == "none" || coverage == "unknown" || coverage == "observed_only";
    metrics.push_back("observed_first15_chat=" + report_value(member(session, "observed_first_15min_chat_count")) +
                      "[" + (unverified ? std::string("coverage_unverified") : report_value(coverage)) + "]");
  }
  if (performance) append_metric(metrics, "duration", format_duration(member(session, "duration_seconds")));
  const std::string when = performance ? or_word(member(session, "started_at"), "unknown time")
                                       : or_word(member(session, "session_date"), "unknown date");
  return "- " + when + ": " + or_word(member(session, "title"), "untitled") + " [" +
         or_word(member(session, "category"), "unknown") + "] (" +
         (metrics.empty() ? std::string("no metrics") : join(metrics, " ")) + ")";
}

std::string lower_source(const json& item) { return platform::lower(store::value_text(member(item, "source_name"))); }

bool news_source(const std::string& source) { return source.starts_with("rss:") || source.starts_with("x_"); }

}  // namespace

json first_non_none(std::initializer_list<json> values) {
  for (const json& value : values) {
    if (!value.is_null()) return value;
  }
  return nullptr;
}

std::string format_external_source_metric(const json& item) {
  const json& score = member(item, "score");
  if (score.is_null()) return "";
  const std::string source = lower_source(item);
  std::string name;
  if (source == "twitch_clips") {
    name = "clip_views";
  } else if (source == "twitch_streams") {
    name = "live_viewers";
  } else if (source == "twitch_top_games") {
    const json& tags = member(item, "tags");
    if (tags.is_array()) {
      for (const json& tag : tags) {
        if (!tag.is_string()) continue;
        const std::string text = tag.get<std::string>();
        if (!text.starts_with("rank:") || text.size() == 5) continue;
        const std::string digits = text.substr(5);
        if (digits.find_first_not_of("0123456789") != std::string::npos) continue;
        return " category_rank=" + digits;
      }
    }
    return "";
  } else if (news_source(source)) {
    name = "source_relevance";
  } else {
    name = "source_metric";
  }
  return " " + name + "=" + number_text(score);
}

std::string format_external_source_role(const json& item) {
  const std::string source = lower_source(item);
  if (source == "twitch_streams") {
    std::string role = " role=other_channel_market_context";
    const std::string category(platform::strip(store::value_text(member(item, "category"))));
    if (!category.empty()) role += " category=" + category;
    return role + " not_title_template=true";
  }
  if (source == "twitch_clips") return " role=clip_interest_signal";
  if (source == "twitch_top_games") return " role=category_demand_signal";
  if (news_source(source)) return " role=news_context";
  return "";
}

std::string format_proposal_evidence(const json& evidence) {
  std::string text = or_word(member(evidence, "type"), "unknown") + ":" + or_word(member(evidence, "id"), "unknown");
  if (present(member(evidence, "note"))) text += " (" + report_value(member(evidence, "note")) + ")";
  return text;
}

ReportLines section_existing_data_insights(const json& insights) {
  ReportLines lines;
  lines.push_back("- judgement=" + or_word(member(insights, "judgement_level"), "none") +
                  " streams=" + count_text(insights, "stream_count") +
                  " notifications=" + count_text(insights, "notification_count"));
  if (!member(insights, "baseline_avg_viewers").is_null() || !member(insights, "baseline_chat_count").is_null()) {
    std::vector<std::string> metrics;
    append_metric(metrics, "baseline_avg", format_number(member(insights, "baseline_avg_viewers")));
    append_metric(metrics, "baseline_chat", format_number(member(insights, "baseline_chat_count")));
    lines.push_back("- " + join(metrics, " "));
  }
  if (const json& top = member(insights, "top_stream"); top.is_object()) {
    lines.push_back("- strongest stream: " + or_word(member(top, "title"), "untitled") +
                    " avg=" + number_text(member(top, "avg_viewers")) +
                    " peak=" + number_text(member(top, "peak_viewers")));
  }
  if (const json& best = member(insights, "best_category"); best.is_object()) {
    lines.push_back("- best category: " + or_word(member(best, "category"), "unknown") +
                    " avg=" + number_text(member(best, "avg_viewers")) + " n=" + count_text(best, "count"));
  }
  if (const json& hour = member(insights, "best_hour_jst"); hour.is_object()) {
    lines.push_back(fmt::format("- best start hour: {:02}:00 JST avg=", store::safe_int(member(hour, "hour")).value_or(0)) +
                    number_text(member(hour, "avg_viewers")) + " n=" + count_text(hour, "count"));
  }
  if (const json& bench = member(insights, "notification_benchmark"); bench.is_object()) {
    lines.push_back("- notification benchmark: " + or_word(member(bench, "label"), "untitled") +
                    " open=" + format_percent(member(bench, "open_rate")).value_or("missing") +
                    " ctr=" + format_percent(member(bench, "click_through_rate")).value_or("missing"));
  }
  return lines;
}

ReportLines section_latest_stream_review(const json& review) {
  ReportLines lines;
  if (!review.is_object()) return lines;
  lines.push_back("- " + or_word(member(review, "title"), "untitled") + " [" +
                  or_word(member(review, "category"), "unknown") + "] started=" +
                  or_word(member(review, "started_at"), "missing"));
  lines.push_back("- verdict=" + or_word(member(review, "verdict"), "insufficient_data") +
                  " confidence=" + or_word(member(review, "confidence"), "insufficient_data") +
                  " data_quality=" + or_word(member(review, "data_quality"), "blocked"));
  if (present(member(review, "comparison_metric"))) {
    lines.push_back("- comparison=" + report_value(member(review, "comparison_metric")) +
                    " delta=" + format_signed_score(member(review, "comparison_score")) +
                    " baseline_n=" + count_text(review, "baseline_sample_count") +
                    " baseline_scope=" + or_word(member(review, "baseline_scope"), "all_categories"));
  } else {
    lines.emplace_back("- comparison=insufficient_data; fewer than 3 comparable historical sessions");
  }
  for (const char* key : {"interpretation_warnings", "target_observed_categories"}) {
    const json& list = member(review, key);
    if (!list.is_array() || list.empty()) continue;
    std::vector<std::string> texts;
    for (const json& item : list) texts.push_back(report_value(item));
    lines.push_back(std::string(std::string_view(key) == "interpretation_warnings" ? "- interpretation_warnings="
                                                                                  : "- observed_categories=") +
                    join(texts, ","));
  }
  if (const json& results = member(review, "metric_results"); results.is_array()) {
    for (const json& result : results) {
      lines.push_back("  - " + report_value(member(result, "metric"), "unknown") +
                      ": actual=" + format_number(member(result, "actual")).value_or("missing") +
                      " baseline=" + format_number(member(result, "baseline")).value_or("missing") +
                      " delta=" + format_signed_score(member(result, "score")) +
                      " n=" + count_text(result, "sample_count"));
    }
  }
  lines.emplace_back("- learning_status=descriptive_only; no outcome is created without an accepted experiment.");
  return lines;
}

ReportLines section_collection_readiness(const json& readiness) {
  const json& counts = member(readiness, "counts");
  ReportLines lines = {
      "- status: " + or_word(member(readiness, "status"), "unknown"),
      std::string("- usable_v1: ") + (store::json_truthy(member(readiness, "usable_v1")) ? "true" : "false"),
      "- usability_level: " + or_word(member(readiness, "usability_level"), "unknown"),
      "- metric-ready sessions: " + count_text(counts, "metric_ready_sessions"),
      "- Creator Dashboard metrics: " + count_text(counts, "stream_metrics_creator_dashboard"),
      "- Live monitor samples: " + count_text(counts, "stream_metrics_live_monitor"),
      "- notifications: " + count_text(counts, "notifications"),
      "- notification rows with open/click metrics: " + count_text(counts, "notification_engagement_rows"),
      "- " + format_unlinked_chat_status(counts),
      "- other-platform chat kept separate: " + count_text(counts, "chat_messages_other_platform"),
      "- EventSub messages: " + count_text(counts, "eventsub_events"),
      "- " + format_eventsub_projection_status(counts),
      "- high-priority missing_data: " + count_text(counts, "open_high_missing_data"),
  };
  const json& blockers = member(readiness, "blockers");
  lines.push_back("- main blocker: " +
                  (blockers.is_array() && !blockers.empty() ? report_value(blockers[0]) : std::string("none")));
  const json& commands = member(readiness, "next_commands");
  if (commands.is_array() && !commands.empty()) lines.push_back("- next command: " + report_value(commands[0]));
  return lines;
}

ReportLines section_experiment_loop(const json& status) {
  const json& counts = member(status, "counts");
  ReportLines lines = {"- pending recommendations: " + count_text(counts, "pending_recommendations"),
                       "- active experiments: " + count_text(counts, "active_experiments")};
  const json& active = member(status, "active_experiments");
  const json& pending = member(status, "pending_recommendations");
  const json* entry = nullptr;
  if (active.is_array() && !active.empty()) {
    entry = &active[0];
    lines.push_back("- evaluating: `" + report_value(member(*entry, "id")) + "` " +
                    or_word(member(*entry, "title"), "untitled") + " candidate_streams=" +
                    count_text(*entry, "candidate_count"));
  } else if (pending.is_array() && !pending.empty()) {
    entry = &pending[0];
    const json score = first_non_none({member(*entry, "ranking_score"), member(*entry, "final_score")});
    lines.push_back("- recommended start: `" + report_value(member(*entry, "id")) + "` " +
                    or_word(member(*entry, "title"), "untitled") +
                    " priority=" + or_word(member(*entry, "ranking_priority"), "unknown") +
                    " material_score=" + two_decimals(score) +
                    " confidence=" + two_decimals(member(*entry, "confidence")));
  } else {
    lines.emplace_back("- recommended start: none");
  }
  if (entry != nullptr && present(member(*entry, "success_metric"))) {
    lines.push_back("- success metric: " + report_value(member(*entry, "success_metric")));
  }
  const json& commands = member(status, "next_commands");
  if (commands.is_array() && !commands.empty()) lines.push_back("- next command: " + report_value(commands[0]));
  return lines;
}

ReportLines section_data_quality(const json& counts) {
  const long long notifications = store::safe_int(member(counts, "notifications")).value_or(0);
  return {
      "- stream session skeletons: " + count_text(counts, "stream_session_skeletons"),
      "- metric-ready sessions: " + count_text(counts, "metric_ready_sessions"),
      "- VOD skeletons: " + count_text(counts, "vod_skeletons"),
      "- VOD sessions with avg/peak metrics: " + count_text(counts, "vod_sessions_with_fake_metrics"),
      "- market Twitch streams: " + count_text(counts, "market_twitch_streams"),
      "- market streams synced as sessions: " + count_text(counts, "market_stream_sessions"),
      "- Twitch clip category names: " + count_text(counts, "clip_game_ids_named") + "/" +
          count_text(counts, "clip_game_ids_observed") + " observed IDs (unresolved=" +
          count_text(counts, "clip_game_ids_unresolved") + ")",
      "- outcomes ignored for learning: " + count_text(counts, "outcomes_ignored_for_learning"),
      "- execution confirmations pending: " + count_text(counts, "execution_confirmations_pending"),
      "- outcomes with unverified binding: " + count_text(counts, "binding_unverified_outcomes"),
      "- notifications: " + (notifications == 0 ? std::string("not imported") : std::to_string(notifications)),
      "- notification rows with open/click metrics: " + count_text(counts, "notification_engagement_rows"),
      "- chat messages: " + count_text(counts, "chat_messages"),
  };
}

ReportLines section_external_signal_summary(const json& summary) {
  ReportLines lines;
  if (store::safe_int(member(summary, "item_count")).value_or(0) == 0) return lines;
  lines.push_back("- items=" + count_text(summary, "item_count"));
  for (const auto& [label, list_key, name_key] :
       {std::tuple{"- categories: ", "top_categories", "category"}, std::tuple{"- sources: ", "top_sources", "name"}}) {
    const json& list = member(summary, list_key);
    if (!list.is_array() || list.empty()) continue;
    std::vector<std::string> parts;
    for (const json& entry : list) {
      if (parts.size() >= 6) break;
      parts.push_back(report_value(member(entry, name_key), "unknown") + "=" + count_text(entry, "count"));
    }
    lines.push_back(label + join(parts, ", "));
  }
  return lines;
}

ReportLines section_external_items(const json& items) {
  ReportLines lines;
  if (!items.is_array() || items.empty()) return lines;
  lines = {"These items are hypothesis material only; channel fit and experiment scoring decide proposals.",
           "Twitch stream titles describe other channels and are never title templates to copy.",
           "Source metrics use different units and must not be compared across sources.",
           ""};
  for (const json& item : items) {
    lines.push_back("- `" + report_value(member(item, "id")) + "` [" + report_value(member(item, "source_name"), "") +
                    "] " + report_value(member(item, "title"), "") + format_external_source_role(item) +
                    format_external_source_metric(item));
  }
  return lines;
}

ReportLines section_topics(const json& topics) {
  ReportLines lines;
  if (!topics.is_array()) return lines;
  for (const json& topic : topics) {
    lines.push_back("- `" + report_value(member(topic, "id")) + "` " + report_value(member(topic, "topic_name"), "") +
                    " sources=" + count_text(topic, "source_count") +
                    " market=" + format_score_component(member(topic, "market_score")) +
                    " channel_fit=" + format_score_component(member(topic, "channel_fit_score")) +
                    " freshness=" + format_score_component(member(topic, "freshness_score")) +
                    " experiment_score=" + format_score_component(member(topic, "experiment_score")) +
                    " confidence=" + format_score_component(member(topic, "confidence")));
    for (const auto& [label, key] : {std::pair{"  - summary: ", "why_now"}, {"  - channel fit: ", "why_for_this_channel"},
                                     {"  - test: ", "suggested_test"}, {"  - risk: ", "risk_reason"}}) {
      if (present(member(topic, key))) lines.push_back(label + report_value(member(topic, key)));
    }
  }
  return lines;
}

ReportLines section_channel_snapshots(const json& snapshots) {
  ReportLines lines;
  if (!snapshots.is_array()) return lines;
  for (const json& snapshot : snapshots) {
    std::string line = "- " + report_value(member(snapshot, "captured_at"), "") + " " +
                       or_word(member(snapshot, "title"), "n/a") + " [" +
                       or_word(member(snapshot, "category"), "unknown") + "]";
    std::vector<std::string> figures;
    append_metric(figures, "followers", member(snapshot, "follower_count"));
    append_metric(figures, "chatters", member(snapshot, "chatter_count"));
    append_metric(figures, "viewers", member(snapshot, "live_viewer_count"));
    if (!figures.empty()) line += " (" + join(figures, ", ") + ")";
    lines.push_back(std::move(line));
  }
  return lines;
}

ReportLines section_stream_sessions(const json& sessions) {
  ReportLines lines;
  if (sessions.is_array()) {
    for (const json& session : sessions) lines.push_back(session_line(session, false));
  }
  return lines;
}

ReportLines section_streams(const json& sessions) {
  ReportLines lines;
  if (sessions.is_array()) {
    for (const json& session : sessions) lines.push_back(session_line(session, true));
  }
  return lines;
}

ReportLines section_clips(const json& clips) {
  ReportLines lines;
  if (!clips.is_array()) return lines;
  for (const json& clip : clips) {
    std::string line = "- " + report_value(member(clip, "title"), "");
    const std::string game(platform::strip(store::value_text(member(clip, "game_name"))));
    if (!game.empty()) line += " [" + game + "]";
    const json& views = member(clip, "view_count");
    line += " (" + (views.is_null() ? std::string("unknown views") : report_value(views) + " views") + ")";
    lines.push_back(std::move(line));
  }
  return lines;
}

ReportLines section_notifications(const json& notifications) {
  ReportLines lines;
  if (!notifications.is_array()) return lines;
  for (const json& row : notifications) {
    const json label_value = present(member(row, "stream_title")) ? member(row, "stream_title")
                             : present(member(row, "notification_text")) ? member(row, "notification_text")
                                                                         : json("untitled");
    const std::string label = report_value(label_value);
    std::string when = "unknown time";
    for (const char* key : {"sent_at", "stream_started_at", "captured_at"}) {
      if (present(member(row, key))) {
        when = report_value(member(row, key));
        break;
      }
    }
    const std::vector<std::string> metrics = notification_metric_items(
        row, first_non_none({member(row, "sent_count"), member(row, "followers_notifications_on")}));
    lines.push_back("- " + when + ": " + label + " (" + (metrics.empty() ? std::string("no metrics") : join(metrics, " ")) +
                    ")");
    const json& text = member(row, "notification_text");
    if (present(text) && report_value(text) != label) lines.push_back("  - text: " + report_value(text));
  }
  return lines;
}

ReportLines section_proposals(const json& proposals) {
  ReportLines lines;
  if (!proposals.is_array()) return lines;
  for (const json& proposal : proposals) {
    lines.push_back("- `" + report_value(member(proposal, "id")) + "` [" + report_value(member(proposal, "kind"), "") +
                    "/" + report_value(member(proposal, "status"), "") + "] " +
                    report_value(member(proposal, "title"), "") +
                    " conf=" + two_decimals(member(proposal, "confidence")));
    json response = store::json_loads(member(proposal, "response_json").is_string()
                                          ? std::optional<std::string_view>(member(proposal, "response_json").get_ref<const std::string&>())
                                          : std::nullopt,
                                      json::object());
    if (member(proposal, "response_json").is_object()) response = member(proposal, "response_json");
    if (!response.is_object()) response = json::object();
    if (present(member(response, "data_quality"))) {
      lines.push_back("  - data_quality: " + report_value(member(response, "data_quality")));
    }
    std::vector<std::string> evidence;
    if (const json& list = member(response, "evidence"); list.is_array()) {
      for (const json& item : list) {
        if (evidence.size() >= 4) break;
        if (item.is_object()) evidence.push_back(format_proposal_evidence(item));
      }
    }
    if (!evidence.empty()) lines.push_back("  - evidence: " + join(evidence, "; "));
    const json& raw_components = member(proposal, "score_components_json");
    const json components = raw_components.is_object()
                                ? raw_components
                                : store::json_loads(raw_components.is_string()
                                                        ? std::optional<std::string_view>(raw_components.get_ref<const std::string&>())
                                                        : std::nullopt,
                                                    json::object());
    if (components.is_object() && !components.empty()) {
      std::vector<std::string> scores;
      for (const char* key : {"market_score", "channel_fit_score", "freshness_score", "feasibility_score", "final_score"}) {
        if (components.contains(key)) scores.push_back(std::string(key) + "=" + format_score_component(components[key]));
      }
      if (!scores.empty()) lines.push_back("  - score: " + join(scores, " "));
    }
    if (present(member(proposal, "expected_effect"))) {
      lines.push_back("  - expected: " + report_value(member(proposal, "expected_effect")));
    }
    if (present(member(proposal, "success_metric"))) {
      lines.push_back("  - success: " + report_value(member(proposal, "success_metric")));
    }
  }
  return lines;
}

ReportLines section_outcomes(const json& outcomes) {
  ReportLines lines;
  if (!outcomes.is_array()) return lines;
  for (const json& outcome : outcomes) {
    const std::string id = report_value(member(outcome, "id"));
    const json& execution = member(outcome, "execution_status");
    const json& score = member(outcome, "effectiveness_score");
    lines.push_back("- `" + id + "` " + report_value(member(outcome, "effect"), "unknown") +
                    " execution=" + or_word(execution, "unknown") +
                    " score=" + (score.is_null() ? std::string("unknown") : format_signed_score(score)) +
                    " proposal=" + or_word(member(outcome, "proposal_title"), "n/a"));
    if (!present(execution) || execution == "unknown") {
      lines.push_back("  - confirm: `corvane outcome confirm-execution " + id + " --status fully_applied`");
    }
  }
  return lines;
}

ReportLines section_missing(const json& items) {
  ReportLines lines;
  if (!items.is_array()) return lines;
  for (const json& item : items) {
    lines.push_back("- [" + report_value(member(item, "priority"), "") + "] " + report_value(member(item, "data_name"), "") +
                    " via " + or_word(member(item, "attempted_source"), "unknown") + ": " +
                    report_value(member(item, "failure_reason"), ""));
  }
  return lines;
}

json dedupe_proposals(const json& proposals) {
  json kept = json::array();
  std::set<std::string> seen;
  if (!proposals.is_array()) return kept;
  for (const json& proposal : proposals) {
    auto norm = [](const json& value) { return platform::lower(platform::strip(store::value_text(value))); };
    const std::string title = platform::collapse_whitespace(store::value_text(member(proposal, "title")));
    const std::string key =
        store::json_dumps(json::array({norm(member(proposal, "kind")), platform::lower(title), norm(member(proposal, "status"))}));
    if (seen.insert(key).second) kept.push_back(proposal);
  }
  return kept;
}

}  // namespace corvane::reports
