// The channel's own performance prior: how much ended, observed history there is,
// its medians, its best stream, category and start hour, and the notification
// benchmark.
#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <vector>

#include "corvane/platform/unicode.h"
#include "corvane/store/values.h"
#include "corvane/strategy/context.h"

namespace corvane::strategy {

using nlohmann::json;
using store::Value;

namespace {

using store::json_member;

// Numeric text such as "12", booleans and null give nothing, so such a value counts as absent
// rather than as zero.
std::optional<double> number(const json& value) {
  if (value.is_number()) return value.get<double>();
  return std::nullopt;
}

// Needs at least one value, since an empty list would divide zero by zero and give NaN.
// mean_or_null checks for this, and group_rows creates a group only when it has an average to put
// in it.
double mean(const std::vector<double>& values) {
  double sum = 0;
  for (double v : values) sum += v;
  return sum / static_cast<double>(values.size());
}

json mean_or_null(const std::vector<double>& values) {
  if (values.empty()) return nullptr;
  return store::round_to(mean(values), 4);
}

// Works on its own copy, so sorting leaves the caller's order alone. An even count takes the
// midpoint of the two middle values: 10, 20, 40, 50 gives 30, while 10, 20, 90 gives 20.
json median_or_null(std::vector<double> values) {
  if (values.empty()) return nullptr;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
  return store::round_to(median, 4);
}

// Rows without a number are skipped, so the result can be shorter than the rows and a missing
// figure never pulls a mean or median towards zero.
std::vector<double> figures(const json& rows, std::string_view key) {
  std::vector<double> out;
  for (const json& row : rows) {
    if (auto v = number(json_member(row, key))) out.push_back(*v);
  }
  return out;
}

// A naive start time is read in the system's zone, as the stored local wall time.
std::optional<store::Instant> start_instant(const json& value) {
  if (!value.is_string()) return std::nullopt;
  auto parsed = store::parse_iso(value.get<std::string>());
  if (!parsed) return std::nullopt;
  if (!parsed->is_naive()) return parsed;
  const std::int64_t wall = parsed->micros;
  // The zone offset depends on the instant, which is not known yet. The first lookup treats the
  // wall time as UTC to get a rough offset, and the second repeats it at the corrected instant,
  // which matters near a clock change. At +9 hours, 20:00 wall time becomes 11:00 UTC.
  int offset = store::local_offset_seconds_at(wall);
  offset = store::local_offset_seconds_at(wall - std::int64_t{offset} * 1'000'000);
  return store::from_epoch_micros(wall - std::int64_t{offset} * 1'000'000, offset);
}

// Grouping shared by the best category and the best start hour.
struct Group {
  json key;
  std::vector<double> averages;
  // Position in the full row list, counting skipped rows too; it settles ties between groups equal
  // in mean and size.
  std::size_t first_index = 0;
};

// Compares unrounded means and rounds only the reported figure. With a mean of 50 from one row and
// 50 from three rows, the group of three wins. No groups gives null.
json pick_group(const std::vector<Group>& groups, std::string_view key_name) {
  const Group* best = nullptr;
  double best_mean = 0;
  for (const Group& group : groups) {
    const double m = mean(group.averages);
    const bool better = best == nullptr || m > best_mean ||
                        (m == best_mean && group.averages.size() > best->averages.size()) ||
                        (m == best_mean && group.averages.size() == best->averages.size() &&
                         group.first_index < best->first_index);
    if (better) {
      best = &group;
      best_mean = m;
    }
  }
  if (best == nullptr) return nullptr;
  return {{std::string(key_name), best->key},
          {"count", static_cast<long long>(best->averages.size())},
          {"avg_viewers", store::round_to(best_mean, 4)}};
}

// A row counts only if it has a numeric average and key_of returns a key for it; other rows drop
// out without affecting any group's count.
json group_rows(const json& rows, std::string_view key_name,
                const std::function<std::optional<json>(const json&)>& key_of) {
  std::vector<Group> groups;
  std::map<std::string, std::size_t> index;
  std::size_t position = 0;
  for (const json& row : rows) {
    const std::size_t here = position++;
    const auto avg = number(json_member(row, "avg_viewers"));
    if (!avg) continue;
    const auto key = key_of(row);
    if (!key) continue;
    // The serialized key keeps JSON types apart, so the number 20 and the text "20" would form
    // separate groups. Text must match exactly, including case.
    const std::string text = key->dump();
    // The stored index is the slot the new group is about to take. For a known key emplace changes
    // nothing and returns the existing slot, so the push below must happen only when a key was
    // added.
    auto [it, added] = index.emplace(text, groups.size());
    if (added) groups.push_back({*key, {}, here});
    groups[it->second].averages.push_back(*avg);
  }
  return pick_group(groups, key_name);
}

}  // namespace

json round_metric(const json& value) {
  if (auto v = number(value)) return store::round_to(*v, 4);
  return nullptr;
}

// A missing figure ranks as -1, below a real 0.
double metric_rank_value(const json& row, std::string_view key) { return number(json_member(row, key)).value_or(-1.0); }

// Unreadable or future end times are excluded. Either viewer or chat data with adequate coverage
// is enough, so a returned row may still lack avg_viewers and later steps must allow for that. The
// limit is clamped because SQLite treats a negative LIMIT as no limit.
json stream_performance_rows(store::Db& db, long long limit) {
  return store::rows_to_dicts(db.query(
      "SELECT stream_id AS id, title, category, started_at, avg_viewers, peak_viewers, chat_count, unique_chatters"
      " FROM stream_sessions"
      " WHERE ended_at IS NOT NULL AND julianday(ended_at) IS NOT NULL AND julianday(ended_at) <= julianday(?1)"
      " AND ((viewer_coverage_status IN ('full', 'summary') AND (avg_viewers IS NOT NULL OR peak_viewers IS NOT NULL))"
      " OR (chat_coverage_status IN ('full', 'summary') AND (chat_count IS NOT NULL OR unique_chatters IS NOT NULL)))"
      " ORDER BY COALESCE(started_at, session_date, updated_at) DESC LIMIT ?2",
      {Value(store::now_iso()), Value(std::max(0LL, limit))}));
}

json notification_performance_rows(store::Db& db, long long limit) {
  return store::rows_to_dicts(db.query(
      "SELECT notification_text, stream_title, sent_at, stream_started_at, sent_count, open_rate, click_through_rate,"
      " engagement_rate FROM notifications"
      " WHERE open_rate IS NOT NULL OR click_through_rate IS NOT NULL OR engagement_rate IS NOT NULL"
      " ORDER BY COALESCE(sent_at, stream_started_at, captured_at) DESC LIMIT ?1",
      {Value(std::max(0LL, limit))}));
}

// Notifications alone cannot reach "strong": 4 streams and 20 notifications are "usable", while 5
// and 7 are "strong". One of each is "weak", and 3 notifications without streams are "usable".
std::string judgement_level(long long s, long long n) {
  if (s + n >= 12 && s >= 5) return "strong";
  if (s >= 2 || s + n >= 3) return "usable";
  if (s + n > 0) return "weak";
  return "none";
}

// Relies on the caller's newest-first order for ties. Rows without an average cannot win, and if
// none has one the result is null.
json top_stream(const json& rows) {
  const json* best = nullptr;
  double best_avg = 0;
  for (const json& row : rows) {
    const auto avg = number(json_member(row, "avg_viewers"));
    if (!avg) continue;
    // Rows come newest first, so the first of equal averages is the newer one.
    if (best == nullptr || *avg > best_avg) {
      best = &row;
      best_avg = *avg;
    }
  }
  if (best == nullptr) return nullptr;
  return {{"id", json_member(*best, "id")},
          {"title", json_member(*best, "title")},
          {"category", json_member(*best, "category")},
          {"started_at", json_member(*best, "started_at")},
          {"avg_viewers", round_metric(json_member(*best, "avg_viewers"))},
          {"peak_viewers", round_metric(json_member(*best, "peak_viewers"))},
          {"chat_count", round_metric(json_member(*best, "chat_count"))}};
}

json best_group(const json& rows, std::string_view key) {
  return group_rows(rows, key, [key](const json& row) -> std::optional<json> {
    const json& value = json_member(row, key);
    // Blank categories are left out, but the untrimmed text is the key, so values differing only
    // in outer spaces stay separate.
    if (!value.is_string() || platform::strip(value.get<std::string>()).empty()) return std::nullopt;
    return value;
  });
}

json best_hour_jst(const json& rows) {
  return group_rows(rows, "hour", [](const json& row) -> std::optional<json> {
    const auto start = start_instant(json_member(row, "started_at"));
    if (!start) return std::nullopt;
    // Converting to a fixed offset makes the hour independent of the system's zone: 12:30 UTC
    // gives 21. Minutes are dropped, so 21:00 and 21:59 share a group.
    return store::civil(store::with_offset(*start, JST_OFFSET_SECONDS)).hour;
  });
}

json notification_benchmark(const json& rows) {
  if (!rows.is_array() || rows.empty()) return nullptr;
  const json* best = nullptr;
  std::array<double, 3> best_key{};
  for (const json& row : rows) {
    const std::array<double, 3> key = {metric_rank_value(row, "click_through_rate"),
                                       metric_rank_value(row, "open_rate"), metric_rank_value(row, "engagement_rate")};
    // Arrays compare element by element, so open rate matters only when click-through rates are
    // equal, and engagement only after both. A click-through of 0.05 with open rate 0.2 beats 0.04
    // with 0.9. A full tie keeps the earlier row.
    if (best == nullptr || key > best_key) {
      best = &row;
      best_key = key;
    }
  }
  const json& title = json_member(*best, "stream_title");
  const bool has_title = title.is_string() && !title.get<std::string>().empty();
  // The label falls back to the notification text when the title is missing or empty. Each average
  // covers just the rows that have that rate, so the two may rest on different numbers of rows.
  return {{"label", has_title ? title : json_member(*best, "notification_text")},
          {"notification_text", json_member(*best, "notification_text")},
          {"open_rate", round_metric(json_member(*best, "open_rate"))},
          {"click_through_rate", round_metric(json_member(*best, "click_through_rate"))},
          {"engagement_rate", round_metric(json_member(*best, "engagement_rate"))},
          {"avg_open_rate", mean_or_null(figures(rows, "open_rate"))},
          {"avg_click_through_rate", mean_or_null(figures(rows, "click_through_rate"))}};
}

json existing_data_insights(store::Db& db, bool sync) {
  if (sync) {
    store::sync_stream_sessions(db);
    db.commit();
  }
  // Both queries use their default limit of 100, so the counts reported below, and the judgement
  // made from them, stop growing there.
  const json streams = stream_performance_rows(db);
  const json notifications = notification_performance_rows(db);
  const auto s = static_cast<long long>(streams.size());
  const auto n = static_cast<long long>(notifications.size());
  return {{"judgement_level", judgement_level(s, n)},
          {"stream_count", s},
          {"notification_count", n},
          {"baseline_avg_viewers", median_or_null(figures(streams, "avg_viewers"))},
          {"baseline_chat_count", median_or_null(figures(streams, "chat_count"))},
          {"top_stream", top_stream(streams)},
          {"best_category", best_group(streams, "category")},
          {"best_hour_jst", best_hour_jst(streams)},
          {"notification_benchmark", notification_benchmark(notifications)}};
}

}  // namespace corvane::strategy
