// What one stream's rows say beyond its session: follower change, clips, the go-live
// notification, the categories it was observed in, and its session figures checked
// against their coverage.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>

#include "corvane/platform/unicode.h"
#include "corvane/store/json.h"
#include "corvane/store/sessions.h"
#include "corvane/store/timeutil.h"
#include "corvane/store/values.h"
#include "corvane/strategy/baselines.h"
#include "corvane/strategy/baselines_detail.h"

namespace corvane::strategy {

using nlohmann::json;
using store::Value;

namespace detail {

using store::json_member;

std::optional<double> number(const json& value) {
  if (value.is_number()) return value.get<double>();
  return std::nullopt;
}

std::optional<std::string> text_of(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  return std::nullopt;
}

bool ended_by_now(const std::optional<std::string>& ended_at, std::int64_t now_micros) {
  const auto end = store::utc_datetime(ended_at);
  return end && store::epoch_micros(*end) <= now_micros;
}

std::int64_t now_micros() { return store::epoch_micros(store::now_utc()); }

}  // namespace detail

using detail::json_member;
using detail::number;

namespace {

constexpr std::string_view kCollectionSource = "auto_stream_reconciliation";

bool is_ok_status(const json& record) {
  const json& status = json_member(record, "status");
  return status.is_string() && status.get<std::string>() == "ok";
}

// A count given as a number or as numeric text.
std::optional<json> count_value(const json& value) {
  if (value.is_number_integer() || value.is_number_unsigned()) return value;
  if (value.is_number_float()) {
    if (!std::isfinite(value.get<double>())) return std::nullopt;
    return value;
  }
  if (!value.is_string()) return std::nullopt;
  const std::string text(platform::strip(value.get<std::string>()));
  if (text.empty()) return std::nullopt;
  if (auto whole = store::safe_int(value)) return json(*whole);
  char* end = nullptr;
  const double parsed = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || !std::isfinite(parsed)) return std::nullopt;
  return json(parsed);
}

struct Checkpoint {
  json count;
  double distance = 0;
};

json subtract(const json& end, const json& start) {
  if (end.is_number_integer() && start.is_number_integer()) return end.get<long long>() - start.get<long long>();
  return end.get<double>() - start.get<double>();
}

}  // namespace

json collection_follower_delta(store::Db& db, std::string_view stream_id, double tolerance_seconds) {
  const auto stream = db.query_one("SELECT started_at, ended_at FROM streams WHERE id = ?1", {Value(stream_id)});
  if (!stream) return nullptr;
  const auto start = store::utc_datetime((*stream)["started_at"].text_or_null());
  const auto end = store::utc_datetime((*stream)["ended_at"].text_or_null());
  if (!start || !end) return nullptr;
  const double tolerance = std::max(0.0, tolerance_seconds);

  std::optional<Checkpoint> at_start, at_end;
  // The end checkpoint is that of the latest end-side run whose followers step
  // succeeded, whatever the run's status: an archive-only retry saved later as "ok"
  // has no followers step, and the end run before it may be "pending".
  for (const store::Row& run : db.query(
           "SELECT phase, details_json FROM stream_collection_runs WHERE stream_id = ?1"
           " AND (status = 'ok' OR (phase <> 'start' AND status <> 'invalidated_live_resume'))"
           " AND source_name = ?2 AND phase IN ('start', 'end', 'retry')"
           // Oldest first; among runs started together an "ok" one, then the later written,
           // comes last, as the coverage record picks it.
           " ORDER BY started_at, (status = 'ok'), rowid",
           {Value(stream_id), Value(kCollectionSource)})) {
    const json details = store::json_loads(run["details_json"].text_or_null(), nullptr);
    if (!details.is_object()) continue;
    const json& followers = json_member(json_member(details, "steps"), "followers");
    if (!followers.is_object() || !is_ok_status(followers)) continue;
    const json& checkpoint = json_member(details, "follower_checkpoint");
    if (!checkpoint.is_object()) continue;
    const auto count = count_value(json_member(checkpoint, "count"));
    if (!count) continue;
    const auto captured = store::utc_datetime(detail::text_of(json_member(checkpoint, "captured_at")));
    if (!captured) continue;
    const bool start_phase = run["phase"].as_text() == "start";
    const double distance = std::abs(store::seconds_between(start_phase ? *start : *end, *captured));
    if (!start_phase) {
      at_end = Checkpoint{*count, distance};  // rows come oldest first: the last is the latest
      continue;
    }
    if (distance > tolerance) continue;
    // The first of equally near checkpoints stays.
    if (!at_start || distance < at_start->distance) at_start = Checkpoint{*count, distance};
  }
  if (!at_start || !at_end || at_end->distance > tolerance) return nullptr;
  return subtract(at_end->count, at_start->count);
}

