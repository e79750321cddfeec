#pragma once
// The live monitor: holds the capture lease while the own stream runs, listens to
// EventSub (or polls Helix), samples the stream's viewers at the sample interval,
// backs chat up from the comment viewer, and closes the run when the stream goes
// offline. It runs on its caller's thread until it stops.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "corvane/live/capture_lease.h"
#include "corvane/platform/http_client.h"
#include "corvane/store/db.h"

namespace corvane::live {

inline constexpr const char* DEFAULT_AUTO_FINISH_NOTE = "Finished automatically by live monitor.";
// The stop reason of a capture closed because Helix kept reporting the stream offline.
inline constexpr const char* INFERRED_END_STOP_REASON = "helix_offline_inferred";
// The stop reason of a capture ended by an applied stream.offline event.
inline constexpr const char* STREAM_OFFLINE_STOP_REASON = "stream_offline";
// The stop reason of a capture run handed over to a new broadcast of the channel.
inline constexpr const char* NEW_STREAM_STOP_REASON = "new_stream_live";
// The stop reason of a capture ended by a stop request (Ctrl-C, SIGTERM).
inline constexpr const char* INTERRUPTED_STOP_REASON = "interrupted";
// The stop reason of a capture whose store file was moved or deleted under it.
inline constexpr const char* STORE_FILE_MOVED_STOP_REASON = "store_file_moved";

struct MonitorOptions {
  std::optional<std::string> broadcaster_id;  // default: the listener's own id
  std::optional<std::string> user_id;         // default: the listener's chat user
  bool include_chat = true;
  bool use_eventsub = true;
  std::int64_t sample_seconds = 60;
  std::optional<std::int64_t> max_seconds;
  std::optional<std::int64_t> max_samples;
  std::optional<std::string> ombrel_url;  // the comment viewer's recent-chat address; none: no poll
  bool auto_finish = true;
  std::optional<std::string> proposal_id;
  std::optional<std::string> note;
  double end_confirmation_seconds = STREAM_END_GRACE_SECONDS;
  // Asked with the failure text when the listener failed before any connection of
  // this run worked (a refused subscription, a failed handshake or token refresh):
  // true starts the listener again on the same run and lease once it returns (the
  // caller waits there as it likes), false or none ends the run with the failure.
  std::function<bool(const std::string& error)> retry_failed_start;
  // The stop reason of the run when a stop request ends the capture; the run is
  // closed, then the interrupt passes on.
  std::string interrupted_stop_reason = INTERRUPTED_STOP_REASON;
};

// Claims the lease and captures until the stream ends or a limit or failure stops
// it; returns the live monitor result. Listener and poll failures come back in the
// result; failures while claiming, closing or finishing pass on (a run that could
// not be closed stays open for the next claim to recover).
nlohmann::json monitor_live(store::Db& db, platform::HttpTransport& http, const MonitorOptions& options = {});

// The keepalive time-out the monitor asks EventSub for: the interval within 10..30.
int monitor_keepalive_seconds(std::int64_t sample_seconds);

// Finishes the given (else the newest active) experiment once its stream's end is
// at least `minimum_ended_age_seconds` old; otherwise the finish preview, blocked
// with "stream_not_ended" or "stream_end_confirmation_pending" where those hold.
// Null while no finishing operation is installed (experiment_hooks.h).
nlohmann::json finish_completed_experiment(store::Db& db, const std::optional<std::string>& proposal_id = std::nullopt,
                                           const std::optional<std::string>& note = std::nullopt,
                                           double minimum_ended_age_seconds = 0);

}  // namespace corvane::live
