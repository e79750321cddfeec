// What one stream's rows say beyond its session: follower change, clips, the go-live
// notification, the categories it was observed in, and its session figures checked
// against their coverage.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <stdexcept>
#include <unordered_set>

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

// Booleans and numeric text give nothing here, so a figure stored as "12" is not counted.
// count_value is the looser reader, used for follower checkpoints.
std::optional<double> number(const json& value) {
  if (value.is_number()) return value.get<double>();
  return std::nullopt;
}

std::optional<std::string> text_of(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  return std::nullopt;
}

// A missing or unreadable end gives no time and therefore false, so such a session is treated as
// still running. An end equal to now counts as ended.
bool ended_by_now(const std::optional<std::string>& ended_at, std::int64_t now_micros) {
  const auto end = store::utc_datetime(ended_at);
  return end && store::epoch_micros(*end) <= now_micros;
}

std::int64_t now_micros() { return store::epoch_micros(store::now_utc()); }

}  // namespace detail

using detail::json_member;
using detail::number;

namespace {

// Bound as ?2 in both follower run queries. The clip run condition does not filter on the source.
constexpr std::string_view kCollectionSource = "auto_stream_reconciliation";

bool is_ok_status(const json& record) {
  const json& status = json_member(record, "status");
  return status.is_string() && status.get<std::string>() == "ok";
}

// A count given as a number or as numeric text.
std::optional<json> count_value(const json& value) {
  // Integers are handed on unchanged, not turned into doubles, so that subtract can give a
  // whole-number difference.
  if (value.is_number_integer() || value.is_number_unsigned()) return value;
  if (value.is_number_float()) {
    if (!std::isfinite(value.get<double>())) return std::nullopt;
    return value;
  }
  if (!value.is_string()) return std::nullopt;
  const std::string text(platform::strip(value.get<std::string>()));
  if (text.empty()) return std::nullopt;
  // Whole-number text is tried before strtod so that "120" stays an integer and the follower
  // change is not turned into a fraction type.
  if (auto whole = store::safe_int(value)) return json(*whole);
  char* end = nullptr;
  const double parsed = std::strtod(text.c_str(), &end);
  // strtod stops at the first character it cannot use, so its end pointer must reach the end of
  // the text: at this point "12.5k" is refused, not read as 12.5. The finite test is needed
  // because strtod also accepts "inf" and "nan".
  if (end != text.c_str() + text.size() || !std::isfinite(parsed)) return std::nullopt;
  return json(parsed);
}

// A follower count and how many seconds its capture lies from the stream boundary it stands for,
// before or after.
struct Checkpoint {
  json count;
  double distance = 0;
};

// Both arguments must be numbers, which count_value ensures. Two integers give an integer, 1250 -
// 1200 = 50; if either is a float the result is a float. A loss of followers gives a negative
// value.
json subtract(const json& end, const json& start) {
  if (end.is_number_integer() && start.is_number_integer()) return end.get<long long>() - start.get<long long>();
  return end.get<double>() - start.get<double>();
}

}  // namespace