bool stream_clip_collection_observed(store::Db& db, std::string_view stream_id) {
  bool observed = false;
  db.each(
      "SELECT details_json FROM stream_collection_runs WHERE stream_id = ?1 AND phase IN ('end', 'retry')"
      " AND ended_at IS NOT NULL AND ended_at != '' AND status != 'invalidated_live_resume'",
      {Value(stream_id)}, [&](const store::Row& row) {
        if (observed) return;
        const json details = store::json_loads(row["details_json"].text_or_null(), nullptr);
        if (details.is_object() && is_ok_status(json_member(json_member(details, "steps"), "clips"))) observed = true;
      });
  return observed;
}

json stream_clip_metric_summaries(store::Db& db, const std::vector<std::string>& stream_ids) {
  std::set<std::string> wanted;
  for (const std::string& id : stream_ids) {
    if (!platform::strip(id).empty()) wanted.insert(id);
  }
  json summaries = json::object();
  if (wanted.empty()) return summaries;
  const std::int64_t now = detail::now_micros();

  struct Window {
    std::string stream_id;
    std::optional<std::string> broadcaster_id;
    std::int64_t start = 0, end = 0;
  };
  std::vector<Window> selected;
  for (const std::string& id : wanted) {
    const auto row = db.query_one(
        "SELECT ss.started_at, ss.ended_at, s.broadcaster_id FROM stream_sessions ss"
        " LEFT JOIN streams s ON s.id = ss.stream_id WHERE ss.stream_id = ?1",
        {Value(id)});
    if (!row) continue;
    const auto start = store::utc_datetime((*row)["started_at"].text_or_null());
    const auto end = store::utc_datetime((*row)["ended_at"].text_or_null());
    if (!start || !end || store::epoch_micros(*end) > now) continue;
    selected.push_back({id, (*row)["broadcaster_id"].text_or_null(), store::epoch_micros(*start),
                        store::epoch_micros(*end)});
  }

  // Ended sessions of each broadcaster's Twitch streams, for the uniqueness test.
  std::map<std::string, std::vector<std::pair<std::int64_t, std::int64_t>>> broadcaster_sessions;
  for (const Window& w : selected) {
    if (!w.broadcaster_id || broadcaster_sessions.count(*w.broadcaster_id)) continue;
    auto& spans = broadcaster_sessions[*w.broadcaster_id];
    for (const store::Row& row : db.query(
             "SELECT ss.started_at, ss.ended_at FROM stream_sessions ss CROSS JOIN streams s ON s.id = ss.stream_id"
             " WHERE s.platform = 'twitch' AND s.broadcaster_id = ?1",
             {Value(*w.broadcaster_id)})) {
      const auto start = store::utc_datetime(row["started_at"].text_or_null());
      const auto end = store::utc_datetime(row["ended_at"].text_or_null());
      if (!start || !end || store::epoch_micros(*end) > now) continue;
      spans.emplace_back(store::epoch_micros(*start), store::epoch_micros(*end));
    }
  }

  for (const Window& w : selected) {
    std::map<std::string, std::optional<std::int64_t>> clips;  // clip id -> view count
    for (const store::Row& row : db.query(
             "SELECT c.id, c.view_count FROM clips c WHERE c.platform = 'twitch' AND c.video_id IN"
             " (SELECT v.video_id FROM twitch_videos v WHERE v.local_stream_id = ?1)",
             {Value(w.stream_id)})) {
      clips.emplace(row["id"].as_text(), row["view_count"].int_or_null());
    }
    if (w.broadcaster_id) {
      const auto& spans = broadcaster_sessions[*w.broadcaster_id];
      for (const store::Row& row : db.query(
               "SELECT c.id, c.view_count, c.created_at FROM clips c WHERE c.platform = 'twitch'"
               " AND c.broadcaster_id = ?1 AND (c.video_id IS NULL OR NOT EXISTS (SELECT 1 FROM twitch_videos v"
               " WHERE v.video_id = c.video_id AND v.local_stream_id IS NOT NULL AND v.local_stream_id != ''))",
               {Value(*w.broadcaster_id)})) {
        const auto created = store::utc_datetime(row["created_at"].text_or_null());
        if (!created) continue;
        const std::int64_t t = store::epoch_micros(*created);
        if (t < w.start || t > w.end) continue;
        const auto containing = std::count_if(spans.begin(), spans.end(),
                                              [t](const auto& span) { return span.first <= t && t <= span.second; });
        if (containing != 1) continue;
        clips.emplace(row["id"].as_text(), row["view_count"].int_or_null());
      }
    }
    if (clips.empty()) continue;
    long long with_views = 0, views = 0;
    for (const auto& [id, count] : clips) {
      if (!count) continue;
      ++with_views;
      views += *count;
    }
    summaries[w.stream_id] = {{"clip_count", static_cast<long long>(clips.size())},
                              {"clip_view_count", with_views},
                              {"clip_views", views}};
  }
  return summaries;
}

