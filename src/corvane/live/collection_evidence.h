#pragma once
// What the collection coverage record reads about one stream (its collection and
// capture runs, viewer samples, context segments and follower checkpoints) and
// about the app's runtime, with the small readers the record shares.
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/platform/unicode.h"
#include "corvane/store/db.h"
#include "corvane/store/timeutil.h"

namespace corvane::live::coverage_detail {

using nlohmann::json;
using store::Instant;

inline constexpr double kInfinity = std::numeric_limits<double>::infinity();
inline constexpr double kBoundaryToleranceSeconds = 300;

inline std::optional<std::string> text_of(const store::Value& value) {
  if (value.is_text()) return value.as_text();
  return std::nullopt;
}
inline std::optional<std::string> text_of(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  return std::nullopt;
}
inline std::optional<Instant> time_of(const std::optional<std::string>& text) { return store::parse_datetime(text); }

inline double seconds(const Instant& from, const Instant& to) { return store::seconds_between(from, to); }

// A number column read as a real; nothing for null or text.
inline std::optional<double> number_of(const store::Value& value) {
  if (value.is_integer() || value.is_real()) return value.as_double();
  return std::nullopt;
}

inline json number_json(const store::Value& value) {
  if (value.is_integer() || value.is_real()) return value.to_json();
  return nullptr;
}

inline void add_unique(json& list, const std::string& item) {
  for (const auto& existing : list) {
    if (existing == item) return;
  }
  list.push_back(item);
}

inline std::string field_text(const json& record, const char* key) {
  if (!record.is_object()) return "";
  const auto found = record.find(key);
  if (found == record.end()) return "";
  if (found->is_string()) return std::string(platform::strip(platform::collapse_whitespace(found->get<std::string>())));
  if (found->is_number()) return found->dump();
  return "";
}

inline json whole_or_real(double value) {
  if (std::floor(value) == value && std::fabs(value) < 9e15) return static_cast<std::int64_t>(value);
  return value;
}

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

struct ViewerSamples {
  std::int64_t readable = 0;
  std::int64_t unreadable = 0;
  std::optional<double> max_gap;
  std::optional<Instant> first;
};

struct Checkpoint {
  json record = nullptr;
  std::optional<Instant> boundary;
};

struct AppRuntime {
  bool history_available = false;
  std::optional<Instant> first_observed;
  std::vector<Span> spans;
};

std::vector<CollectionRun> collection_runs(store::Db& db, const std::string& stream_id);
std::vector<CaptureRun> capture_runs(store::Db& db, const std::string& stream_id);
std::optional<double> expected_interval(const std::vector<CaptureRun>& runs);
ViewerSamples viewer_samples(store::Db& db, const std::string& stream_id);
json context_segments(store::Db& db, const std::string& stream_id, double gap_limit);
bool phase_in(const CollectionRun& run, bool end_runs);
const CollectionRun* select_run(const std::vector<CollectionRun>& runs, bool end_runs,
                                const std::optional<Instant>& boundary);
Checkpoint select_checkpoint(const std::vector<CollectionRun>& runs, bool end_runs,
                             const std::optional<Instant>& boundary);
Checkpoint latest_end_checkpoint(const std::vector<CollectionRun>& runs);
std::optional<std::int64_t> checkpoint_count(const Checkpoint& checkpoint);

// Whether any capture run exists, the earliest readable run start, and the
// spans of (at least) every run that ends after `from` (none without `from`).
AppRuntime app_runtime(store::Db& db, const std::optional<Instant>& from);

}  // namespace corvane::live::coverage_detail
