#include "corvane/live/live_monitor.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>
#include <vector>

#include "corvane/live/experiment_hooks.h"
#include "corvane/live/live_sample.h"
#include "corvane/live/monitor_telemetry.h"
#include "corvane/platform/clock.h"
#include "corvane/platform/interrupt.h"
#include "corvane/signals/chat_import.h"
#include "corvane/signals/ombrel.h"
#include "corvane/store/file_watch.h"
#include "corvane/store/json.h"
#include "corvane/store/sessions.h"
#include "corvane/store/timeutil.h"
#include "corvane/twitch/eventsub_listener.h"
#include "corvane/twitch/eventsub_store.h"
#include "corvane/twitch/streams.h"

namespace corvane::live {
namespace {

using nlohmann::json;

constexpr const char* kOpenRunCondition = "id = ? AND (ended_at IS NULL OR ended_at = '')";
// A lost stream.offline must not keep a capture open for ever: Helix saying offline
// this many samples in a row, over at least this long, after the stream was seen
// live ends it.
constexpr int kInferredEndSamples = 3;
constexpr double kInferredEndSeconds = 120;

json optional_json(const std::optional<std::int64_t>& value) { return value ? json(*value) : json(nullptr); }

std::int64_t summary_int(const json& summary, const char* key) {
  if (!summary.is_object()) return 0;
  const auto found = summary.find(key);
  if (found == summary.end() || !found->is_number()) return 0;
  return found->get<std::int64_t>();
}

json blocked_finish(std::string_view reason, std::string_view message, const std::optional<std::string>& proposal_id,
                    const std::optional<std::string>& stream_id) {
  return {{"status", "blocked"},
          {"reason", reason},
          {"message", message},
          {"proposal_id", proposal_id ? json(*proposal_id) : json(nullptr)},
          {"stream_id", stream_id ? json(*stream_id) : json(nullptr)},
          {"candidates", json::array()},
          {"outcome_id", nullptr}};
}

class Monitor {
 public:
  Monitor(store::Db& db, platform::HttpTransport& http, const MonitorOptions& options)
      : db_(db), http_(http), options_(options), ombrel_(options.include_chat && options.ombrel_url &&
                                                        !options.ombrel_url->empty()) {}

  json run() {
    const json lease =
        claim_live_capture_run(db_, options_.include_chat, options_.use_eventsub, options_.sample_seconds);
    if (!lease.value("acquired", false)) {
      return {{"started_at", nullptr},     {"capture_run_id", nullptr},
              {"source_name", LIVE_MONITOR_SOURCE}, {"samples", json::array()},
              {"sample_count", 0},         {"eventsub", nullptr},
              {"chat_link", nullptr},      {"finish", nullptr},
              {"stop_reason", "already_running"}, {"active_capture_run_id", lease["active_capture_run_id"]}};
    }
    run_id_ = lease["capture_run_id"].get<std::string>();
    started_at_ = lease["started_at"].get<std::string>();
    start_mark_ = platform::monotonic_seconds();
    store_file_.emplace(db_);

    // A stop request ends the capture too: the run is closed with the stop's reason
    // before the interrupt goes on to the caller.
    bool interrupted = false;
    try {
      if (options_.use_eventsub) {
        listen();
        // Failed starts are retried on this run, so a capture keeps one row however
        // many tries it takes to connect.
        while (failed_before_connecting() && options_.retry_failed_start &&
               options_.retry_failed_start(*error_) && renew_lease()) {
          listen();
        }
      } else {
        poll();
      }
    } catch (const platform::Interrupted&) {
      db_.rollback();
      interrupted = true;
      stop_reason_ = options_.interrupted_stop_reason;
    }
    if (options_.use_eventsub) {
      if (inferred_end_) stop_reason_ = INFERRED_END_STOP_REASON;
      telemetry_.close_active(stop_reason_.empty() ? "listener_ended" : stop_reason_, store::now_iso());
    }
    close_run();
    if (interrupted) throw platform::Interrupted();
    return result(finish());
  }

 private:
  double interval() const { return static_cast<double>(std::max<std::int64_t>(1, options_.sample_seconds)); }

  bool samples_exhausted() const {
    return options_.max_samples && static_cast<std::int64_t>(samples_.size()) >= *options_.max_samples;
  }