namespace {

// The follower change from one stream's reconciliation runs (phase, details_json),
// given oldest first; `started_at` and `ended_at` are the stream's.
json follower_delta_from_runs(const std::optional<std::string>& started_at, const std::optional<std::string>& ended_at,
                              const std::vector<store::Row>& runs, double tolerance_seconds) {
  // Both boundaries are needed, since the distance of a checkpoint is measured from one or the
  // other; without them no checkpoint can be judged.
  const auto start = store::utc_datetime(started_at);
  const auto end = store::utc_datetime(ended_at);
  if (!start || !end) return nullptr;
  // A negative tolerance is treated as zero, which still admits a checkpoint captured exactly at
  // the boundary.
  const double tolerance = std::max(0.0, tolerance_seconds);

  std::optional<Checkpoint> at_start, at_end;
  for (const store::Row& run : runs) {
    const json details = store::json_loads(run["details_json"].text_or_null(), nullptr);
    if (!details.is_object()) continue;
    const json& followers = json_member(json_member(details, "steps"), "followers");
    // The run's followers step must itself have succeeded. A count left in the details of a run
    // whose step failed is passed over.
    if (!followers.is_object() || !is_ok_status(followers)) continue;
    const json& checkpoint = json_member(details, "follower_checkpoint");
    if (!checkpoint.is_object()) continue;
    const auto count = count_value(json_member(checkpoint, "count"));
    if (!count) continue;
    const auto captured = store::utc_datetime(detail::text_of(json_member(checkpoint, "captured_at")));
    if (!captured) continue;
    // Both "end" and "retry" runs are measured from the stream's end; "start" is the one phase
    // measured from its beginning.
    const bool start_phase = run["phase"].as_text() == "start";
    const double distance = std::abs(store::seconds_between(start_phase ? *start : *end, *captured));
    if (!start_phase) {
      // The distance is not tested here, so a later checkpoint replaces an earlier one even when
      // it lies farther off. With a tolerance of 300, an end run at 60 s followed by a retry at
      // 900 s leaves 900, and the result is null.
      at_end = Checkpoint{*count, distance};  // rows come oldest first: the last is the latest
      continue;
    }
    // A start checkpoint outside the tolerance is dropped at once, so it cannot displace a nearer
    // one. The end side is tested after the loop, because there the latest run decides.
    if (distance > tolerance) continue;
    // The first of equally near checkpoints stays.
    if (!at_start || distance < at_start->distance) at_start = Checkpoint{*count, distance};
  }
  if (!at_start || !at_end || at_end->distance > tolerance) return nullptr;
  return subtract(at_end->count, at_start->count);
}

// The end checkpoint is that of the latest end-side run whose followers step
// succeeded, whatever the run's status: an archive-only retry saved later as "ok"
// has no followers step, and the end run before it may be "pending".
constexpr const char* kFollowerRunsCondition =
    " AND (status = 'ok' OR (phase <> 'start' AND status <> 'invalidated_live_resume'))"
    " AND source_name = ?2 AND phase IN ('start', 'end', 'retry')";
// Oldest first; among runs started together an "ok" one, then the later written,
// comes last, as the coverage record picks it.
constexpr const char* kFollowerRunsOrder = "started_at, (status = 'ok'), rowid";

// Begins with AND, so it must follow a WHERE term: the stream test for one stream, or the constant
// 1 for all of them. It needs no order, because a single run with a successful clips step is
// enough.
constexpr const char* kClipRunsCondition =
    " AND phase IN ('end', 'retry') AND ended_at IS NOT NULL AND ended_at != ''"
    " AND status != 'invalidated_live_resume'";

// Judges the clips step alone and not the run's own status. The row is read by column name, so a
// query using this must select details_json.
bool clips_step_ok(const store::Row& run) {
  const json details = store::json_loads(run["details_json"].text_or_null(), nullptr);
  return details.is_object() && is_ok_status(json_member(json_member(details, "steps"), "clips"));
}

// Holds neither WHERE nor AND; the query supplies it. A follower figure from one of these sources
// takes precedence over the difference between checkpoints.
constexpr const char* kDashboardFollowerSources =
    " source_name IN ('creator_dashboard_csv', 'creator_dashboard_text', 'manual_override')";

// Default-built JSON values are null, so the result has all five keys, each null until a figure is
// found.
json no_auxiliary_metrics() { return detail::AuxiliaryMetrics().to_json(); }

// The clip figures of a stream whose clip collection was observed.
void set_clip_metrics(json& clip_count, json& clip_views, const json& summaries, std::string_view stream_id) {
  const json& summary = json_member(summaries, stream_id);
  // Clips were looked for, so a stream without a summary had none: count and views both become 0,
  // which is different from the null of a stream where no collection was observed.
  const long long count = summary.is_object() ? summary["clip_count"].get<long long>() : 0;
  clip_count = count;
  if (count == 0) {
    clip_views = 0;
  } else if (summary["clip_view_count"].get<long long>() == count) {
    // The view total is given only when each clip has a view count. With 5 clips of which 4 have
    // one, clip_count is 5 and clip_views keeps the null it came in with, since a partial sum
    // would understate the total.
    clip_views = summary["clip_views"];
  }
}

}  // namespace

json collection_follower_delta(store::Db& db, std::string_view stream_id, double tolerance_seconds) {
  const auto stream = db.query_one("SELECT started_at, ended_at FROM streams WHERE id = ?1", {Value(stream_id)});
  if (!stream) return nullptr;
  const auto started_at = (*stream)["started_at"].text_or_null();
  const auto ended_at = (*stream)["ended_at"].text_or_null();
  // The same test is made in follower_delta_from_runs; making it here as well spares reading the
  // runs of a stream that has no usable times.
  if (!store::utc_datetime(started_at) || !store::utc_datetime(ended_at)) return nullptr;
  // The order matters: follower_delta_from_runs takes the last end-side row as the latest and
  // keeps the first of equally near start rows.
  const std::vector<store::Row> runs =
      db.query(std::string("SELECT phase, details_json FROM stream_collection_runs WHERE stream_id = ?1") +
                   kFollowerRunsCondition + " ORDER BY " + kFollowerRunsOrder,
               {Value(stream_id), Value(kCollectionSource)});
  return follower_delta_from_runs(started_at, ended_at, runs, tolerance_seconds);
}

