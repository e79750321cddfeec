#include "corvane/live/collection_coverage.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "corvane/live/capture_lease.h"
#include "corvane/platform/unicode.h"
#include "corvane/store/json.h"
#include "corvane/store/sessions.h"
#include "corvane/store/timeutil.h"
#include "corvane/store/values.h"
#include "corvane/strategy/baselines.h"
#include "corvane/strategy/experiments.h"

namespace corvane::live {
namespace {

using nlohmann::json;
using store::Instant;

constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr double kBoundaryToleranceSeconds = 300;

std::optional<std::string> text_of(const store::Value& value) {
  if (value.is_text()) return value.as_text();
  return std::nullopt;
}
std::optional<std::string> text_of(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  return std::nullopt;
}
std::optional<Instant> time_of(const std::optional<std::string>& text) { return store::parse_datetime(text); }

double seconds(const Instant& from, const Instant& to) { return store::seconds_between(from, to); }

// A number column read as a real; nothing for null or text.
std::optional<double> number_of(const store::Value& value) {
  if (value.is_integer() || value.is_real()) return value.as_double();
  return std::nullopt;
}

json number_json(const store::Value& value) {
  if (value.is_integer() || value.is_real()) return value.to_json();
  return nullptr;
}

void add_unique(json& list, const std::string& item) {
  for (const auto& existing : list) {
    if (existing == item) return;
  }
  list.push_back(item);
}

std::string field_text(const json& record, const char* key) {
  if (!record.is_object()) return "";
  const auto found = record.find(key);
  if (found == record.end()) return "";
  if (found->is_string()) return std::string(platform::strip(platform::collapse_whitespace(found->get<std::string>())));
  if (found->is_number()) return found->dump();
  return "";
}

json whole_or_real(double value) {
  if (std::floor(value) == value && std::fabs(value) < 9e15) return static_cast<std::int64_t>(value);
  return value;
}

// ---- evidence of one stream --------------------------------------------------------

struct CollectionRun {
  std::string id;
  std::string phase;
  std::string status;
  std::optional<std::string> started_at;
  std::optional<std::string> ended_at;
  json details;
};

struct CaptureRun {
  std::optional<std::string> started_at;
  std::optional<std::string> ended_at;
  std::optional<std::string> heartbeat_at;
  bool eventsub_connected = false;
  std::optional<std::string> stop_reason;
  json record;
};

struct Span {
  Instant start;
  Instant end;
};

std::vector<CollectionRun> collection_runs(store::Db& db, const std::string& stream_id) {
  std::vector<CollectionRun> out;
  for (const store::Row& row :
       db.query("SELECT id, phase, status, started_at, ended_at, details_json FROM stream_collection_runs "
                "WHERE stream_id = ? AND status <> 'invalidated_live_resume' "
                "ORDER BY (status = 'ok') DESC, started_at DESC, rowid DESC",
                {stream_id})) {
    out.push_back({row["id"].as_text(), text_of(row["phase"]).value_or(""), text_of(row["status"]).value_or(""),
                   text_of(row["started_at"]), text_of(row["ended_at"]),
                   store::json_loads(text_of(row["details_json"]), nullptr)});
  }
  return out;
}

std::vector<CaptureRun> capture_runs(store::Db& db, const std::string& stream_id) {
  std::vector<CaptureRun> out;
  for (const store::Row& row :
       db.query("SELECT started_at, ended_at, heartbeat_at, eventsub_connected, stop_reason, raw_json "
                "FROM live_capture_runs WHERE stream_id = ? ORDER BY started_at, rowid",
                {stream_id})) {
    const std::optional<double> connected = number_of(row["eventsub_connected"]);
    json record = store::json_loads(text_of(row["raw_json"]), json::object());
    if (!record.is_object()) record = json::object();
    out.push_back({text_of(row["started_at"]), text_of(row["ended_at"]), text_of(row["heartbeat_at"]),
                   connected && *connected != 0, text_of(row["stop_reason"]), std::move(record)});
  }
  return out;
}

// The smallest positive sample interval of the stream's capture records.
std::optional<double> expected_interval(const std::vector<CaptureRun>& runs) {
  std::optional<double> smallest;
  for (const CaptureRun& run : runs) {
    const auto found = run.record.find("sample_seconds");
    if (found == run.record.end() || !found->is_number() || found->is_boolean()) continue;
    const double value = found->get<double>();
    if (std::isfinite(value) && value > 0 && (!smallest || value < *smallest)) smallest = value;
  }
  return smallest;
}

struct ViewerSamples {
  std::int64_t readable = 0;
  std::int64_t unreadable = 0;
  std::optional<double> max_gap;
  std::optional<Instant> first;
};

ViewerSamples viewer_samples(store::Db& db, const std::string& stream_id) {
  ViewerSamples out;
  std::optional<Instant> previous;
  bool previous_readable = false;
  bool any = false;
  for (const store::Row& row : db.query(
           "SELECT captured_at FROM stream_metrics WHERE stream_id = ? AND source_name = ? AND viewer_count IS NOT NULL "
           "ORDER BY captured_at, rowid",
           {stream_id, LIVE_MONITOR_SOURCE})) {
    const std::optional<Instant> at = time_of(text_of(row["captured_at"]));
    if (at) {
      ++out.readable;
      if (!out.first || seconds(*at, *out.first) > 0) out.first = at;
    } else {
      ++out.unreadable;
    }
    if (any && previous_readable && at) {
      const double gap = std::max(0.0, seconds(*previous, *at));
      if (!out.max_gap || gap > *out.max_gap) out.max_gap = gap;
    }
    any = true;
    previous = at;
    previous_readable = at.has_value();
  }
  if (out.max_gap) out.max_gap = store::round_to(*out.max_gap, 3);
  return out;
}

// ---- context segments ---------------------------------------------------------------

struct Segment {
  std::string title, category, category_id;
  std::string first_observed_at, last_observed_at;
  Instant last{};
  std::int64_t samples = 0, viewer_samples = 0;
  double viewer_sum = 0;
  std::optional<double> peak;
  json gap_before = nullptr;