  bool failed_before_connecting() const {
    return stop_reason_ == "eventsub_error" && error_ && !connected_ && !lease_lost_;
  }

  // A new try on the open run counts as a claim of it: its heartbeat is the try's
  // start. False when the run was ended meanwhile.
  bool renew_lease() {
    error_.reset();
    stop_reason_.clear();
    const std::string now_text = store::now_iso();
    const std::int64_t changed = db_.execute(
        std::string("UPDATE live_capture_runs SET heartbeat_at = ? WHERE ") + kOpenRunCondition, {now_text, run_id_});
    db_.commit();
    if (changed == 0) lose_lease();
    return changed != 0;
  }

  // The store file was moved or deleted under the capture: everything written from
  // now on would go into a file nobody opens again, so the capture stops and says so.
  bool store_vanished() {
    if (store_gone_) return true;
    const std::optional<std::string> vanished = store_file_->vanished(db_);
    if (!vanished) return false;
    store_gone_ = true;
    stop_reason_ = STORE_FILE_MOVED_STOP_REASON;
    error_ = *vanished + " The live monitor stopped writing to it.";
    return true;
  }

  void lose_lease() {
    lease_lost_ = true;
    stop_reason_ = "lease_lost";
  }

  void listen() {
    twitch::ListenOptions listen;
    listen.broadcaster_id = options_.broadcaster_id;
    listen.user_id = options_.user_id;
    listen.include_chat = options_.include_chat;
    listen.apply = true;
    if (options_.max_seconds) listen.max_seconds = static_cast<double>(*options_.max_seconds);
    listen.keepalive_timeout_seconds = monitor_keepalive_seconds(options_.sample_seconds);
    listen.source_name = "twitch_eventsub";
    listen.on_message = [this](const std::string& type, const json& message, const json& summary) {
      live_summary_ = summary;
      if (store_vanished()) return true;
      return on_message(type, message) || inferred_end_;
    };
    listen.on_disconnect = [this](const std::string& reason, const json& summary) {
      live_summary_ = summary;
      disconnects_.record(reason, store::now_iso());
    };
    listen.on_results = [this](const std::vector<twitch::ProjectionResult>& results, const json&, const json&) {
      for (const auto& item : results) {
        if (item.value("type", "") == "stream.offline" && item.value("status", "") == "applied") {
          ++offline_events_;
          return true;
        }
      }
      return false;
    };
    try {
      summary_ = twitch::listen_eventsub_websocket(db_, http_, listen);
      stop_reason_ = summary_.value("stop_reason", "");
      // The listener only knows that a callback stopped it; the run says what ended it.
      if (stop_reason_ == twitch::STOP_CALLBACK && offline_events_ > 0) stop_reason_ = STREAM_OFFLINE_STOP_REASON;
      if (store_gone_) stop_reason_ = STORE_FILE_MOVED_STOP_REASON;
    } catch (const std::exception& failure) {
      db_.rollback();
      summary_ = nullptr;
      stop_reason_ = "eventsub_error";
      error_ = failure.what();
    }
  }

  bool on_message(const std::string& type, const json& message) {
    // The listener blocks between messages; a Ctrl-C is noticed at the next one
    // (keepalives come at least every keepalive period) so the listener unwinds.
    platform::throw_if_interrupted();
    if (type == "session_welcome") connected_ = true;
    telemetry_.observe(type, store::now_iso(), platform::monotonic_seconds());
    if (type == "notification" || type == "session_welcome" || type == "session_keepalive") {
      const bool force = retry_sample_ || type == "session_welcome" ||
                         (type == "notification" && twitch::eventsub_subscription_type(message) == "stream.online");
      try {
        retry_sample_ = false;
        sample_if_due(force);
      } catch (const std::exception& failure) {
        if (!twitch::is_sqlite_busy_error(failure)) throw;
        db_.rollback();
        ++busy_skipped_;
        busy_last_error_ = failure.what();
        retry_sample_ = true;
      }
    }
    if (type == "session_welcome" && !lease_lost_) mark_eventsub_connected();
    return lease_lost_;
  }