bool stream_clip_collection_observed(store::Db& db, std::string_view stream_id) {
  bool observed = false;
  db.each(std::string("SELECT details_json FROM stream_collection_runs WHERE stream_id = ?1") + kClipRunsCondition,
          {Value(stream_id)}, [&](const store::Row& row) {
            // Once one run has qualified, the details of later rows are no longer parsed.
            if (!observed && clips_step_ok(row)) observed = true;
          });
  return observed;
}

namespace {

// A condition passing over rows whose `column` plainly lies outside the days from
// `low_day` to `high_day`: a text beginning with a date ("YYYY-MM-DD", compared as
// text) before the one or from the other cannot be read as a time within a range
// that starts three days after `low_day` and ends three days before `high_day`,
// whatever its time of day and offset. Every other text is judged by the parser.
std::string not_plainly_outside(std::string_view column, std::string_view low_day, std::string_view high_day) {
  // The column and both days are pasted into the SQL as they are, so they must be column names,
  // placeholders or quoted literals, never data. A null column makes the whole condition null, and
  // the row drops out.
  const std::string c(column);
  // With a low day of 2024-05-07, "2024-05-06T23:00:00" is dropped by the database. A text such as
  // "May 6, 2024" does not match the pattern, so it passes and is left to the time parser.
  const std::string plain = c + " GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]*'";
  return "((" + c + " >= " + std::string(low_day) + " AND " + c + " < " + std::string(high_day) + ") OR NOT " +
         plain + ")";
}

std::string day_of(std::int64_t micros) { return store::date_key(store::from_epoch_micros(micros)); }
// In microseconds, like the epoch values it is added to. The LL suffix is needed because the
// product, 259,200,000,000, does not fit in 32 bits. The margin covers the shift of day that a UTC
// offset can cause.
constexpr std::int64_t kThreeDays = 3LL * 86400 * 1000000;

// One ended session to match clips against, with its times in epoch microseconds. The broadcaster
// is absent when the stream's row is missing or names none; then only clips linked through a video
// can match.
struct ClipWindow {
  std::string stream_id;
  std::optional<std::string> broadcaster_id;
  std::int64_t start = 0, end = 0;
};

}  // namespace

