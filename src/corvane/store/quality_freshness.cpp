// Freshness of outside signals, measured against one reference time.
#include <algorithm>
#include <cstdint>

#include "corvane/store/quality.h"

namespace corvane::store {
namespace {

constexpr std::int64_t kMicrosPerHour = 3'600'000'000LL;
// A time this far ahead of the reference is a clock or feed error, not news.
constexpr std::int64_t kFutureToleranceMicros = 12 * kMicrosPerHour;

// Null, empty and unparsable values all end as nullopt, which is_recent_timestamp turns into false
// and recency_score passes on.
std::optional<std::int64_t> read_utc_micros(const nlohmann::json& value) {
  if (value.is_null()) return std::nullopt;
  const std::string text = value_text(value);
  if (text.empty()) return std::nullopt;
  const auto parsed = parse_datetime(text);
  if (!parsed) return std::nullopt;
  return epoch_micros(*parsed);
}

// The clock is read only when no reference is given, so passing one reference for a whole batch
// measures its items alike.
std::int64_t reference_micros(const std::optional<Instant>& reference) {
  return epoch_micros(reference ? *reference : now_utc());
}

}  // namespace

bool is_recent_timestamp(const nlohmann::json& value, double max_age_days, std::optional<Instant> reference) {
  const auto at = read_utc_micros(value);
  if (!at) return false;
  const std::int64_t ref = reference_micros(reference);
  if (*at > ref + kFutureToleranceMicros) return false;
  // Computed in double so that fractional days work: 0.5 puts the cutoff 12 hours back. A time
  // exactly on the cutoff still counts as recent.
  const double oldest = static_cast<double>(ref) - max_age_days * 24.0 * static_cast<double>(kMicrosPerHour);
  return static_cast<double>(*at) >= oldest;
}

std::optional<double> recency_score(const nlohmann::json& value, std::optional<Instant> reference) {
  const auto at = read_utc_micros(value);
  if (!at) return std::nullopt;
  const std::int64_t ref = reference_micros(reference);
  if (*at > ref + kFutureToleranceMicros) return 0.0;
  // A time ahead of the reference but within the tolerance would have a negative age; it counts as
  // 0 and scores 1.0.
  const std::int64_t age = std::max<std::int64_t>(0, ref - *at);
  struct Step {
    std::int64_t hours;
    double score;
  };
  static constexpr Step kSteps[] = {{12, 1.0}, {24, 0.9}, {48, 0.7}, {72, 0.5}, {168, 0.25}};
  // The steps must stay in ascending order because the first bound that holds wins: an age of 30
  // hours fails 12 and 24, then scores 0.7 at 48.
  for (const Step& step : kSteps) {
    if (age <= step.hours * kMicrosPerHour) return step.score;
  }
  return 0.05;
}

}  // namespace corvane::store