  void mark_eventsub_connected() {
    constexpr int kAttempts = 2;
    try {
      const auto [changed, retries] = twitch::retry_sqlite_busy(
          db_,
          [this] {
            const std::int64_t rows = db_.execute(
                std::string("UPDATE live_capture_runs SET eventsub_connected = 1 WHERE ") + kOpenRunCondition,
                {run_id_});
            db_.commit();
            return rows;
          },
          kAttempts);
      busy_retries_ += retries;
      if (changed == 0) lose_lease();
    } catch (const std::exception& failure) {
      if (!twitch::is_sqlite_busy_error(failure)) throw;
      db_.rollback();
      busy_retries_ += kAttempts - 1;
      busy_last_error_ = failure.what();
    }
  }

  void poll() {
    try {
      for (;;) {
        if (store_vanished()) break;
        sample_if_due(true);
        if (lease_lost_) break;
        if (inferred_end_) {
          stop_reason_ = INFERRED_END_STOP_REASON;
          break;
        }
        if (samples_exhausted()) {
          stop_reason_ = "max_samples";
          break;
        }
        if (options_.max_seconds &&
            platform::monotonic_seconds() - start_mark_ >= static_cast<double>(*options_.max_seconds)) {
          stop_reason_ = "max_seconds";
          break;
        }
        sleep_interval();
      }
    } catch (const std::exception& failure) {
      db_.rollback();
      stop_reason_ = "poll_error";
      error_ = failure.what();
    }
  }

  // Slept in short steps so that an interrupt is noticed soon.
  void sleep_interval() {
    const double until = platform::monotonic_seconds() + interval();
    for (;;) {
      platform::throw_if_interrupted();
      const double left = until - platform::monotonic_seconds();
      if (left <= 0) break;
      platform::sleep_seconds(std::min(left, 0.5));
    }
    platform::throw_if_interrupted();
  }

  void sample_if_due(bool force) {
    if (offline_events_ > 0 || inferred_end_ || samples_exhausted()) return;
    const double mark = platform::monotonic_seconds();
    if (!force && last_sample_mark_ && mark - *last_sample_mark_ < interval()) return;
    if (!live_capture_run_is_active(db_, run_id_)) {
      lose_lease();
      return;
    }
    json sample = sample_own_live_stream(db_, http_, options_.broadcaster_id);
    samples_.push_back(sample);
    if (store_vanished()) return;
    track_offline(sample, mark);
    if (sample.value("status", "") == "sampled") {
      if (sample["stream_id"].is_string()) {
        const std::string sampled_stream = sample["stream_id"].get<std::string>();
        // A new broadcast of the channel: the capture moves to it on a run of its own.
        if (stream_id_ && *stream_id_ != sampled_stream && !move_capture_to(sampled_stream)) return;
      }
      const std::int64_t stored = sample.value("sampled", std::int64_t{0});
      sample_count_ += stored;
      run_sample_count_ += stored;
      if (sample["stream_id"].is_string()) {
        stream_id_ = sample["stream_id"].get<std::string>();
        db_.execute(std::string("UPDATE live_capture_runs SET stream_id = ? WHERE ") + kOpenRunCondition +
                        " AND (stream_id IS NULL OR stream_id = '')",
                    {*stream_id_, run_id_});
        db_.commit();
        if (ombrel_.enabled) poll_comment_viewer(sample);
      }
      signals::ChatLinkOptions link;
      link.dry_run = false;
      link.limit = 5000;
      link.sync = false;
      // Only what can belong to this stream; the end collection links the rest.
      link.within_stream_window = stream_id_.value_or("");
      chat_link_ = signals::link_chat_messages_to_sessions(db_, link);
    }
    const std::int64_t changed = db_.execute(
        std::string("UPDATE live_capture_runs SET heartbeat_at = ?, viewer_sample_count = ?, raw_json = ? WHERE ") +
            kOpenRunCondition,
        {store::now_iso(), run_sample_count_, store::json_dumps(capture_record()), run_id_});
    if (changed == 0) lose_lease();
    db_.commit();
    last_sample_mark_ = mark;
    if (!lease_lost_ && offline_streak_ >= kInferredEndSamples && mark - first_offline_mark_ >= kInferredEndSeconds) {
      infer_stream_end();
    }
  }

