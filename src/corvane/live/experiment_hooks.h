#pragma once
// The experiment operations the live capture calls: binding the accepted experiment
// to the stream being captured and finishing it after the stream. They belong to
// the strategy engine's experiment lifecycle; the program installs them once at
// start-up. An operation left empty does nothing: no binding is made and no
// experiment is finished.
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "corvane/store/db.h"

namespace corvane::live {

struct ExperimentHooks {
  // (stream id) -> binding result (source "live_monitor").
  std::function<nlohmann::json(store::Db&, const std::string& stream_id)> bind_single_active_experiment_to_stream;
  // The id of the newest active experiment, or nothing.
  std::function<std::optional<std::string>(store::Db&)> latest_active_experiment_id;
  // (proposal id) -> binding result for the one stream being captured live.
  std::function<nlohmann::json(store::Db&, const std::string& proposal_id)> bind_experiment_to_current_stream;
  // (proposal id or nothing, stream id or nothing, apply, note or nothing) -> finish result.
  std::function<nlohmann::json(store::Db&, const std::optional<std::string>& proposal_id,
                               const std::optional<std::string>& stream_id, bool apply,
                               const std::optional<std::string>& note)>
      finish_experiment;
};

// The process-wide hooks. Install before any thread runs the live capture.
ExperimentHooks& experiment_hooks();
void set_experiment_hooks(ExperimentHooks hooks);

}  // namespace corvane::live