  json to_json() const {
    return {{"title", title},
            {"category", category},
            {"category_id", category_id.empty() ? json() : json(category_id)},
            {"first_observed_at", first_observed_at},
            {"last_observed_at", last_observed_at},
            {"sample_count", samples},
            {"viewer_sample_count", viewer_samples},
            {"sampled_viewer_mean",
             viewer_samples > 0 ? json(store::round_to(viewer_sum / static_cast<double>(viewer_samples), 2)) : json()},
            {"sampled_peak_viewers", peak ? whole_or_real(*peak) : json()},
            {"observation_gap_before_seconds", gap_before},
            {"source_name", LIVE_MONITOR_SOURCE}};
  }
};

json context_segments(store::Db& db, const std::string& stream_id, double gap_limit) {
  struct Sample {
    std::string id;
    std::optional<std::string> captured_text;
    std::optional<Instant> at;
    std::optional<double> viewers;
    json record;
  };
  std::vector<Sample> samples;
  for (const store::Row& row : db.query(
           "SELECT id, captured_at, viewer_count, raw_json FROM stream_metrics WHERE stream_id = ? AND source_name = ?",
           {stream_id, LIVE_MONITOR_SOURCE})) {
    Sample sample{row["id"].as_text(), text_of(row["captured_at"]), std::nullopt, number_of(row["viewer_count"]),
                  store::json_loads(text_of(row["raw_json"]), nullptr)};
    sample.at = time_of(sample.captured_text);
    samples.push_back(std::move(sample));
  }
  std::stable_sort(samples.begin(), samples.end(), [](const Sample& a, const Sample& b) {
    if (a.at.has_value() != b.at.has_value()) return a.at.has_value();
    if (a.at && b.at && store::epoch_micros(*a.at) != store::epoch_micros(*b.at)) {
      return store::epoch_micros(*a.at) < store::epoch_micros(*b.at);
    }
    const std::string at_a = a.captured_text.value_or(""), at_b = b.captured_text.value_or("");
    if (at_a != at_b) return at_a < at_b;
    return a.id < b.id;
  });

  json out = json::array();
  Segment current;
  bool open = false;
  auto flush = [&] {
    if (open) out.push_back(current.to_json());
    open = false;
  };
  for (const Sample& sample : samples) {
    const std::string title = field_text(sample.record, "title");
    const std::string category = field_text(sample.record, "game_name");
    if (!sample.at || !sample.record.is_object() || title.empty() || category.empty()) {
      flush();
      continue;
    }
    const std::string category_id = field_text(sample.record, "game_id");
    const double gap = open ? seconds(current.last, *sample.at) : 0.0;
    const bool continues = open && gap <= gap_limit && current.title == title && current.category == category &&
                           (current.category_id == category_id || current.category_id.empty() ||
                            category_id.empty());
    if (continues) {
      if (current.category_id.empty()) current.category_id = category_id;
    } else {
      const json gap_before = open && gap > gap_limit ? json(store::round_to(gap, 3)) : json();
      flush();
      current = Segment{};
      current.title = title;
      current.category = category;
      current.category_id = category_id;
      current.first_observed_at = sample.captured_text.value_or("");
      current.gap_before = gap_before;
      open = true;
    }
    ++current.samples;
    current.last_observed_at = sample.captured_text.value_or("");
    current.last = *sample.at;
    if (sample.viewers && std::isfinite(*sample.viewers) && *sample.viewers >= 0) {
      ++current.viewer_samples;
      current.viewer_sum += *sample.viewers;
      if (!current.peak || *sample.viewers > *current.peak) current.peak = sample.viewers;
    }
  }
  flush();
  return out;
}

// ---- selections ---------------------------------------------------------------------

bool phase_in(const CollectionRun& run, bool end_runs) {
  return end_runs ? (run.phase == "end" || run.phase == "retry") : run.phase == "start";
}

const CollectionRun* select_run(const std::vector<CollectionRun>& runs, bool end_runs,
                                const std::optional<Instant>& boundary) {
  std::vector<const CollectionRun*> candidates;
  for (const auto& run : runs) {
    if (phase_in(run, end_runs)) candidates.push_back(&run);
  }
  if (candidates.empty()) return nullptr;
  if (std::any_of(candidates.begin(), candidates.end(), [](const CollectionRun* r) { return r->status == "ok"; })) {
    std::erase_if(candidates, [](const CollectionRun* r) { return r->status != "ok"; });
  }
  const CollectionRun* best = candidates.front();
  if (!boundary) return best;
  double best_distance = kInfinity;
  for (const CollectionRun* run : candidates) {
    const std::optional<Instant> start = time_of(run->started_at);
    const double distance = start ? std::fabs(seconds(*boundary, *start)) : kInfinity;
    if (distance < best_distance) {
      best_distance = distance;
      best = run;
    }
  }
  return best;
}

struct Checkpoint {
  json record = nullptr;
  std::optional<Instant> boundary;
};

Checkpoint select_checkpoint(const std::vector<CollectionRun>& runs, bool end_runs,
                             const std::optional<Instant>& boundary) {
  Checkpoint best;
  double best_distance = kInfinity;
  bool found = false;
  for (const auto& run : runs) {
    if (!phase_in(run, end_runs) || !run.details.is_object()) continue;
    const auto checkpoint = run.details.find("follower_checkpoint");
    if (checkpoint == run.details.end() || !checkpoint->is_object()) continue;
    std::optional<Instant> at = time_of(text_of(checkpoint->value("captured_at", json())));
    if (!at) at = time_of(run.started_at);
    const double distance = at && boundary ? std::fabs(seconds(*boundary, *at)) : kInfinity;
    if (!found || distance < best_distance) {
      found = true;
      best_distance = distance;
      best = {*checkpoint, at};
    }
  }
  return best;
}

// The end checkpoint: that of the latest end-side run whose followers step succeeded,
// whatever the run's status (the strategy's follower change reads the same one).
Checkpoint latest_end_checkpoint(const std::vector<CollectionRun>& runs) {
  Checkpoint best;
  std::optional<Instant> best_start;
  bool found = false;
  for (const auto& run : runs) {
    if (!phase_in(run, true) || !run.details.is_object()) continue;
    // A checkpoint is only saved by a followers step that succeeded.
    const json& followers = store::json_member(store::json_member(run.details, "steps"), "followers");
    if (followers.is_object() && followers.value("status", json()) != json("ok")) continue;
    const auto checkpoint = run.details.find("follower_checkpoint");
    if (checkpoint == run.details.end() || !checkpoint->is_object()) continue;
    const std::optional<Instant> started = time_of(run.started_at);
    if (found && (!started || (best_start && seconds(*best_start, *started) <= 0))) continue;
    found = true;
    best_start = started;
    std::optional<Instant> at = time_of(text_of(checkpoint->value("captured_at", json())));
    if (!at) at = started;
    best = {*checkpoint, at};
  }
  return best;
}

std::optional<std::int64_t> checkpoint_count(const Checkpoint& checkpoint) {
  if (!checkpoint.record.is_object()) return std::nullopt;
  const json& count = checkpoint.record.value("count", json());
  if (!count.is_number() || count.is_boolean()) return std::nullopt;
  return store::safe_int(count);
}

// ---- one record ------------------------------------------------------------------------

struct AppRuntime {
  bool history_available = false;
  std::optional<Instant> first_observed;
  std::vector<Span> spans;
};

AppRuntime app_runtime(store::Db& db) {
  AppRuntime out;
  for (const store::Row& row : db.query("SELECT started_at, ended_at, heartbeat_at FROM live_capture_runs")) {
    out.history_available = true;
    const std::optional<Instant> start = time_of(text_of(row["started_at"]));
    if (!start) continue;
    std::optional<Instant> end = time_of(text_of(row["ended_at"]));
    if (!end) end = time_of(text_of(row["heartbeat_at"]));
    if (!end) end = start;
    out.spans.push_back({*start, *end});
    if (!out.first_observed || seconds(*start, *out.first_observed) > 0) out.first_observed = start;
  }
  return out;
}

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
    eventsub_observed = eventsub_observed || run.eventsub_connected;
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
  const AppRuntime runtime = app_runtime(db);
  const json clips = strategy::stream_clip_metric_summaries(db, ids);
  for (const auto& session : sessions) out.push_back(build_record(db, session, now, live_ids, runtime, clips));
  return out;
}

}  // namespace corvane::live