// Clips reach a stream in two ways: through a stored video that names the stream, or by a creation
// time inside its session. Both fill the same map, keyed by clip id. A stream with no match gets
// no key, so callers must treat absence as "none found" and not as an error.
json stream_clip_metric_summaries(store::Db& db, const std::vector<std::string>& stream_ids) {
  // The set removes repeated ids, and blank ids are dropped because they name no stream.
  std::set<std::string> wanted;
  for (const std::string& id : stream_ids) {
    if (!platform::strip(id).empty()) wanted.insert(id);
  }
  json summaries = json::object();
  if (wanted.empty()) return summaries;
  // Read once, so that the windows and the sessions they are compared with are judged ended
  // against the same moment.
  const std::int64_t now = detail::now_micros();
  const Value ids(detail::id_array({wanted.begin(), wanted.end()}));

  std::vector<ClipWindow> selected;
  db.each(
      "SELECT ss.stream_id, ss.started_at, ss.ended_at, s.broadcaster_id FROM stream_sessions ss"
      " LEFT JOIN streams s ON s.id = ss.stream_id WHERE ss.stream_id IN (SELECT value FROM json_each(?1))",
      {ids}, [&](const store::Row& row) {
        const auto start = store::utc_datetime(row["started_at"].text_or_null());
        const auto end = store::utc_datetime(row["ended_at"].text_or_null());
        // A session that is still running or has unreadable times gives no window, and its stream
        // gets no summary even if clips are linked to its videos.
        if (!start || !end || store::epoch_micros(*end) > now) return;
        selected.push_back({row["stream_id"].as_text(), row["broadcaster_id"].text_or_null(),
                            store::epoch_micros(*start), store::epoch_micros(*end)});
      });
  if (selected.empty()) return summaries;

  // Clip id -> view count, per selected stream; a clip counts once per stream.
  std::map<std::string, std::map<std::string, std::optional<std::int64_t>>> clips;
  // This query covers the requested ids, including those without a window. What it finds for the
  // latter is not reported, because the closing loop goes over the windows.
  db.each(
      "SELECT v.local_stream_id, c.id, c.view_count FROM twitch_videos v JOIN clips c ON c.video_id = v.video_id"
      " WHERE v.local_stream_id IN (SELECT value FROM json_each(?1)) AND c.platform = 'twitch'",
      {ids}, [&](const store::Row& row) {
        // emplace keeps an existing entry, so a clip found again for the same stream does not
        // count twice.
        clips[row[0].as_text()].emplace(row[1].as_text(), row[2].int_or_null());
      });

  // Per broadcaster, once for all its windows: the ended sessions of its Twitch
  // streams (for the uniqueness test) and its clips not linked by video, both only
  // near the windows' days.
  std::map<std::string, std::vector<const ClipWindow*>> by_broadcaster;
  // The pointers refer to elements of selected, so that vector must not grow or be reordered from
  // here on.
  for (const ClipWindow& w : selected) {
    if (w.broadcaster_id) by_broadcaster[*w.broadcaster_id].push_back(&w);
  }
  for (const auto& [broadcaster, windows] : by_broadcaster) {
    // The earliest start and latest end over the broadcaster's windows bound what has to be read
    // for it, including any sessions and gaps in between.
    std::int64_t low = windows.front()->start, high = windows.front()->end;
    for (const ClipWindow* w : windows) {
      low = std::min(low, w->start);
      high = std::max(high, w->end);
    }
    // Widened by three days on both sides, as the text filter needs. Windows from 10 May to 12 May
    // give the days 7 May and 15 May.
    const Value low_day(day_of(low - kThreeDays)), high_day(day_of(high + kThreeDays));
    std::vector<std::int64_t> starts, ends;
    // In SQLite, CROSS JOIN keeps the sessions as the outer loop. The two filters keep sessions
    // that may overlap the range: those not plainly ended before its low day and not plainly
    // started from its high day onward. This reads more sessions than those requested, since a
    // neighbouring session can also hold a clip.
    db.each("SELECT ss.started_at, ss.ended_at FROM stream_sessions ss CROSS JOIN streams s ON s.id = ss.stream_id"
            " WHERE ss.ended_at IS NOT NULL AND " +
                not_plainly_outside("ss.ended_at", "?2", "'9999'") + " AND " +
                not_plainly_outside("ss.started_at", "'0000'", "?3") +
                " AND s.platform = 'twitch' AND s.broadcaster_id = ?1",
            {Value(broadcaster), low_day, high_day}, [&](const store::Row& row) {
              const auto start = store::utc_datetime(row["started_at"].text_or_null());
              const auto end = store::utc_datetime(row["ended_at"].text_or_null());
              if (!start || !end || store::epoch_micros(*end) > now) return;
              // A session that ends before it starts holds no time.
              if (store::epoch_micros(*end) < store::epoch_micros(*start)) return;
              starts.push_back(store::epoch_micros(*start));
              ends.push_back(store::epoch_micros(*end));
            });
    // holding uses binary search, so both lists must be in order. Sorting them apart loses which
    // start belongs to which end, but the count does not depend on it.
    std::sort(starts.begin(), starts.end());
    std::sort(ends.begin(), ends.end());
    // Sessions holding `t` (start <= t <= end): those started by t less those ended
    // before it, every one of which started before it too.
    auto holding = [&](std::int64_t t) {
      // For sessions 10 to 20 and 15 to 30: at 18, two have started and none has ended, giving 2;
      // at 25, one has ended, giving 1. At 20 the result is still 2, because lower_bound leaves
      // out an end equal to t.
      return (std::upper_bound(starts.begin(), starts.end(), t) - starts.begin()) -
             (std::lower_bound(ends.begin(), ends.end(), t) - ends.begin());
    };

    struct TimedClip {
      std::int64_t at;
      std::string id;
      std::optional<std::int64_t> views;
    };
    std::vector<TimedClip> timed;
    // Clips whose video names a stream are left out, since the link has already settled where they
    // belong. A clip whose video is unknown or names no stream is still matched by time.
    db.each("SELECT c.id, c.view_count, c.created_at FROM clips c WHERE c.platform = 'twitch'"
            " AND c.broadcaster_id = ?1 AND " + not_plainly_outside("c.created_at", "?2", "?3") +
                " AND (c.video_id IS NULL OR NOT EXISTS (SELECT 1 FROM twitch_videos v"
                " WHERE v.video_id = c.video_id AND v.local_stream_id IS NOT NULL AND v.local_stream_id != ''))",
            {Value(broadcaster), low_day, high_day}, [&](const store::Row& row) {
              const auto created = store::utc_datetime(row["created_at"].text_or_null());
              if (!created) return;
              timed.push_back({store::epoch_micros(*created), row["id"].as_text(), row["view_count"].int_or_null()});
            });
    // Sorted by time so that each window can jump to its first clip and stop at the first one past
    // its end.
    std::sort(timed.begin(), timed.end(), [](const TimedClip& a, const TimedClip& b) { return a.at < b.at; });
    for (const ClipWindow* w : windows) {
      auto it = std::lower_bound(timed.begin(), timed.end(), w->start,
                                 [](const TimedClip& c, std::int64_t t) { return c.at < t; });
      for (; it != timed.end() && it->at <= w->end; ++it) {
        // A clip made at a moment held by two sessions is ambiguous and is given to neither. Both
        // edges of a window count as inside it.
        if (holding(it->at) == 1) clips[w->stream_id].emplace(it->id, it->views);
      }
    }
  }

  for (const ClipWindow& w : selected) {
    const auto found = clips.find(w.stream_id);
    if (found == clips.end() || found->second.empty()) continue;
    long long with_views = 0, views = 0;
    for (const auto& [id, count] : found->second) {
      // A clip without a view count still counts as a clip, but adds nothing to the views. Clips
      // with 10, null and 5 views give clip_count 3, clip_view_count 2 and clip_views 15.
      if (!count) continue;
      ++with_views;
      views += *count;
    }
    summaries[w.stream_id] = {{"clip_count", static_cast<long long>(found->second.size())},
                              {"clip_view_count", with_views},
                              {"clip_views", views}};
  }
  return summaries;
}

