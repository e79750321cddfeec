// Actual values, baselines (medians over earlier comparable sessions, else over
// imported dashboard figures) and the effectiveness of one stream against them.
#include <algorithm>

#include "corvane/platform/unicode.h"
#include "corvane/store/row_tallies.h"
#include "corvane/store/sessions.h"
#include "corvane/store/timeutil.h"
#include "corvane/store/values.h"
#include "corvane/strategy/baselines.h"
#include "corvane/strategy/baselines_detail.h"
#include "corvane/strategy/context.h"

namespace corvane::strategy {

using nlohmann::json;
using store::Value;
using detail::json_member;
using detail::number;

namespace {

json median_or_null(std::vector<double> values) {
  if (values.empty()) return nullptr;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
  return round_metric(median);
}

json with_scope(json record, const std::optional<std::string>& category, bool same_category) {
  record["baseline_scope"] = same_category ? "same_category" : "all_categories";
  record["baseline_category"] = same_category ? json(*category) : json(nullptr);
  return record;
}

// A condition that passes over rows whose stored end is plainly days ahead: a
// text that begins with a date ("YYYY-MM-DD", compared as text with the day
// `ahead_day` three days after now) cannot be read as a time that has passed,
// whatever its time of day and offset. Whether a row's end has passed is still
// decided by the time parser in C++.
std::string not_plainly_ahead(std::string_view column, std::string_view ahead_day) {
  const std::string c(column);
  return "(" + c + " < " + std::string(ahead_day) + " OR " + c +
         " NOT GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]*')";
}

std::string day_three_days_after(std::int64_t now_micros) {
  return store::date_key(store::from_epoch_micros(now_micros + 3LL * 86400 * 1000000));
}

// Ended candidates; `category` narrows them when given.
std::vector<detail::FigureRow> session_candidates(store::Db& db, const std::optional<std::string>& stream_id,
                                                  const std::optional<std::string>& target_start,
                                                  const std::optional<std::string>& category) {
  std::string sql =
      // Only what the session's outcome values read, from the ended-session index
      // (`+` keeps the planner off the start index): a baseline row is summarized, not
      // kept, so its order does not matter. The wide raw_json, which holds the
      // summary marks, is read only where a coverage falls short and the marks count.
      "SELECT ss.stream_id, ss.ended_at, CASE WHEN ss.viewer_coverage_status IN ('full', 'summary')"
      " AND ss.chat_coverage_status IN ('full', 'summary') THEN NULL ELSE ss.raw_json END AS raw_json,"
      " ss.viewer_coverage_status, ss.chat_coverage_status,"
      " ss.first_15min_coverage_status, ss.avg_viewers, ss.peak_viewers, ss.chat_count, ss.unique_chatters,"
      " ss.messages_per_minute, ss.first_15min_chat_count, ss.first_15min_unique_chatters"
      " FROM stream_sessions ss WHERE ss.ended_at IS NOT NULL"
      " AND (ss.avg_viewers IS NOT NULL OR ss.peak_viewers IS NOT NULL OR ss.chat_count IS NOT NULL"
      " OR ss.unique_chatters IS NOT NULL OR ss.messages_per_minute IS NOT NULL"
      " OR ss.first_15min_chat_count IS NOT NULL OR ss.first_15min_unique_chatters IS NOT NULL)"
      " AND (?1 IS NULL OR ss.stream_id IS NOT ?1) AND (?2 IS NULL OR +ss.started_at < ?2)"
      " AND " + not_plainly_ahead("ss.ended_at", "?5");
  if (category) {
    // A session counts for its category only when no live sample saw another one.
    if (store::tally_is_kept(db, store::LIVE_SAMPLE_GAMES_TALLY)) {
      // The games each stream's samples recorded, kept by the store's triggers.
      sql +=
          " AND lower(trim(ss.category)) = lower(trim(?3)) AND NOT EXISTS (SELECT 1 FROM row_tallies g"
          " WHERE g.tally = 'live_sample_games' AND g.key > ss.stream_id || char(31)"
          " AND g.key < ss.stream_id || char(32) AND g.rows > 0 AND ?4 = 'twitch_live_monitor'"
          " AND substr(g.key, length(ss.stream_id) + 2) NOT IN ('', lower(trim(ss.category))))";
    } else {
      sql +=
          " AND lower(trim(ss.category)) = lower(trim(?3)) AND NOT EXISTS (SELECT 1 FROM stream_metrics m"
          " WHERE m.stream_id = ss.stream_id AND m.source_name = ?4"
          " AND lower(trim(COALESCE(CASE WHEN json_valid(m.raw_json) THEN json_extract(m.raw_json, '$.game_name') END,"
          " ''))) NOT IN ('', lower(trim(ss.category))))";
    }
  }
  const std::int64_t now = detail::now_micros();
  const std::vector<Value> params = {Value(stream_id), Value(target_start), Value(category),
                                     Value(store::LIVE_MONITOR_SOURCE),
                                     Value(day_three_days_after(now))};
  std::vector<detail::FigureRow> rows;
  std::vector<std::string> ids;
  std::optional<detail::SessionFigureColumns> columns;
  db.each(sql, store::Params(params), [&](const store::Row& row) {
    if (!detail::ended_by_now(row["ended_at"].text_or_null(), now)) return;
    if (!columns) columns.emplace(row.columns());
    rows.push_back(detail::session_figures(row, *columns));
    const Value& id = row[columns->stream_id];
    ids.push_back(id.is_text() ? id.as_text() : "");
  });
  if (rows.empty()) return rows;
  const auto auxiliary = detail::auxiliary_metrics_of_streams(db, ids);
  for (std::size_t i = 0; i < rows.size(); ++i) detail::add_auxiliary_figures(rows[i], auxiliary.at(ids[i]));
  return rows;
}

json imported_candidates(store::Db& db, const std::optional<std::string>& stream_id,
                         const std::optional<std::string>& target_start, const std::optional<std::string>& category) {
  std::string sql =
      "SELECT s.id, s.ended_at, MAX(m.avg_viewers) AS avg_viewers, MAX(m.peak_viewers) AS peak_viewers,"
      " MAX(m.chat_count) AS chat_count, MAX(m.unique_chatters) AS unique_chatters"
      " FROM streams s JOIN stream_metrics m ON m.stream_id = s.id"
      " WHERE m.source_name IN ('creator_dashboard_csv', 'creator_dashboard_text', 'manual_override')"
      " AND (m.avg_viewers IS NOT NULL OR m.peak_viewers IS NOT NULL OR m.chat_count IS NOT NULL"
      " OR m.unique_chatters IS NOT NULL)"
      " AND s.ended_at IS NOT NULL AND (?1 IS NULL OR s.id != ?1) AND (?2 IS NULL OR s.started_at < ?2)";
  if (category) sql += " AND COALESCE(NULLIF(s.opening_category, ''), s.category) = ?3";
  sql += " GROUP BY s.id ORDER BY s.started_at, s.id";
  const std::vector<Value> params = {Value(stream_id), Value(target_start), Value(category)};
  const std::int64_t now = detail::now_micros();
  json rows = json::array();
  for (const store::Row& row : db.query(sql, store::Params(params.data(), category ? 3 : 2))) {
    if (!detail::ended_by_now(row["ended_at"].text_or_null(), now)) continue;
    json out = row.to_json();
    out.erase("id");
    out.erase("ended_at");
    rows.push_back(std::move(out));
  }
  return rows;
}

json metric_result(std::string_view metric, const json& actual, const json& baseline) {
  const json& a = json_member(actual, metric);
  const json& b = json_member(baseline, metric);
  const json& counts = json_member(baseline, "metric_sample_counts");
  const long long samples = store::safe_int(json_member(counts, metric)).value_or(0);
  return {{"metric", metric}, {"score", effectiveness(a, b)}, {"sample_count", samples}, {"actual", a},
          {"baseline", b}};
}

bool qualifies(const json& result) {
  return !result["score"].is_null() && result["sample_count"].get<long long>() >= MIN_BASELINE_SESSION_COUNT;
}

std::optional<std::string> session_category_or_stream(store::Db& db, const std::string& stream_id) {
  if (const auto session = db.query_one("SELECT category FROM stream_sessions WHERE stream_id = ?1", {stream_id})) {
    return (*session)["category"].text_or_null();
  }
  const auto stream = db.query_one("SELECT opening_category, category FROM streams WHERE id = ?1", {stream_id});
  if (!stream) return std::nullopt;
  auto opening = (*stream)["opening_category"].text_or_null();
  if (opening && !opening->empty()) return opening;
  return (*stream)["category"].text_or_null();
}

// The own session with the latest end (then start) that has ended by now. The
// ended-session index yields them newest first, so only the few newest are read
// unless their ends all lie ahead.
std::optional<json> latest_ended_own_session(store::Db& db) {
  const store::SqlCondition own = store::own_stream_session_filter(db, "s");
  const std::int64_t now = detail::now_micros();
  const std::string sql =
      "SELECT ss.stream_id, ss.ended_at FROM stream_sessions ss CROSS JOIN streams s ON s.id = ss.stream_id"
      " WHERE ss.ended_at IS NOT NULL AND " + own.sql + " AND " + not_plainly_ahead("ss.ended_at", "?") +
      " ORDER BY ss.ended_at DESC, ss.started_at DESC";
  auto first_ended = [&](const std::vector<store::Row>& rows) -> std::optional<std::string> {
    for (const store::Row& row : rows) {
      if (detail::ended_by_now(row["ended_at"].text_or_null(), now)) {
        return row["stream_id"].text_or_null().value_or("");
      }
    }
    return std::nullopt;
  };
  constexpr std::int64_t kFirstLook = 8;
  std::vector<Value> params = own.params;
  params.emplace_back(day_three_days_after(now));
  params.emplace_back(kFirstLook);
  std::vector<store::Row> newest = db.query(sql + " LIMIT ?", store::Params(params));
  std::optional<std::string> stream_id = first_ended(newest);
  if (!stream_id && static_cast<std::int64_t>(newest.size()) == kFirstLook) {
    params.pop_back();
    stream_id = first_ended(db.query(sql, store::Params(params)));
  }
  if (!stream_id) return std::nullopt;
  const auto row = db.query_one("SELECT * FROM stream_sessions WHERE stream_id IS ?1", {Value(*stream_id)});
  if (!row) return std::nullopt;
  return row->to_json();
}

}  // namespace

namespace detail {

json summarize_figure_rows(const std::vector<FigureRow>& rows) {
  json record = json::object();
  json counts = json::object();
  for (std::size_t i = 0; i < OUTCOME_METRIC_PRIORITY.size(); ++i) {
    std::vector<double> values;
    for (const FigureRow& row : rows) {
      if (row[i]) values.push_back(*row[i]);
    }
    const std::string metric(OUTCOME_METRIC_PRIORITY[i]);
    counts[metric] = static_cast<long long>(values.size());
    record[metric] = median_or_null(std::move(values));
  }
  record["chat_rate"] = record["chat_count"];
  record["sample_count"] = static_cast<long long>(rows.size());
  record["metric_sample_counts"] = std::move(counts);
  return record;
}

}  // namespace detail

json summarize_baseline_rows(const json& rows) {
  std::vector<detail::FigureRow> figures;
  if (rows.is_array()) {
    for (const json& row : rows) {
      detail::FigureRow& out = figures.emplace_back();
      for (std::size_t i = 0; i < OUTCOME_METRIC_PRIORITY.size(); ++i) {
        out[i] = number(json_member(row, OUTCOME_METRIC_PRIORITY[i]));
      }
    }
  }
  return detail::summarize_figure_rows(figures);
}

json session_baseline(store::Db& db, const std::optional<std::string>& stream_id,
                      const std::optional<std::string>& category) {
  std::optional<std::string> target_start;
  if (stream_id) {
    if (const auto session =
            db.query_one("SELECT started_at FROM stream_sessions WHERE stream_id = ?1", {Value(*stream_id)})) {
      target_start = (*session)["started_at"].text_or_null();
    }
  }
  if (category) {
    const auto rows = session_candidates(db, stream_id, target_start, category);
    if (!rows.empty()) return with_scope(detail::summarize_figure_rows(rows), category, true);
  }
  return with_scope(detail::summarize_figure_rows(session_candidates(db, stream_id, target_start, std::nullopt)),
                    std::nullopt, false);
}

json metric_baseline(store::Db& db, const std::optional<std::string>& stream_id,
                     const std::optional<std::string>& category) {
  std::optional<std::string> target_start;
  if (stream_id) {
    const auto stream = db.query_one("SELECT started_at FROM streams WHERE id = ?1", {Value(*stream_id)});
    if (stream) target_start = (*stream)["started_at"].text_or_null();
    if (!target_start) {
      json empty = json::object();
      for (std::string_view metric : OUTCOME_METRIC_PRIORITY) empty[std::string(metric)] = nullptr;
      empty["chat_rate"] = nullptr;
      empty["sample_count"] = 0;
      empty["metric_sample_counts"] = json::object();
      return empty;
    }
  }
  if (category) {
    json rows = imported_candidates(db, stream_id, target_start, category);
    if (!rows.empty()) return with_scope(summarize_baseline_rows(rows), category, true);
  }
  return with_scope(summarize_baseline_rows(imported_candidates(db, stream_id, target_start, std::nullopt)),
                    std::nullopt, false);
}

json baseline_for_stream(store::Db& db, const std::optional<std::string>& stream_id, bool sync) {
  if (sync) store::sync_stream_sessions(db);
  const std::optional<std::string> declared =
      stream_id ? session_category_or_stream(db, *stream_id) : std::optional<std::string>();
  const json profile = stream_category_context_profile(db, stream_id, declared);
  const std::optional<std::string> category = detail::text_of(profile["effective_category"]);
  json baseline = session_baseline(db, stream_id, category);
  if (comparable_metric_names(baseline).empty()) baseline = metric_baseline(db, stream_id, category);
  baseline["target_category_context"] = profile["status"];
  baseline["target_declared_category"] = profile["declared_category"];
  baseline["target_observed_categories"] = profile["observed_categories"];
  return baseline;
}

json actual_for_stream(store::Db& db, std::string_view stream_id, bool sync) {
  if (sync) store::sync_stream_sessions(db);
  json actual = json::object();
  if (const auto session = db.query_one("SELECT * FROM stream_sessions WHERE stream_id = ?1", {Value(stream_id)})) {
    const json values = session_outcome_values(db, session->to_json());
    for (std::string_view metric : OUTCOME_METRIC_PRIORITY) {
      actual[std::string(metric)] = round_metric(json_member(values, metric));
    }
  } else {
    for (std::string_view metric : OUTCOME_METRIC_PRIORITY) actual[std::string(metric)] = nullptr;
    const auto row = db.query_one(
        "SELECT AVG(avg_viewers) AS avg_viewers, MAX(peak_viewers) AS peak_viewers, AVG(chat_count) AS chat_count,"
        " MAX(unique_chatters) AS unique_chatters FROM stream_metrics WHERE stream_id = ?1"
        " AND source_name IN ('creator_dashboard_csv', 'creator_dashboard_text', 'manual_override')",
        {Value(stream_id)});
    for (const char* key : {"avg_viewers", "peak_viewers", "chat_count", "unique_chatters"}) {
      actual[key] = (*row)[key].to_json();
    }
  }
  actual["chat_rate"] = actual["chat_count"];
  return actual;
}

std::vector<std::string> comparable_metric_names(const json& record) {
  std::vector<std::string> names;
  for (std::string_view metric : OUTCOME_METRIC_PRIORITY) {
    if (!json_member(record, metric).is_null()) names.emplace_back(metric);
  }
  return names;
}

json effectiveness(const json& actual, const json& baseline) {
  const auto a = number(actual);
  const auto b = number(baseline);
  if (!a || !b || *b == 0) return nullptr;
  return round_metric((*a - *b) / *b);
}

std::vector<std::string> normalize_outcome_metrics(const json& names) {
  std::vector<std::string> out;
  if (!names.is_array()) return out;
  for (const json& item : names) {
    if (!item.is_string()) continue;
    std::string name = platform::lower(platform::strip(item.get<std::string>()));
    if (name == "first_15min_chat_velocity") name = "first_15min_messages_per_minute";
    else if (name == "chat_rate") name = "messages_per_minute";
    else if (name == "notification_ctr") name = "notification_click_through_rate";
    else if (name == "engagement_rate") name = "notification_engagement_rate";
    const bool known = std::find(OUTCOME_METRIC_PRIORITY.begin(), OUTCOME_METRIC_PRIORITY.end(), name) !=
                       OUTCOME_METRIC_PRIORITY.end();
    if (known && std::find(out.begin(), out.end(), name) == out.end()) out.push_back(std::move(name));
  }
  return out;
}

json outcome_effectiveness(const json& actual, const json& baseline, const json& requested_metrics) {
  std::vector<std::string> tried = normalize_outcome_metrics(requested_metrics);
  if (tried.empty()) tried.assign(OUTCOME_METRIC_PRIORITY.begin(), OUTCOME_METRIC_PRIORITY.end());
  json results = json::array();
  json chosen;
  for (const std::string& metric : tried) {
    json result = metric_result(metric, actual, baseline);
    results.push_back(result);
    if (qualifies(result)) {
      chosen = std::move(result);
      break;
    }
  }
  json evaluation = chosen.is_object()
                        ? chosen
                        : json{{"metric", nullptr}, {"score", nullptr}, {"sample_count", 0}, {"actual", nullptr},
                               {"baseline", nullptr}};
  evaluation["requested_metrics"] = tried;
  evaluation["metric_results"] = std::move(results);
  return evaluation;
}

json latest_completed_stream_review(store::Db& db, bool sync) {
  if (sync) store::sync_stream_sessions(db);
  const std::optional<json> target = latest_ended_own_session(db);
  if (!target) return nullptr;
  const json& session = *target;
  const std::string stream_id = detail::text_of(json_member(session, "stream_id")).value_or("");
  const json actual = actual_for_stream(db, stream_id, false);
  const json baseline = baseline_for_stream(db, stream_id, false);

  json results = json::array();
  json comparison;
  int actual_count = 0;
  for (std::string_view metric : STREAM_REVIEW_METRICS) {
    if (!json_member(actual, metric).is_null()) ++actual_count;
    if (json_member(actual, metric).is_null() && json_member(baseline, metric).is_null()) continue;
    json result = metric_result(metric, actual, baseline);
    if (!comparison.is_object() && qualifies(result)) comparison = result;
    results.push_back(std::move(result));
  }

  std::string quality = actual_count >= 5 ? "high" : actual_count >= 3 ? "medium" : actual_count >= 1 ? "low" : "blocked";
  std::string verdict = "insufficient_data", confidence = "insufficient_data";
  if (comparison.is_object()) {
    const double score = comparison["score"].get<double>();
    verdict = score > REVIEW_SCORE_THRESHOLD    ? "above_baseline"
              : score < -REVIEW_SCORE_THRESHOLD ? "below_baseline"
                                                : "similar";
    const long long samples = comparison["sample_count"].get<long long>();
    confidence = samples >= 8 ? "high" : samples >= 5 ? "medium" : "low";
  }

  const json& context = json_member(baseline, "target_category_context");
  const std::string context_status = context.is_string() ? context.get<std::string>() : "unobserved";
  json warnings = json::array();
  if (context_status == "mixed_categories") warnings.push_back("mixed_category_stream");
  if (context_status == "category_mismatch") warnings.push_back("observed_category_mismatch");

  json observed_chat = nullptr;
  const std::string chat_coverage = detail::text_of(json_member(session, "chat_coverage_status")).value_or("none");
  if (chat_coverage != "full" && chat_coverage != "summary") {
    const json& count = json_member(session, "observed_chat_count");
    const json& unique = json_member(session, "observed_unique_chatters");
    const json& rate = json_member(session, "observed_messages_per_minute");
    if (!count.is_null() || !unique.is_null() || !rate.is_null()) {
      observed_chat = {{"chat_count", count},
                       {"unique_chatters", unique},
                       {"messages_per_minute", rate},
                       {"coverage_status", chat_coverage},
                       {"learning_eligible", false}};
    }
  }

  const json& scope = json_member(baseline, "baseline_scope");
  const json& observed = json_member(baseline, "target_observed_categories");
  return {
      {"stream_id", json_member(session, "stream_id")},
      {"title", json_member(session, "title")},
      {"category", json_member(session, "category")},
      {"started_at", json_member(session, "started_at")},
      {"ended_at", json_member(session, "ended_at")},
      {"verdict", verdict},
      {"confidence", confidence},
      {"data_quality", quality},
      {"comparison_metric", comparison.is_object() ? comparison["metric"] : json(nullptr)},
      {"comparison_score", comparison.is_object() ? comparison["score"] : json(nullptr)},
      {"baseline_sample_count", comparison.is_object() ? comparison["sample_count"] : json(0)},
      {"actual_metric_count", actual_count},
      {"baseline_scope", scope.is_null() ? json("all_categories") : scope},
      {"baseline_category", json_member(baseline, "baseline_category")},
      {"target_category_context", context_status},
      {"target_declared_category", json_member(baseline, "target_declared_category")},
      {"target_observed_categories", observed.is_array() ? observed : json::array()},
      {"interpretation_warnings", warnings},
      {"metric_results", results},
      {"observed_chat_metrics", observed_chat},
      {"learning_status", "descriptive_only"},
  };
}

}  // namespace corvane::strategy
