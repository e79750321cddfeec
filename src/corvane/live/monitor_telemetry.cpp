/*
 * Keeps the running counts and timing of viewer polls, lost connections and the live connection,
 * and turns them into JSON. ConnectionTelemetry is fed one message at a time: a welcome opens an
 * active period, later messages stretch it, and closing it appends an interval. Beside that it
 * tracks the first connection on its own, and those figures freeze at the first reconnect.
 * Timestamps are stored as given, while gaps are differences between the marks passed in, so marks
 * must come from one clock.
 */
#include "corvane/live/monitor_telemetry.h"

#include <algorithm>

namespace corvane::live {

using nlohmann::json;

void OmbrelPollCounters::record_success(std::int64_t count, const std::string& now, double mark) {
  ++successful_polls;
  new_messages += count;
  last_error = nullptr;
  if (first_success_at.is_null()) first_success_at = now;
  last_success_at = now;
  if (last_success_mark) {
    const double gap = mark - *last_success_mark;
    // The first success has no predecessor, so the gap stays null until the second. Successes at
    // marks 10, 12 and 19 give gaps 2 and 7, and 7 is kept.
    if (max_success_gap_seconds.is_null() || gap > max_success_gap_seconds.get<double>()) {
      max_success_gap_seconds = gap;
    }
  }
  last_success_mark = mark;
}

json OmbrelPollCounters::to_json() const {
  return {{"enabled", enabled},
          {"polls", polls},
          {"successful_polls", successful_polls},
          {"failed_polls", failed_polls},
          {"new_messages", new_messages},
          {"last_error", last_error},
          {"first_success_at", first_success_at},
          {"last_success_at", last_success_at},
          {"max_success_gap_seconds", max_success_gap_seconds}};
}

void DisconnectLog::record(const std::string& reason, const std::string& now) {
  if (!entries_.empty() && entries_.back()["reason"] == reason) {
    json& last = entries_.back();
    // An entry starts without a count, which stands for 1, so the first repeat writes 2.
    last["count"] = last.value("count", std::int64_t{1}) + 1;
    last["last_at"] = now;
    return;
  }
  entries_.push_back({{"at", now}, {"reason", reason}});
}

void ConnectionTelemetry::observe(std::string_view message_type, const std::string& now, double mark) {
  if (message_type == "session_welcome") {
    // A welcome while a period is still open means the old connection was replaced, so its
    // interval is stored before the active fields are overwritten.
    if (!active_started_at_.is_null()) close_active("reconnected", now);
    if (welcome_count_ == 0) {
      first_started_at_ = now;
      first_last_observed_at_ = now;
      first_mark_ = mark;
    } else if (first_reconnect_at_.is_null()) {
      first_reconnect_at_ = now;
    }
    active_started_at_ = now;
    active_last_observed_at_ = now;
    active_max_gap_ = 0.0;
    active_mark_ = mark;
    ++welcome_count_;
    return;
  }
  if (!active_started_at_.is_null()) {
    const double gap = mark - active_mark_;
    active_max_gap_ = std::max(active_max_gap_.get<double>(), gap);
    active_last_observed_at_ = now;
    active_mark_ = mark;
  }
  // Must run before the reconnect check below, so that the message announcing the first reconnect
  // still counts towards the first connection.
  if (first_reconnect_at_.is_null() && !first_started_at_.is_null()) {
    const double gap = mark - first_mark_;
    if (first_max_gap_.is_null() || gap > first_max_gap_.get<double>()) first_max_gap_ = gap;
    first_last_observed_at_ = now;
    first_mark_ = mark;
  }
  if (message_type == "session_reconnect" && first_reconnect_at_.is_null()) first_reconnect_at_ = now;
}

ConnectionTelemetry ConnectionTelemetry::continued(const std::string& now, double mark) const {
  ConnectionTelemetry next;
  if (!connection_open()) return next;
  next.first_started_at_ = now;
  next.first_last_observed_at_ = now;
  next.first_mark_ = mark;
  next.active_started_at_ = now;
  next.active_last_observed_at_ = now;
  next.active_max_gap_ = 0.0;
  next.active_mark_ = mark;
  return next;
}

// The time passed in is not used: the interval ends at the last observed message, not at the
// moment of closing. Clearing the fields afterwards makes a second call do nothing.
void ConnectionTelemetry::close_active(std::string_view end_reason, const std::string&) {
  if (active_started_at_.is_null() && active_last_observed_at_.is_null()) return;
  append_interval(end_reason);
  active_started_at_ = nullptr;
  active_last_observed_at_ = nullptr;
  active_max_gap_ = nullptr;
}

void ConnectionTelemetry::append_interval(std::string_view end_reason) {
  if (active_started_at_.is_null() || active_last_observed_at_.is_null()) return;
  json interval = {{"started_at", active_started_at_},
                   {"ended_at", active_last_observed_at_},
                   {"max_gap_seconds", active_max_gap_.is_number() ? active_max_gap_.get<double>() : 0.0},
                   {"end_reason", end_reason}};
  // An interval equal to the last one in all four fields is not stored twice.
  if (!intervals_.empty() && intervals_.back() == interval) return;
  intervals_.push_back(std::move(interval));
}

json ConnectionTelemetry::to_json() const {
  return {{"first_connection_started_at", first_started_at_},
          {"first_connection_last_observed_at", first_last_observed_at_},
          {"first_connection_max_gap_seconds", first_max_gap_},
          {"first_reconnect_at", first_reconnect_at_},
          {"welcome_count", welcome_count_},
          {"connection_intervals", intervals_},
          {"active_connection_started_at", active_started_at_},
          {"active_connection_last_observed_at", active_last_observed_at_},
          {"active_connection_max_gap_seconds", active_max_gap_}};
}

}  // namespace corvane::live