  void track_offline(const json& sample, double mark) {
    const std::string status = sample.value("status", "");
    if (status == "sampled" && sample["stream_id"].is_string()) {
      last_live_at_ = sample.value("sampled_at", store::now_iso());
      offline_streak_ = 0;
    } else if (status == "offline" && last_live_at_ && stream_id_) {
      if (offline_streak_++ == 0) first_offline_mark_ = mark;
    }
  }

  // The end is the last live observation, marked as inferred so that an offline
  // event or the archive that arrives later still sets the real one.
  void infer_stream_end() {
    const store::Value started = db_.query_value("SELECT started_at FROM streams WHERE id = ?", {*stream_id_});
    store::Value duration;
    const auto start = store::parse_iso(started.is_text() ? std::optional<std::string>(started.as_text()) : std::nullopt);
    const auto end = store::parse_iso(*last_live_at_);
    if (start && end) {
      duration = std::max<std::int64_t>(0, static_cast<std::int64_t>(store::seconds_between(*start, *end)));
    }
    db_.execute(
        "UPDATE streams SET ended_at = ?, duration_seconds = ?, source_name = ?, updated_at = ?"
        " WHERE id = ? AND COALESCE(ended_at, '') = ''",
        {*last_live_at_, duration, twitch::INFERRED_END_SOURCE, store::now_iso(), *stream_id_});
    db_.commit();
    inferred_end_ = true;
  }

  void poll_comment_viewer(const json& sample) {
    ++ombrel_.polls;
    std::int64_t count = -1;
    try {
      signals::FetchRecentOptions fetch;
      fetch.url = options_.ombrel_url;
      fetch.platform = "twitch";
      if (sample["broadcaster_login"].is_string()) fetch.channel_id = sample["broadcaster_login"].get<std::string>();
      count = signals::fetch_recent(db_, http_, fetch);
    } catch (const std::exception& failure) {
      db_.rollback();
      ombrel_.last_error = failure.what();
    }
    if (count >= 0) {
      ombrel_.record_success(count, store::now_iso(), platform::monotonic_seconds());
    } else {
      ++ombrel_.failed_polls;
    }
  }

  // The listener's count since this run took over the capture.
  std::int64_t run_summary_int(const json& summary, const char* key) const {
    return std::max<std::int64_t>(0, summary_int(summary, key) - summary_int(summary_base_, key));
  }

  // `summary`: the listener summary the record copies its figures from (null while
  // the run is being captured: they are written when it closes).
  json capture_record(const json& summary = nullptr) const {
    const bool listened = summary.is_object();
    return {{"sample_seconds", options_.sample_seconds},
            {"max_seconds", optional_json(options_.max_seconds)},
            {"max_samples", optional_json(options_.max_samples)},
            {"include_chat", options_.include_chat},
            {"use_eventsub", options_.use_eventsub},
            {"ombrel", ombrel_.to_json()},
            {"eventsub_telemetry", telemetry_.to_json()},
            {"error", error_ ? json(*error_) : json(nullptr)},
            {"eventsub_transient_reconnects", run_summary_int(summary, "transient_reconnects")},
            {"eventsub_last_disconnect_reason",
             listened && !disconnects_.to_json().empty() ? summary.value("last_disconnect_reason", json()) : json()},
            {"eventsub_disconnects", disconnects_.to_json()},
            {"eventsub_subscription_auth_retries", run_summary_int(summary, "subscription_auth_retries")},
            {"eventsub_database_busy_disconnects", run_summary_int(summary, "database_busy_disconnects")},
            {"database_busy_retries", busy_retries_ + run_summary_int(summary, "database_busy_retries")},
            {"database_busy_skipped_samples", busy_skipped_},
            {"database_busy_last_error", busy_last_error_}};
  }

  // Connected means subscribed on a session; reconnects on the way are counted in
  // the capture record (eventsub_transient_reconnects, eventsub_disconnects), so a
  // run with a short drop still reads as connected, with its reconnects.
  bool eventsub_connected(const json& summary) const {
    if (!options_.use_eventsub || !summary.is_object()) return false;
    const json& session = summary.value("session_id", json());
    const json& subscriptions = summary.value("subscriptions", json::array());
    return session.is_string() && !session.get<std::string>().empty() && subscriptions.is_array() &&
           !subscriptions.empty();
  }