json stream_auxiliary_metrics(store::Db& db, std::string_view stream_id) {
  json out = {{"follower_delta", nullptr},
              {"clip_count", nullptr},
              {"clip_views", nullptr},
              {"notification_engagement_rate", nullptr},
              {"notification_click_through_rate", nullptr}};
  if (platform::strip(stream_id).empty()) return out;

  const Value followers = db.query_value(
      "SELECT MAX(follower_count) FROM stream_metrics WHERE stream_id = ?1"
      " AND source_name IN ('creator_dashboard_csv', 'creator_dashboard_text', 'manual_override')",
      {Value(stream_id)});
  out["follower_delta"] = followers.is_null() ? collection_follower_delta(db, stream_id) : followers.to_json();

  if (stream_clip_collection_observed(db, stream_id)) {
    const json summaries = stream_clip_metric_summaries(db, {std::string(stream_id)});
    const json& summary = json_member(summaries, stream_id);
    const long long count = summary.is_object() ? summary["clip_count"].get<long long>() : 0;
    out["clip_count"] = count;
    if (count == 0) {
      out["clip_views"] = 0;
    } else if (summary["clip_view_count"].get<long long>() == count) {
      out["clip_views"] = summary["clip_views"];
    }
  }

  if (const auto row = db.query_one(
          "SELECT engagement_rate, click_through_rate FROM notifications WHERE stream_id = ?1"
          " ORDER BY captured_at DESC, id DESC LIMIT 1",
          {Value(stream_id)})) {
    out["notification_engagement_rate"] = (*row)["engagement_rate"].to_json();
    out["notification_click_through_rate"] = (*row)["click_through_rate"].to_json();
  }
  return out;
}

