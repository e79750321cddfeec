#include "corvane/live/collection_coverage.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "corvane/live/capture_lease.h"
#include "corvane/live/collection_evidence.h"
#include "corvane/platform/unicode.h"
#include "corvane/store/json.h"
#include "corvane/store/sessions.h"
#include "corvane/store/timeutil.h"
#include "corvane/store/values.h"
#include "corvane/strategy/baselines.h"
#include "corvane/strategy/experiments.h"

namespace corvane::live {
namespace {

using namespace coverage_detail;


struct Reasons {
  json missing = json::array();
  json pending = json::array();
  json codes = json::array();
  void miss(const std::string& field) { add_unique(missing, field); }
  void wait(const std::string& field) { add_unique(pending, field); }
  void code(const std::string& reason) { add_unique(codes, reason); }
};

bool complete_coverage(const std::optional<std::string>& status) {
  return status && (*status == "full" || *status == "summary");
}

bool busy_text(const std::string& text) {
  const std::string folded = platform::lower(text);
  return folded.find("database is locked") != std::string::npos ||
         folded.find("database table is locked") != std::string::npos;
}

std::int64_t record_int(const json& record, const char* key) {
  return store::safe_int(record.value(key, json()), 0).value_or(0);
}

json build_record(store::Db& db, const store::Row& session, const Instant& now, const std::set<std::string>& live_ids,
                  const AppRuntime& runtime, const json& clip_summaries) {
  const std::string stream_id = session["stream_id"].as_text();
  const std::optional<std::string> started_text = text_of(session["started_at"]);
  const std::optional<std::string> ended_text = text_of(session["ended_at"]);
  const std::optional<Instant> session_start = time_of(started_text);
  const bool has_end_text = ended_text && !ended_text->empty();
  const std::optional<Instant> parsed_end = has_end_text ? time_of(ended_text) : std::nullopt;
  const bool end_unreadable = has_end_text && !parsed_end;
  const bool end_future = parsed_end && seconds(now, *parsed_end) > 0;
  const std::optional<Instant> confirmed_end = parsed_end && !end_future ? parsed_end : std::nullopt;
  const bool live = !has_end_text && live_ids.count(stream_id) > 0;
  const bool end_unconfirmed = !has_end_text && !live;

  const std::vector<CollectionRun> runs = collection_runs(db, stream_id);
  const std::vector<CaptureRun> captures = capture_runs(db, stream_id);
  const std::int64_t vod_count =
      db.query_value("SELECT count(*) FROM twitch_videos WHERE local_stream_id = ? AND video_type = 'archive'",
                     {stream_id})
          .as_int();
  const std::int64_t clip_count =
      clip_summaries.contains(stream_id) ? record_int(clip_summaries[stream_id], "clip_count") : 0;
  const std::int64_t notification_rows =
      db.query_value("SELECT count(*) FROM notifications WHERE stream_id = ?", {stream_id}).as_int();
  const std::int64_t engagement_rows =
      db.query_value(
            "SELECT count(*) FROM notifications WHERE stream_id = ? AND (open_count IS NOT NULL OR click_count IS "
            "NOT NULL OR engaged_count IS NOT NULL OR open_rate IS NOT NULL OR click_through_rate IS NOT NULL OR "
            "engagement_rate IS NOT NULL)",
            {stream_id})
          .as_int();
  const std::int64_t outcome_count =
      db.query_value("SELECT count(*) FROM outcomes WHERE stream_id = ?", {stream_id}).as_int();
  const std::int64_t accepted_count =
      db.query_value("SELECT count(*) FROM proposals WHERE target_stream_id = ? AND status IN ('accepted', "
                     "'partially_accepted')",
                     {stream_id})
          .as_int();
  const ViewerSamples samples = viewer_samples(db, stream_id);
  const std::optional<double> interval = expected_interval(captures);
  const std::optional<double> allowed_gap =
      interval ? std::optional<double>(std::max(90.0, 2.5 * *interval)) : std::nullopt;
  const json segments = context_segments(db, stream_id, allowed_gap.value_or(CONTEXT_SEGMENT_FALLBACK_MAX_GAP_SECONDS));

  // App runtime overlapping the session.
  std::int64_t overlap_runs = 0;
  if (session_start) {
    const Instant session_end = parsed_end.value_or(now);
    for (const Span& span : runtime.spans) {
      if (seconds(span.start, session_end) > 0 && seconds(*session_start, span.end) > 0) ++overlap_runs;
    }
  }

  // Runs and checkpoints.
  const CollectionRun* start_run = select_run(runs, false, session_start);
  const CollectionRun* end_run = select_run(runs, true, confirmed_end);
  const Checkpoint start_checkpoint = select_checkpoint(runs, false, session_start);
  const Checkpoint end_checkpoint = latest_end_checkpoint(runs);
  const std::optional<std::int64_t> start_count = checkpoint_count(start_checkpoint);
  const std::optional<std::int64_t> end_count = checkpoint_count(end_checkpoint);
  json follower_delta = nullptr;
  std::string follower_status = "missing";
  const bool start_late = session_start && start_checkpoint.boundary &&
                          seconds(*session_start, *start_checkpoint.boundary) > kBoundaryToleranceSeconds;
  const bool end_late = confirmed_end && end_checkpoint.boundary &&
                        std::fabs(seconds(*confirmed_end, *end_checkpoint.boundary)) > kBoundaryToleranceSeconds;
  const bool timing_unknown =
      !session_start || !confirmed_end || !start_checkpoint.boundary || !end_checkpoint.boundary;
  if (start_count && end_count) {
    follower_delta = *end_count - *start_count;
    follower_status = timing_unknown || start_late || end_late ? "partial" : "full";
  }

  // Capture diagnostics.
  json stop_reasons = json::array();
  json errors = json::array();
  std::int64_t transient = 0, auth_retries = 0, busy_retries = 0, busy_disconnects = 0, busy_skipped = 0;
  bool eventsub_observed = false;
  std::vector<Span> closed;
  for (const CaptureRun& run : captures) {
    transient += record_int(run.record, "eventsub_transient_reconnects");
    auth_retries += record_int(run.record, "eventsub_subscription_auth_retries");
    busy_retries += record_int(run.record, "database_busy_retries");
    busy_disconnects += record_int(run.record, "eventsub_database_busy_disconnects");
    busy_skipped += record_int(run.record, "database_busy_skipped_samples");
    if (const auto error = text_of(run.record.value("error", json())); error && !error->empty()) {
      add_unique(errors, *error);
    }
    if (run.stop_reason && !run.stop_reason->empty()) add_unique(stop_reasons, *run.stop_reason);
    // Runs closed with reconnects by older builds are marked unconnected; a welcome
    // in their telemetry still shows that EventSub was observed.
    const auto telemetry = run.record.find("eventsub_telemetry");
    eventsub_observed = eventsub_observed || run.eventsub_connected ||
                        (telemetry != run.record.end() && telemetry->is_object() &&
                         record_int(*telemetry, "welcome_count") > 0);
    const auto start = time_of(run.started_at);
    const auto end = time_of(run.ended_at);
    if (start && end) closed.push_back({*start, *end});
  }
  json capture_gap = nullptr;
  if (closed.size() >= 2) {
    std::stable_sort(closed.begin(), closed.end(), [](const Span& a, const Span& b) {
      return store::epoch_micros(a.start) < store::epoch_micros(b.start);
    });
    double largest = 0;
    Instant furthest = closed.front().end;
    for (std::size_t i = 1; i < closed.size(); ++i) {
      largest = std::max(largest, seconds(furthest, closed[i].start));
      if (seconds(furthest, closed[i].end) > 0) furthest = closed[i].end;
    }
    capture_gap = std::max(0.0, largest);
  }
  const bool has_captures = !captures.empty();
  const json viewer_gap = samples.unreadable == 0 && samples.max_gap ? json(*samples.max_gap) : json();

  // Coverage values of the session.
  const std::optional<std::string> viewer_status = text_of(session["viewer_coverage_status"]);
  const std::optional<std::string> chat_status = text_of(session["chat_coverage_status"]);
  const std::optional<std::string> first15_status = text_of(session["first_15min_coverage_status"]);
  const bool viewer_complete = complete_coverage(viewer_status);
  const bool chat_complete = complete_coverage(chat_status);

  // Context change.
  std::set<std::string> segment_titles, segment_categories;
  for (const auto& segment : segments) {
    segment_titles.insert(segment["title"].get<std::string>());
    segment_categories.insert(segment["category"].get<std::string>());
  }
  const std::optional<std::string> latest_title = text_of(session["latest_title"]);
  const std::optional<std::string> latest_category = text_of(session["latest_category"]);
  const bool title_changed =
      store::stream_context_value_changed(text_of(session["title"]), latest_title) || segment_titles.size() > 1;
  const bool category_changed =
      store::stream_context_value_changed(text_of(session["category"]), latest_category) ||
      segment_categories.size() > 1;

  Reasons reasons;
  // 1-2
  if (title_changed || category_changed) reasons.code("stream_context_changed_after_opening");
  const std::optional<std::string> category = text_of(session["category"]);
  if (!category || category->empty()) reasons.miss("category");
  // 3
  if (!viewer_complete) {
    auto viewer_reason = [&]() -> std::optional<std::string> {
      if (samples.first && session_start && seconds(*session_start, *samples.first) > kBoundaryToleranceSeconds) {
        return "live_monitor_started_late";
      }
      if (samples.unreadable > 0) return "viewer_sample_timestamp_invalid";
      if (viewer_gap.is_number() && allowed_gap && viewer_gap.get<double>() > *allowed_gap) {
        return "viewer_sampling_gap";
      }
      return std::nullopt;
    };
    if (live && has_captures) {
      reasons.wait("viewer_metrics");
      if (const auto reason = viewer_reason()) reasons.code(*reason);
    } else {
      reasons.miss("viewer_metrics");
    }
    if (!has_captures) {
      if (overlap_runs > 0) {
        reasons.code("live_monitor_stream_not_detected");
      } else if (session_start && runtime.first_observed && seconds(*runtime.first_observed, *session_start) >= 0) {
        reasons.code("app_not_running_during_stream");
      } else {
        reasons.code("live_monitor_not_observed");
      }
    } else if (!live) {
      reasons.code(viewer_reason().value_or("viewer_coverage_incomplete"));
    }
  }
  // 4
  if (!chat_complete) {
    if (live && eventsub_observed) {
      reasons.wait("chat_metrics");
      if (transient > 0) reasons.code("eventsub_reconnected");
    } else {
      reasons.miss("chat_metrics");
    }
    if (!has_captures || !eventsub_observed) {
      reasons.code("eventsub_not_observed");
    } else if (!live && transient > 0) {
      reasons.code("eventsub_reconnected");
    } else if (!live) {
      reasons.code("eventsub_continuity_unverified");
    }
  }
  // 5
  if (first15_status.value_or("") != "full") {
    const bool window_open = !session_start || seconds(*session_start, now) < 15 * 60;
    if (live && window_open) {
      reasons.wait("first_15min_chat");
    } else {
      reasons.miss("first_15min_chat");
      const std::optional<double> observed = number_of(session["observed_first_15min_chat_count"]);
      reasons.code(observed && *observed > 0 ? "first_15min_continuity_unverified" : "first_15min_not_observed");
    }
  }
  // 6
  if (follower_status != "full") {
    if (live && start_count) {
      follower_status = "pending";
      reasons.wait("follower_delta");
    } else {
      reasons.miss("follower_delta");
      if (follower_delta.is_null()) {
        reasons.code("follower_boundary_missing");
      } else {
        if (timing_unknown) {
          reasons.code("follower_boundary_timing_unverified");
        } else if (start_late) {
          reasons.code("follower_boundary_started_late");
        }
        if (end_late) reasons.code("follower_boundary_ended_late");
      }
    }
  }
  // 7
  bool clip_step_ok = false;
  for (const auto& run : runs) {
    if (!phase_in(run, true) || !run.details.is_object()) continue;
    const json& steps = run.details.value("steps", json());
    if (steps.is_object() && steps.contains("clips") && steps["clips"].is_object() &&
        steps["clips"].value("status", json()) == json("ok")) {
      clip_step_ok = true;
    }
  }
  const bool clips_observed = clip_count > 0 || clip_step_ok;
  if (!clips_observed) {
    if (live) {
      reasons.wait("clips");
    } else {
      reasons.miss("clips");
    }
  }
  // 8
  if (engagement_rows == 0) {
    if (live) {
      reasons.wait("notification_engagement");
    } else {
      reasons.miss("notification_engagement");
      reasons.code(notification_rows > 0 ? "notification_engagement_unavailable"
                                         : "creator_dashboard_notification_import_required");
    }
  }
  // 9
  if (accepted_count > 0 && outcome_count == 0) {
    if (live) {
      reasons.wait("experiment_outcome");
    } else {
      reasons.miss("experiment_outcome");
      reasons.code("accepted_experiment_outcome_missing");
    }
  }
  // 10
  if (end_unreadable) {
    reasons.code("stream_end_timestamp_invalid");
  } else if (end_future) {
    reasons.code("stream_end_in_future");
  } else if (live) {
    reasons.code("stream_in_progress");
  } else if (end_unconfirmed) {
    reasons.code("stream_end_unconfirmed");
  } else if (!end_run) {
    reasons.code("post_stream_collection_not_observed");
  } else if (end_run->status == "pending") {
    reasons.code("archive_processing_pending");
  } else if (end_run->status == "partial") {
    reasons.code("post_stream_collection_partial");
  }
  // 11-12
  if (!errors.empty()) reasons.code("live_capture_error");
  if (busy_retries > 0) reasons.code("database_contention_recovered");
  const bool busy_error = std::any_of(errors.begin(), errors.end(), [](const json& e) { return busy_text(e); });
  if (busy_disconnects > 0 || busy_skipped > 0 || busy_error) reasons.code("database_contention_interrupted_capture");

  // Status.
  std::string status;
  const bool complete = confirmed_end && viewer_complete && chat_complete && first15_status.value_or("") == "full" &&
                        follower_status == "full" && end_run && end_run->status == "ok";
  const std::string viewer_value = viewer_status.value_or("");
  const std::string chat_value = chat_status.value_or("");
  const bool measured = viewer_value == "full" || viewer_value == "partial" || viewer_value == "summary" ||
                        chat_value == "full" || chat_value == "partial" || chat_value == "summary" ||
                        chat_value == "observed_only" || start_run || end_run;
  if (end_unreadable || end_future) {
    status = "invalid_timing";
  } else if (live) {
    status = "live";
  } else if (end_unconfirmed) {
    status = "end_unconfirmed";
  } else if (complete) {
    status = "complete";
  } else if (measured) {
    status = "partial";
  } else {
    status = "metadata_only";
  }

  auto coverage = [](const std::optional<std::string>& value) {
    return value && !value->empty() ? json(*value) : json("missing");
  };
  const bool viewer_known = !session["avg_viewers"].is_null() || !session["peak_viewers"].is_null();
  const bool chat_known = !session["chat_count"].is_null() || !session["unique_chatters"].is_null();
  auto run_summary = [](const CollectionRun* run, const char* fallback) {
    if (!run) return json{{"id", nullptr}, {"status", fallback}, {"ended_at", nullptr}};
    return json{{"id", run->id},
                {"status", run->status},
                {"ended_at", run->ended_at ? json(*run->ended_at) : json()}};
  };
  std::string notification_status = "missing_dashboard_import";
  if (engagement_rows > 0) {
    notification_status = "observed";
  } else if (live) {
    notification_status = "pending";
  } else if (notification_rows > 0) {
    notification_status = "metrics_unavailable";
  }
  std::string outcome_status = "not_applicable";
  if (outcome_count > 0) {
    outcome_status = "observed";
  } else if (live && accepted_count > 0) {
    outcome_status = "pending";
  } else if (accepted_count > 0) {
    outcome_status = "missing";
  }

  return {
      {"stream_id", stream_id},
      {"title", session["title"].to_json()},
      {"category", session["category"].to_json()},
      {"latest_title", session["latest_title"].to_json()},
      {"latest_category", session["latest_category"].to_json()},
      {"context_segments", segments},
      {"context_changed", title_changed || category_changed},
      {"title_changed_after_opening", title_changed},
      {"category_changed_after_opening", category_changed},
      {"started_at", session["started_at"].to_json()},
      {"ended_at", session["ended_at"].to_json()},
      {"duration_seconds", session["duration_seconds"].to_json()},
      {"status", status},
      {"viewer",
       {{"status", coverage(viewer_status)},
        {"avg", number_json(viewer_known ? session["avg_viewers"] : session["sampled_viewer_mean"])},
        {"peak", number_json(viewer_known ? session["peak_viewers"] : session["sampled_peak_viewers"])}}},
      {"chat",
       {{"status", coverage(chat_status)},
        {"count", number_json(chat_known ? session["chat_count"] : session["observed_chat_count"])},
        {"unique", number_json(chat_known ? session["unique_chatters"] : session["observed_unique_chatters"])}}},
      {"first_15min",
       {{"status", coverage(first15_status)},
        {"count", number_json(session["first_15min_chat_count"])},
        {"unique", number_json(session["first_15min_unique_chatters"])},
        {"observed_count", number_json(session["observed_first_15min_chat_count"])},
        {"observed_unique", number_json(session["observed_first_15min_unique_chatters"])}}},
      {"collection_start", run_summary(start_run, "not_observed")},
      {"collection_end", run_summary(end_run, live ? "pending" : "not_observed")},
      {"follower_start", start_checkpoint.record},
      {"follower_end", end_checkpoint.record},
      {"follower_delta", follower_delta},
      {"follower_delta_status", follower_status},
      {"app_runtime",
       {{"history_available", runtime.history_available},
        {"first_observed_at", runtime.first_observed ? json(store::utc_iso(*runtime.first_observed)) : json()},
        {"observed_during_stream", overlap_runs > 0},
        {"overlap_runs", overlap_runs}}},
      {"vod",
       {{"observed", vod_count > 0},
        {"count", vod_count > 0 ? json(vod_count) : json()},
        {"status", vod_count > 0 ? "observed" : (live ? "pending" : "not_observed")}}},
      {"clips",
       {{"observed", clips_observed},
        {"count", clips_observed ? json(clip_count) : json()},
        {"status", clips_observed ? "observed" : (live ? "pending" : "not_observed")}}},
      {"notification",
       {{"status", notification_status},
        {"count", engagement_rows > 0 ? json(engagement_rows) : json()},
        {"stored_rows", notification_rows}}},
      {"outcome", {{"status", outcome_status}, {"count", outcome_count}}},
      {"missing_fields", reasons.missing},
      {"pending_fields", reasons.pending},
      {"reason_codes", reasons.codes},
      {"capture_diagnostics",
       {{"runs", static_cast<std::int64_t>(captures.size())},
        {"viewer_sample_count", samples.readable},
        {"invalid_viewer_timestamp_count", samples.unreadable},
        {"viewer_coverage_ratio", number_json(session["viewer_coverage_ratio"])},
        {"viewer_max_gap_seconds", viewer_gap},
        {"capture_max_gap_seconds", capture_gap},
        {"expected_interval_seconds", interval ? whole_or_real(*interval) : json()},
        {"allowed_gap_seconds", allowed_gap ? json(*allowed_gap) : json()},
        {"transient_reconnects", transient},
        {"subscription_auth_retries", auth_retries},
        {"database_busy_retries", busy_retries},
        {"database_busy_disconnects", busy_disconnects},
        {"database_busy_skipped_samples", busy_skipped},
        {"stop_reasons", stop_reasons},
        {"errors", errors}}},
  };
}

}  // namespace

json stream_collection_coverage(store::Db& db, std::int64_t limit, bool sync) {
  if (sync) store::sync_stream_sessions(db);
  const Instant now = store::now_utc();
  const std::vector<store::Row> sessions = db.query(
      "SELECT ss.*, s.title AS latest_title, s.category AS latest_category FROM stream_sessions ss "
      "CROSS JOIN streams s ON s.id = ss.stream_id WHERE s.platform = 'twitch' "
      "ORDER BY ss.started_at DESC, ss.rowid DESC LIMIT ?",
      {std::max<std::int64_t>(1, limit)});
  json out = json::array();
  if (sessions.empty()) return out;

  std::vector<std::string> ids;
  for (const auto& session : sessions) ids.push_back(session["stream_id"].as_text());
  const std::vector<std::string> live = strategy::verified_current_stream_ids(db, now);
  const std::set<std::string> live_ids(live.begin(), live.end());
  // Runs can only overlap a listed session if they end after the earliest start.
  std::optional<Instant> earliest_start;
  for (const auto& session : sessions) {
    const std::optional<Instant> start = time_of(text_of(session["started_at"]));
    if (start && (!earliest_start || seconds(*start, *earliest_start) > 0)) earliest_start = start;
  }
  const AppRuntime runtime = app_runtime(db, earliest_start);
  const json clips = strategy::stream_clip_metric_summaries(db, ids);
  for (const auto& session : sessions) out.push_back(build_record(db, session, now, live_ids, runtime, clips));
  return out;
}

}  // namespace corvane::live
