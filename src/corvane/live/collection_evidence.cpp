#include "corvane/live/collection_evidence.h"

#include <algorithm>

#include "corvane/live/capture_lease.h"
#include "corvane/store/json.h"
#include "corvane/store/schema.h"
#include "corvane/store/schema_names.h"
#include "corvane/store/sessions.h"
#include "corvane/store/stored_time_sql.h"
#include "corvane/store/values.h"

namespace corvane::live::coverage_detail {

// ---- evidence of one stream --------------------------------------------------------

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

namespace {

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

}  // namespace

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

// ---- the app's runtime ----------------------------------------------------------------

namespace {

// The Julian day of an instant, as SQLite's julianday() gives it.
double julian_day(const Instant& t) { return static_cast<double>(t.micros) / 86400e6 + 2440587.5; }

// SQLite's reading of a time and ours may differ by rounding; a day of slack
// keeps every run they might disagree on among those read.
constexpr double kSlackDays = 1;

struct RunTimes {
  std::optional<Instant> start;
  Instant end;
};

std::optional<RunTimes> run_times(const store::Row& row) {
  const std::optional<Instant> start = time_of(text_of(row["started_at"]));
  if (!start) return std::nullopt;
  std::optional<Instant> end = time_of(text_of(row["ended_at"]));
  if (!end) end = time_of(text_of(row["heartbeat_at"]));
  return RunTimes{start, end.value_or(*start)};
}

}  // namespace

// Reads only the runs that can matter, through two indexes of Julian days: for
// the earliest start, the runs whose start SQLite cannot read and those within
// two days of the least start it reads; for the overlaps, the runs whose latest
// time lies no earlier than a day before `from` (a run with a time SQLite cannot
// read sorts last there, so it is always read). A store without the indexes, or
// an earliest start the first window does not settle, reads every run.
AppRuntime app_runtime(store::Db& db, const std::optional<Instant>& from) {
  AppRuntime out;
  out.history_available = db.query_value("SELECT EXISTS (SELECT 1 FROM live_capture_runs)").as_int() != 0;
  if (!out.history_available) return out;
  const auto earlier = [&out](const RunTimes& times) {
    if (!out.first_observed || seconds(*times.start, *out.first_observed) > 0) out.first_observed = times.start;
  };
  if (!store::schema_object_exists(db, store::IDX_LIVE_CAPTURE_RUNS_START_JD) ||
      !store::schema_object_exists(db, store::IDX_LIVE_CAPTURE_RUNS_LATEST_JD)) {
    for (const store::Row& row : db.query("SELECT started_at, ended_at, heartbeat_at FROM live_capture_runs")) {
      if (const auto times = run_times(row)) {
        out.spans.push_back({*times->start, times->end});
        earlier(*times);
      }
    }
    return out;
  }
  const std::string start_day = store::stored_julianday_sql("started_at");
  const store::Value least = db.query_value("SELECT MIN(" + start_day + ") FROM live_capture_runs");
  for (const store::Row& row : db.query("SELECT started_at, ended_at, heartbeat_at FROM live_capture_runs WHERE " +
                                        start_day + " IS NULL")) {
    if (const auto times = run_times(row)) earlier(*times);
  }
  if (!least.is_null()) {
    const double window_end = least.as_double() + 2 * kSlackDays;
    std::optional<Instant> first_read;
    for (const store::Row& row :
         db.query("SELECT started_at, ended_at, heartbeat_at FROM live_capture_runs WHERE " + start_day + " <= ?1",
                  {window_end})) {
      if (const auto times = run_times(row)) {
        if (!first_read || seconds(*times->start, *first_read) > 0) first_read = times->start;
      }
    }
    if (!first_read || julian_day(*first_read) + kSlackDays > window_end) {
      first_read.reset();
      for (const store::Row& row : db.query("SELECT started_at, ended_at, heartbeat_at FROM live_capture_runs")) {
        if (const auto times = run_times(row)) {
          if (!first_read || seconds(*times->start, *first_read) > 0) first_read = times->start;
        }
      }
    }
    if (first_read) earlier(RunTimes{first_read, *first_read});
  }
  if (!from) return out;
  for (const store::Row& row : db.query(std::string("SELECT started_at, ended_at, heartbeat_at FROM live_capture_runs"
                                                    " WHERE ") +
                                            store::LIVE_CAPTURE_RUN_LATEST_DAY_SQL + " >= ?1",
                                        {julian_day(*from) - kSlackDays})) {
    if (const auto times = run_times(row)) out.spans.push_back({*times->start, times->end});
  }
  return out;
}

}  // namespace corvane::live::coverage_detail
