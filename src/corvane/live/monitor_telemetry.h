#pragma once
// The live monitor's running counters that go into its capture record: the comment
// viewer polls and the EventSub connection telemetry. Times are timestamps; gaps
// come from the monotonic clock, whose marks stay out of the records.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace corvane::live {

struct OmbrelPollCounters {
  explicit OmbrelPollCounters(bool enabled_ = false) : enabled(enabled_) {}

  bool enabled;
  std::int64_t polls = 0;
  std::int64_t successful_polls = 0;
  std::int64_t failed_polls = 0;
  std::int64_t new_messages = 0;
  nlohmann::json last_error = nullptr;
  nlohmann::json first_success_at = nullptr;
  nlohmann::json last_success_at = nullptr;
  nlohmann::json max_success_gap_seconds = nullptr;
  std::optional<double> last_success_mark;

  void record_success(std::int64_t count, const std::string& now, double mark);
  nlohmann::json to_json() const;
};

// Every lost EventSub connection of a run: {at, reason}, oldest first. A reason
// that repeats back to back (a long outage retried every few seconds) stays one
// entry with its `count` and `last_at`, so the record keeps every reason without
// growing with the length of an outage.
class DisconnectLog {
 public:
  void record(const std::string& reason, const std::string& now);
  const nlohmann::json& to_json() const { return entries_; }

 private:
  nlohmann::json entries_ = nlohmann::json::array();
};

class ConnectionTelemetry {
 public:
  // One message observed (its EventSub message type) at `now` / monotonic `mark`.
  void observe(std::string_view message_type, const std::string& now, double mark);
  // Closes the open connection's interval with `end_reason`, if one is open.
  void close_active(std::string_view end_reason, const std::string& now);
  nlohmann::json to_json() const;
  std::int64_t welcome_count() const { return welcome_count_; }
  bool connection_open() const { return !active_started_at_.is_null(); }
  // The telemetry of a run that takes over the capture at `now` while this one's
  // connection stays open: that connection is its first, observed from `now` on.
  ConnectionTelemetry continued(const std::string& now, double mark) const;

 private:
  void append_interval(std::string_view end_reason);

  nlohmann::json first_started_at_ = nullptr;
  nlohmann::json first_last_observed_at_ = nullptr;
  nlohmann::json first_max_gap_ = nullptr;
  double first_mark_ = 0;
  nlohmann::json first_reconnect_at_ = nullptr;
  std::int64_t welcome_count_ = 0;
  nlohmann::json intervals_ = nlohmann::json::array();
  nlohmann::json active_started_at_ = nullptr;
  nlohmann::json active_last_observed_at_ = nullptr;
  nlohmann::json active_max_gap_ = nullptr;
  double active_mark_ = 0;
};

}  // namespace corvane::live