json stream_auxiliary_metrics(store::Db& db, std::string_view stream_id) {
  json out = no_auxiliary_metrics();
  if (platform::strip(stream_id).empty()) return out;

  // MAX gives NULL both when no row matches and when the matching rows hold no count, so one null
  // test covers both cases.
  const Value followers = db.query_value(
      std::string("SELECT MAX(follower_count) FROM stream_metrics WHERE stream_id = ?1 AND") +
          kDashboardFollowerSources,
      {Value(stream_id)});
  out["follower_delta"] = followers.is_null() ? collection_follower_delta(db, stream_id) : followers.to_json();

  // Without an observed clips step the clip figures stay null, because finding no clips would then
  // not show that there were none.
  if (stream_clip_collection_observed(db, stream_id)) {
    set_clip_metrics(out["clip_count"], out["clip_views"], stream_clip_metric_summaries(db, {std::string(stream_id)}),
                     stream_id);
  }

  // The newest notification decides, with the higher id winning a tie in time. Its rates are taken
  // even when null; an older notification is not consulted.
  if (const auto row = db.query_one(
          "SELECT engagement_rate, click_through_rate FROM notifications WHERE stream_id = ?1"
          " ORDER BY captured_at DESC, id DESC LIMIT 1",
          {Value(stream_id)})) {
    out["notification_engagement_rate"] = (*row)["engagement_rate"].to_json();
    out["notification_click_through_rate"] = (*row)["click_through_rate"].to_json();
  }
  return out;
}