  // Closes this run for the stream it captured and hands the capture to a new run
  // bound to `next_stream`, both in one transaction, while the listener's
  // connection carries on. False when the run was ended by someone else meanwhile.
  bool move_capture_to(const std::string& next_stream) {
    const store::Value bound = db_.query_value("SELECT stream_id FROM live_capture_runs WHERE id = ?", {run_id_});
    if (bound.is_text() && bound.as_text() == next_stream) return true;  // the rows were merged meanwhile
    const std::string now_text = store::now_iso();
    ConnectionTelemetry next_telemetry = telemetry_.continued(now_text, platform::monotonic_seconds());
    ConnectionTelemetry closing_telemetry = telemetry_;
    closing_telemetry.close_active(NEW_STREAM_STOP_REASON, now_text);
    std::swap(telemetry_, closing_telemetry);
    const json closing_record = capture_record(live_summary_);
    std::swap(telemetry_, closing_telemetry);
    std::string next_run;
    const bool connected = next_telemetry.connection_open();
    db_.commit();
    db_.begin_immediate();
    try {
      if (end_run_row(now_text, eventsub_connected(live_summary_), NEW_STREAM_STOP_REASON, closing_record) == 0) {
        db_.rollback();
        lose_lease();
        return false;
      }
      next_run = insert_capture_run(db_, now_text, options_.include_chat, options_.use_eventsub,
                                    options_.sample_seconds, next_stream, connected);
      db_.commit();
    } catch (...) {
      db_.rollback();
      throw;
    }
    if (stream_id_) {
      store::sync_stream_sessions(db_, std::vector<std::string>{*stream_id_});
      db_.commit();
    }
    run_id_ = next_run;
    started_at_ = now_text;
    run_sample_count_ = 0;
    telemetry_ = std::move(next_telemetry);
    disconnects_ = DisconnectLog();
    ombrel_ = OmbrelPollCounters(ombrel_.enabled);
    summary_base_ = live_summary_;
    stream_id_ = next_stream;
    offline_streak_ = 0;
    return true;
  }

  // Ends the current run, only while it is still open; the number of rows changed.
  std::int64_t end_run_row(const std::string& now_text, bool connected, std::string_view stop_reason,
                           const json& record) {
    return db_.execute(
        std::string("UPDATE live_capture_runs SET stream_id = COALESCE(NULLIF(stream_id, ''), ?), ended_at = ?, "
                    "heartbeat_at = ?, viewer_sample_count = ?, eventsub_connected = ?, stop_reason = ?, "
                    "raw_json = ? WHERE ") +
            kOpenRunCondition,
        {stream_id_, now_text, now_text, run_sample_count_, connected, stop_reason, store::json_dumps(record),
         run_id_});
  }

  void close_run() {
    if (store_gone_) return;
    if (end_run_row(store::now_iso(), eventsub_connected(summary_), stop_reason_, capture_record(summary_)) == 0) {
      lose_lease();
    }
    if (stream_id_) store::sync_stream_sessions(db_, std::vector<std::string>{*stream_id_});
    db_.commit();
  }

  json finish() {
    if (store_gone_) return nullptr;
    if (lease_lost_) {
      return blocked_finish("lease_lost", "Live monitor ownership changed; this process did not create an outcome.",
                            options_.proposal_id, stream_id_);
    }
    if (!options_.auto_finish) return nullptr;
    if (options_.use_eventsub && offline_events_ > 0) {
      return finish_completed_experiment(db_, options_.proposal_id,
                                         options_.note ? *options_.note : std::string(DEFAULT_AUTO_FINISH_NOTE),
                                         std::max(0.0, options_.end_confirmation_seconds));
    }
    return blocked_finish("no_offline_event", "Live monitor did not observe stream.offline; outcome was not created.",
                          options_.proposal_id, std::nullopt);
  }