json session_outcome_values(store::Db& db, const json& session) {
  json out = session.is_object() ? session : json::object();
  const json raw = store::json_loads(detail::text_of(json_member(out, "raw_json")), json::object());
  const json& availability_value = json_member(raw, "summary_metric_availability");
  const json availability = availability_value.is_object() ? availability_value : json::object();
  auto marked = [&](std::string_view key) { return store::json_truthy(json_member(availability, key)); };
  auto coverage = [&](std::string_view key) { return detail::text_of(json_member(out, key)).value_or(""); };
  auto comparable = [](const std::string& status) { return status == "full" || status == "summary"; };

  if (!comparable(coverage("viewer_coverage_status"))) {
    for (const char* key : {"avg_viewers", "peak_viewers"}) {
      if (!marked(key)) out[key] = nullptr;
    }
  }
  if (!comparable(coverage("chat_coverage_status"))) {
    for (const char* key : {"chat_count", "unique_chatters"}) {
      if (!marked(key)) out[key] = nullptr;
    }
    out["messages_per_minute"] = nullptr;
  }
  if (coverage("first_15min_coverage_status") != "full") {
    out["first_15min_chat_count"] = nullptr;
    out["first_15min_unique_chatters"] = nullptr;
    out["first_15min_messages_per_minute"] = nullptr;
  } else if (const auto count = number(json_member(out, "first_15min_chat_count"))) {
    out["first_15min_messages_per_minute"] = *count / 15.0;
  } else {
    out["first_15min_messages_per_minute"] = nullptr;
  }
  const std::string stream_id = detail::text_of(json_member(out, "stream_id")).value_or("");
  const json auxiliary = stream_auxiliary_metrics(db, stream_id);
  for (const auto& [key, value] : auxiliary.items()) out[key] = value;
  return out;
}

json stream_category_context_profile(store::Db& db, const std::optional<std::string>& stream_id,
                                     const std::optional<std::string>& declared_category) {
  std::optional<std::string> declared;
  if (declared_category) {
    declared = *declared_category;
  } else if (stream_id) {
    const auto session =
        db.query_one("SELECT category FROM stream_sessions WHERE stream_id = ?1", {Value(*stream_id)});
    const auto stream =
        db.query_one("SELECT opening_category, category FROM streams WHERE id = ?1", {Value(*stream_id)});
    std::vector<std::optional<std::string>> choices;
    if (session) choices.push_back((*session)["category"].text_or_null());
    if (stream) {
      choices.push_back((*stream)["opening_category"].text_or_null());
      choices.push_back((*stream)["category"].text_or_null());
    }
    for (const auto& choice : choices) {
      if (choice && !choice->empty()) {
        declared = choice;
        break;
      }
    }
  }
  json declared_value = nullptr;
  if (declared) {
    std::string collapsed = platform::collapse_whitespace(*declared);
    if (!collapsed.empty()) declared_value = collapsed;
  }

  // Observed categories: distinct after casefolding, the first spelling read kept.
  std::vector<std::pair<std::string, std::string>> observed;  // (folded, text)
  if (stream_id) {
    std::set<std::string> seen;
    for (const store::Row& row : db.query(
             "SELECT raw_json FROM stream_metrics WHERE stream_id = ?1 AND source_name = ?2"
             " ORDER BY captured_at, id",
             {Value(*stream_id), Value(store::LIVE_MONITOR_SOURCE)})) {
      const json raw = store::json_loads(row["raw_json"].text_or_null(), nullptr);
      const auto game = detail::text_of(json_member(raw, "game_name"));
      if (!game) continue;
      std::string name = platform::collapse_whitespace(platform::strip(*game));
      if (name.empty()) continue;
      std::string folded = platform::casefold(name);
      if (seen.insert(folded).second) observed.emplace_back(std::move(folded), std::move(name));
    }
    std::stable_sort(observed.begin(), observed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  json observed_list = json::array();
  for (const auto& [folded, name] : observed) observed_list.push_back(name);

  std::string status;
  json effective = nullptr;
  if (observed.size() > 1) {
    status = "mixed_categories";
  } else if (observed.size() == 1 && declared_value.is_string() &&
             platform::casefold(declared_value.get<std::string>()) != observed.front().first) {
    status = "category_mismatch";
  } else if (observed.size() == 1) {
    status = "single_category";
    effective = observed.front().second;
  } else if (declared_value.is_string()) {
    status = "declared_only";
    effective = declared_value;
  } else {
    status = "unobserved";
  }
  return {{"status", status},
          {"declared_category", declared_value},
          {"observed_categories", observed_list},
          {"effective_category", effective}};
}

}  // namespace corvane::strategy