namespace detail {

// One bound text carries any number of ids, so the SQL does not change with their count, and dump
// does the quoting. No ids give "[]", which matches no row. With its default settings dump throws
// on text that is not valid UTF-8.
std::string id_array(const std::vector<std::string>& ids) {
  json list = json::array();
  for (const std::string& id : ids) list.push_back(id);
  return list.dump();
}

// The keys must be the names used in OUTCOME_METRIC_PRIORITY, because session_outcome_values_with
// copies them straight into the session record.
json AuxiliaryMetrics::to_json() const {
  return {{"follower_delta", follower_delta},
          {"clip_count", clip_count},
          {"clip_views", clip_views},
          {"notification_engagement_rate", notification_engagement_rate},
          {"notification_click_through_rate", notification_click_through_rate}};
}

// Must give the same figures as stream_auxiliary_metrics for each id; a change to a rule in one
// has to be made in the other. The shared conditions, order and helper functions hold most of
// those rules.
AuxiliaryMetricsById auxiliary_metrics_of_streams(store::Db& db, const std::vector<std::string>& stream_ids) {
  AuxiliaryMetricsById out;
  std::unordered_set<std::string> wanted;
  for (const std::string& id : stream_ids) {
    // try_emplace makes the all-null entry for a new id, blank ones included, and fails on a
    // repeated one. Callers therefore find an entry for every id they passed.
    if (out.try_emplace(id).second && !platform::strip(id).empty()) wanted.insert(id);
  }
  if (wanted.empty()) return out;
  // Each figure is one pass over its rows (a stream's dashboard rows, runs and
  // notifications are few), keeping per stream the condition and order of the
  // single-stream reads above; other streams' rows are passed over.
  auto wanted_id = [&](const Value& id) -> const std::string* {
    // The pointer refers to the string held in wanted, which is not changed after this point. Ids
    // that are not text belong to no requested stream.
    if (!id.is_text()) return nullptr;
    const auto found = wanted.find(id.as_text());
    return found == wanted.end() ? nullptr : &*found;
  };

  std::unordered_set<std::string> with_followers;
  db.each(std::string("SELECT stream_id, MAX(follower_count) FROM stream_metrics WHERE") + kDashboardFollowerSources +
              " GROUP BY stream_id",
          {}, [&](const store::Row& row) {
            const std::string* id = wanted_id(row[0]);
            // A null maximum leaves the stream out of with_followers, so its runs are still tried
            // below.
            if (id == nullptr || row[1].is_null()) return;
            out[*id].follower_delta = row[1].to_json();
            with_followers.insert(*id);
          });

  // Without runs there is no checkpoint, so only streams with runs need their times.
  std::unordered_map<std::string, std::vector<store::Row>> runs;
  // The first parameter is bound to null as a filler, because the shared condition names its
  // source as ?2. Ordering by stream and then by age gives each stream its runs oldest first, as
  // follower_delta_from_runs requires.
  db.each(std::string("SELECT stream_id, phase, details_json FROM stream_collection_runs WHERE 1") +
              kFollowerRunsCondition + " ORDER BY stream_id, " + kFollowerRunsOrder,
          {Value(), Value(kCollectionSource)}, [&](const store::Row& run) {
            const std::string* id = wanted_id(run[0]);
            // Runs of streams with an imported follower figure are not kept, so they cannot
            // overwrite that figure later.
            if (id != nullptr && !with_followers.count(*id)) runs[*id].push_back(run);
          });
  if (!runs.empty()) {
    std::vector<std::string> with_runs;
    for (const auto& entry : runs) with_runs.push_back(entry.first);
    // A stream that has runs but no row in streams does not come back from this query and keeps
    // its null follower change.
    db.each("SELECT id, started_at, ended_at FROM streams WHERE id IN (SELECT value FROM json_each(?1))",
            {Value(id_array(with_runs))}, [&](const store::Row& row) {
              const std::string id = row[0].as_text();
              out[id].follower_delta = follower_delta_from_runs(row[1].text_or_null(), row[2].text_or_null(),
                                                                runs[id], FOLLOWER_BOUNDARY_TOLERANCE_SECONDS);
            });
  }

  std::set<std::string> observed;
  db.each(std::string("SELECT stream_id, details_json FROM stream_collection_runs WHERE 1") + kClipRunsCondition, {},
          [&](const store::Row& row) {
            const std::string* id = wanted_id(row[0]);
            if (id != nullptr && !observed.count(*id) && clips_step_ok(row)) observed.insert(*id);
          });
  if (!observed.empty()) {
    // One call for the whole observed set, so the sessions and clips of a broadcaster are read
    // once even when many of its streams are asked for.
    const json summaries = stream_clip_metric_summaries(db, {observed.begin(), observed.end()});
    for (const std::string& id : observed) {
      AuxiliaryMetrics& metrics = out[id];
      // Called for each observed stream, also for those missing from the summaries, so that they
      // get zeros and not nulls.
      set_clip_metrics(metrics.clip_count, metrics.clip_views, summaries, id);
    }
  }

  std::unordered_set<std::string> notified;
  db.each("SELECT stream_id, engagement_rate, click_through_rate FROM notifications"
          " ORDER BY stream_id, captured_at DESC, id DESC",
          {}, [&](const store::Row& row) {
            const std::string* id = wanted_id(row[0]);
            if (id == nullptr || !notified.insert(*id).second) return;  // the newest came first
            AuxiliaryMetrics& metrics = out[*id];
            // Taken from the stream's first row even when null, so that the result agrees with the
            // single-stream read.
            metrics.notification_engagement_rate = row[1].to_json();
            metrics.notification_click_through_rate = row[2].to_json();
          });
  return out;
}

}  // namespace detail

namespace {

// Which session figures count under the session's coverage states. `marked(key)`
// says whether the dashboard summary supplied that figure; it is asked only where
// a coverage falls short.
struct CountedFigures {
  // Flags start as true and are cleared where a coverage falls short. first_15min stands for the
  // chat count, the unique chatters and the rate together.
  bool avg_viewers = true, peak_viewers = true, chat_count = true, unique_chatters = true;
  bool messages_per_minute = true, first_15min = true;
};

template <typename Marked>
CountedFigures counted_figures(std::string_view viewer, std::string_view chat, std::string_view first_15min,
                               Marked&& marked) {
  // Any other status, including the empty text that stands for a missing one, falls short.
  auto comparable = [](std::string_view status) { return status == "full" || status == "summary"; };
  CountedFigures out;
  if (!comparable(viewer)) {
    // The two viewer figures are marked separately: if the dashboard supplied just the peak, the
    // peak counts and the average does not.
    out.avg_viewers = marked("avg_viewers");
    out.peak_viewers = marked("peak_viewers");
  }
  if (!comparable(chat)) {
    out.chat_count = marked("chat_count");
    out.unique_chatters = marked("unique_chatters");
    // No mark can restore the rate when chat coverage falls short.
    out.messages_per_minute = false;
  }
  // Stricter than the other two coverages: "summary" is not enough here, and marks are not asked.
  out.first_15min = first_15min == "full";
  return out;
}

// The summary marks of a session's raw_json, parsed on first use.
class SummaryMarks {
 public:
  explicit SummaryMarks(std::optional<std::string> raw_json) : raw_json_(std::move(raw_json)) {}
  bool operator()(std::string_view key) {
    if (!availability_) {
      // Unreadable or missing JSON gives an empty object, under which no figure is marked.
      const json raw = store::json_loads(raw_json_, json::object());
      const json& value = json_member(raw, "summary_metric_availability");
      // An object is stored even when the marks are absent, so the text is parsed at most once per
      // session.
      availability_ = value.is_object() ? value : json::object();
    }
    return store::json_truthy(json_member(*availability_, key));
  }