  json result(json finish_result) const {
    json out = {{"started_at", started_at_},
                {"capture_run_id", run_id_},
                {"source_name", LIVE_MONITOR_SOURCE},
                {"samples", samples_},
                {"sample_count", sample_count_},
                {"eventsub", summary_},
                {"chat_link", chat_link_},
                {"finish", std::move(finish_result)},
                {"stop_reason", stop_reason_},
                {"offline_events", offline_events_},
                {"lease_lost", lease_lost_},
                {"database_busy_retries", busy_retries_},
                {"database_busy_skipped_samples", busy_skipped_},
                {"database_busy_last_error", busy_last_error_},
                {"ombrel", ombrel_.to_json()},
                {"eventsub_telemetry", telemetry_.to_json()}};
    if (stream_id_) out["stream_id"] = *stream_id_;
    if (error_) out["error"] = *error_;
    return out;
  }

  store::Db& db_;
  platform::HttpTransport& http_;
  const MonitorOptions& options_;
  std::string run_id_;
  std::string started_at_;
  double start_mark_ = 0;
  json samples_ = json::array();
  std::int64_t sample_count_ = 0;      // over the whole capture
  std::int64_t run_sample_count_ = 0;  // of the current run
  bool connected_ = false;             // a welcome came during this capture
  std::optional<store::StoreFileWatch> store_file_;
  bool store_gone_ = false;
  json live_summary_ = nullptr;        // the listener's summary as last seen while it runs
  json summary_base_ = nullptr;        // that summary when the current run took over
  std::optional<std::string> stream_id_;
  json chat_link_ = nullptr;
  json summary_ = nullptr;
  std::int64_t offline_events_ = 0;
  bool lease_lost_ = false;
  std::string stop_reason_;
  std::optional<std::string> error_;
  std::int64_t busy_retries_ = 0;
  std::int64_t busy_skipped_ = 0;
  json busy_last_error_ = nullptr;
  std::optional<double> last_sample_mark_;
  bool retry_sample_ = false;
  std::optional<std::string> last_live_at_;
  int offline_streak_ = 0;
  double first_offline_mark_ = 0;
  bool inferred_end_ = false;
  OmbrelPollCounters ombrel_;
  ConnectionTelemetry telemetry_;
  DisconnectLog disconnects_;
};

}  // namespace

int monitor_keepalive_seconds(std::int64_t sample_seconds) {
  return static_cast<int>(std::clamp<std::int64_t>(sample_seconds, 10, 30));
}

json monitor_live(store::Db& db, platform::HttpTransport& http, const MonitorOptions& options) {
  return Monitor(db, http, options).run();
}

json finish_completed_experiment(store::Db& db, const std::optional<std::string>& proposal_id,
                                 const std::optional<std::string>& note, double minimum_ended_age_seconds) {
  const ExperimentHooks& hooks = experiment_hooks();
  if (!hooks.finish_experiment) return nullptr;
  std::optional<std::string> proposal = proposal_id;
  if (!proposal && hooks.latest_active_experiment_id) proposal = hooks.latest_active_experiment_id(db);
  if (proposal && hooks.bind_experiment_to_current_stream) hooks.bind_experiment_to_current_stream(db, *proposal);

  json preview = hooks.finish_experiment(db, proposal, std::nullopt, false, note);
  const json& stream = preview.is_object() ? preview.value("stream_id", json()) : json();
  if (!preview.is_object() || preview.value("status", "") != "ready" || !stream.is_string() ||
      stream.get<std::string>().empty()) {
    return preview;
  }
  const store::Value ended = db.query_value("SELECT ended_at FROM streams WHERE id = ?", {stream.get<std::string>()});
  const std::optional<std::string> ended_text = ended.is_text() ? std::optional(ended.as_text()) : std::nullopt;
  if (!ended_text || ended_text->empty()) {
    preview["status"] = "blocked";
    preview["reason"] = "stream_not_ended";
    preview["outcome_id"] = nullptr;
    return preview;
  }
  if (minimum_ended_age_seconds > 0) {
    if (const std::optional<store::Instant> end = store::parse_datetime(ended_text)) {
      const double age = store::seconds_between(*end, store::now_utc());
      if (age < minimum_ended_age_seconds) {
        preview["status"] = "blocked";
        preview["reason"] = "stream_end_confirmation_pending";
        preview["confirmation_remaining_seconds"] =
            static_cast<std::int64_t>(std::ceil(minimum_ended_age_seconds - age));
        preview["outcome_id"] = nullptr;
        return preview;
      }
    }
  }
  return hooks.finish_experiment(db, proposal, std::nullopt, true, note);
}

}  // namespace corvane::live