 private:
  std::optional<std::string> raw_json_;
  // Empty means that raw_json has not been parsed yet.
  std::optional<json> availability_;
};

// An unknown name throws, so a misspelt metric in this code shows up at once instead of writing to
// the wrong slot.
std::size_t metric_index(std::string_view metric) {
  for (std::size_t i = 0; i < OUTCOME_METRIC_PRIORITY.size(); ++i) {
    if (OUTCOME_METRIC_PRIORITY[i] == metric) return i;
  }
  throw std::logic_error("unknown outcome metric");
}

// A figure as a JSON number would give it: only numbers count.
std::optional<double> figure(const Value& value) {
  // The counterpart of number for values straight from the store: text and nulls do not count, so
  // both ways of reading a session agree.
  if (value.is_integer()) return static_cast<double>(value.as_int());
  if (value.is_real()) return value.as_double();
  return std::nullopt;
}

}  // namespace

namespace detail {

json session_outcome_values_with(const json& session, const json& auxiliary) {
  // Works on a copy that keeps the session's other columns. Anything but an object starts empty,
  // so its coverages fall short and its figures become null.
  json out = session.is_object() ? session : json::object();
  auto coverage = [&](std::string_view key) { return detail::text_of(json_member(out, key)).value_or(""); };
  const CountedFigures counted =
      counted_figures(coverage("viewer_coverage_status"), coverage("chat_coverage_status"),
                      coverage("first_15min_coverage_status"), SummaryMarks(text_of(json_member(out, "raw_json"))));
  if (!counted.avg_viewers) out["avg_viewers"] = nullptr;
  if (!counted.peak_viewers) out["peak_viewers"] = nullptr;
  if (!counted.chat_count) out["chat_count"] = nullptr;
  if (!counted.unique_chatters) out["unique_chatters"] = nullptr;
  if (!counted.messages_per_minute) out["messages_per_minute"] = nullptr;
  if (!counted.first_15min) {
    out["first_15min_chat_count"] = nullptr;
    out["first_15min_unique_chatters"] = nullptr;
    out["first_15min_messages_per_minute"] = nullptr;
  } else if (const auto count = number(json_member(out, "first_15min_chat_count"))) {
    // The rate is computed from the count, replacing any value already in the row: 45 messages
    // give 3.0 a minute.
    out["first_15min_messages_per_minute"] = *count / 15.0;
  } else {
    out["first_15min_messages_per_minute"] = nullptr;
  }
  // Runs last and overwrites keys of the same name, also with null, so the auxiliary figures win
  // over anything the row carried.
  for (const auto& [key, value] : auxiliary.items()) out[key] = value;
  return out;
}

std::string session_stream_id(const json& session) {
  return detail::text_of(json_member(session, "stream_id")).value_or("");
}

// Column positions are looked up once per query, so reading many rows needs no search by name. The
// positions hold only for rows of a query with these same columns.
SessionFigureColumns::SessionFigureColumns(const std::vector<std::string>& columns) {
  auto at = [&](std::string_view name) {
    const auto found = std::find(columns.begin(), columns.end(), name);
    // A query that leaves out a needed column fails here, before its figures could be taken as
    // missing data.
    if (found == columns.end()) throw std::logic_error("session figure column missing: " + std::string(name));
    return static_cast<std::size_t>(found - columns.begin());
  };
  stream_id = at("stream_id");
  raw_json = at("raw_json");
  viewer_coverage = at("viewer_coverage_status");
  chat_coverage = at("chat_coverage_status");
  first_15min_coverage = at("first_15min_coverage_status");
  // The rate of the first 15 minutes is not in this list, because session_figures derives it from
  // the count.
  for (std::string_view name : {"avg_viewers", "peak_viewers", "chat_count", "unique_chatters", "messages_per_minute",
                                "first_15min_chat_count", "first_15min_unique_chatters"}) {
    figures.emplace_back(metric_index(name), at(name));
  }
}

// Follows the same rules as session_outcome_values_with through the shared counted_figures, and
// must stay in step with it so that a session gives equal figures by either path.
FigureRow session_figures(const store::Row& session, const SessionFigureColumns& columns) {
  auto status = [&](std::size_t column) {
    const Value& value = session[column];
    return value.is_text() ? std::string_view(value.as_text()) : std::string_view();
  };
  const Value& raw = session[columns.raw_json];
  const CountedFigures counted =
      counted_figures(status(columns.viewer_coverage), status(columns.chat_coverage),
                      status(columns.first_15min_coverage),
                      SummaryMarks(raw.is_text() ? std::optional<std::string>(raw.as_text()) : std::nullopt));
  static const std::size_t f15_rate = metric_index("first_15min_messages_per_minute");
  FigureRow row;
  // Metrics without a session column, such as follower_delta, stay empty until
  // add_auxiliary_figures fills them.
  for (const auto& [metric, column] : columns.figures) row[metric] = figure(session[column]);
  auto drop = [&](bool counts, std::string_view metric) {
    if (!counts) row[metric_index(metric)].reset();
  };
  drop(counted.avg_viewers, "avg_viewers");
  drop(counted.peak_viewers, "peak_viewers");
  drop(counted.chat_count, "chat_count");
  drop(counted.unique_chatters, "unique_chatters");
  drop(counted.messages_per_minute, "messages_per_minute");
  drop(counted.first_15min, "first_15min_chat_count");
  drop(counted.first_15min, "first_15min_unique_chatters");
  // Read after the drops, so a count that was removed for its coverage cannot produce a rate.
  const std::optional<double> f15_count = row[metric_index("first_15min_chat_count")];
  row[f15_rate] = counted.first_15min && f15_count ? std::optional<double>(*f15_count / 15.0) : std::nullopt;
  return row;
}

void add_auxiliary_figures(FigureRow& row, const AuxiliaryMetrics& auxiliary) {
  // Ties each metric's place in the row to the member holding it. The table is static, so the
  // names are looked up on the first call and not again for each session.
  static const std::array<std::pair<std::size_t, json AuxiliaryMetrics::*>, 5> auxiliary_members = {{
      {metric_index("follower_delta"), &AuxiliaryMetrics::follower_delta},
      {metric_index("clip_count"), &AuxiliaryMetrics::clip_count},
      {metric_index("clip_views"), &AuxiliaryMetrics::clip_views},
      {metric_index("notification_engagement_rate"), &AuxiliaryMetrics::notification_engagement_rate},
      {metric_index("notification_click_through_rate"), &AuxiliaryMetrics::notification_click_through_rate},
  }};
  // Assigns in all cases, so a null or non-numeric metric empties its place in the row.
  for (const auto& [metric, member] : auxiliary_members) row[metric] = number(auxiliary.*member);
}

}  // namespace detail

// Runs several queries for one session. For many sessions, auxiliary_metrics_of_streams reads the
// same metrics in bulk.
json session_outcome_values(store::Db& db, const json& session) {
  return detail::session_outcome_values_with(session,
                                             stream_auxiliary_metrics(db, detail::session_stream_id(session)));
}

json stream_category_context_profile(store::Db& db, const std::optional<std::string>& stream_id,
                                     const std::optional<std::string>& declared_category) {
  std::optional<std::string> declared;
  // A category passed in by the caller settles the matter, even a blank one, which ends up as null
  // below. The stored rows are then not consulted.
  if (declared_category) {
    declared = *declared_category;
  } else if (stream_id) {
    const auto session =
        db.query_one("SELECT category FROM stream_sessions WHERE stream_id = ?1", {Value(*stream_id)});
    const auto stream =
        db.query_one("SELECT opening_category, category FROM streams WHERE id = ?1", {Value(*stream_id)});
    // In order of preference: the session's category, then the stream's opening category, then its
    // current one. Null and empty entries are skipped.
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
    // Read oldest first, with the id breaking ties, so that the spelling kept for a category is
    // the earliest one observed.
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
      // The folded name is the key, so "Chess" and "CHESS" are one category, listed as whichever
      // was seen first.
      if (seen.insert(folded).second) observed.emplace_back(std::move(folded), std::move(name));
    }
    // Sorted by folded name, so the list does not depend on the order in which the categories were
    // played.
    std::stable_sort(observed.begin(), observed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  json observed_list = json::array();
  for (const auto& [folded, name] : observed) observed_list.push_back(name);

  std::string status;
  json effective = nullptr;
  // Tested first: two observed categories are mixed even when the declared one is among them, and
  // no effective category is given.
  if (observed.size() > 1) {
    status = "mixed_categories";
  } else if (observed.size() == 1 && declared_value.is_string() &&
             platform::casefold(declared_value.get<std::string>()) != observed.front().first) {
    // With "Chess" declared and only "Poker" observed, neither is preferred, so the effective
    // category stays null.
    status = "category_mismatch";
  } else if (observed.size() == 1) {
    status = "single_category";
    // The observed spelling is used, which may differ in case from the declared one.
    effective = observed.front().second;
  } else if (declared_value.is_string()) {
    // Nothing was observed, so the declared category stands in as the effective one, and the
    // status tells the reader that it is unconfirmed.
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
