/*
 * Backs the two `live` commands, one that judges whether a live capture can start and one that
 * runs it. build_live_preflight gathers the auth status, ids, chat scope, capture lease and
 * accepted experiment into a list of checks, then derives the overall status and the suggested
 * commands from that list. The printed form and the exit code are read from the JSON it returns.
 * cmd_live_monitor does not run the preflight: it turns the arguments into monitor options, hands
 * them to live::monitor_live and reports from the JSON that comes back. The handlers look
 * arguments up by name, so register_live_commands has to declare each option under the matching
 * name.
 */
#include "corvane/app/cli_live.h"

#include <algorithm>
#include <initializer_list>
#include <iostream>

#include <fmt/format.h>

#include "corvane/app/cli.h"
#include "corvane/app/cli_args.h"
#include "corvane/app/cli_auth.h"
#include "corvane/app/cli_format.h"
#include "corvane/app/cli_store.h"
#include "corvane/dashboard/service.h"
#include "corvane/live/capture_lease.h"
#include "corvane/live/live_monitor.h"
#include "corvane/platform/http_client.h"
#include "corvane/platform/interrupt.h"
#include "corvane/platform/process_liveness.h"
#include "corvane/platform/unicode.h"
#include "corvane/reports/live_monitor_report.h"
#include "corvane/reports/readiness.h"
#include "corvane/signals/ombrel.h"
#include "corvane/store/json.h"
#include "corvane/strategy/experiments.h"
#include "corvane/strategy/outcomes.h"
#include "corvane/strategy/recommendations.h"
#include "corvane/twitch/eventsub_listener.h"
#include "corvane/twitch/helix_client.h"

namespace corvane::app {
namespace {

using nlohmann::json;

// Compared as a whole string with each stored scope, so a different case or a longer scope name
// does not count as a match.
constexpr const char* kChatScope = "user:read:chat";
// The suggested login asks for two moderator scopes as well, although the preflight only checks
// for the chat scope.
constexpr const char* kChatScopeCommand =
    "corvane auth twitch-device-start --scope user:read:chat --scope moderator:read:chatters --scope "
    "moderator:read:followers";

// Builds one entry of the preflight list. The status is pass, skip, warn or block, and only warn
// and block change the overall result. The command key is left out when there is nothing to
// suggest, which the later collection of next commands tests with contains.
json check(std::string_view name, std::string_view status, std::string detail, std::string_view command = {}) {
  json item = {{"name", std::string(name)}, {"status", std::string(status)}, {"detail", std::move(detail)}};
  if (!command.empty()) item["command"] = std::string(command);
  return item;
}

// The views only need to live for the call. Strings made inside the braces last until the end of
// the full expression, so they are still there while their text is copied into the result.
std::string concat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view part : parts) out += part;
  return out;
}

// A null, a number or an object counts as blank, just like a string of spaces. The type test has
// to come first, because get_ref throws on a value that is not a string.
bool blank(const json& value) {
  return !value.is_string() || platform::strip(value.get_ref<const std::string&>()).empty();
}

// Whether the experiment names a metric itself: its success-metric text or a
// non-blank item of its experiment record's list.
bool has_explicit_metric(const json& experiment) {
  if (!blank(store::json_member(experiment, "success_metric"))) return true;
  const json& stored = store::json_member(experiment, "experiment_json");
  // The record may be stored as JSON text or already be parsed. Text that does not parse becomes
  // null, which has no metrics list, so the answer is then false instead of an exception.
  const json record = stored.is_string() ? store::try_json_loads(stored.get<std::string>()).value_or(json())
                                         : stored;
  const json& metrics = store::json_member(record, "success_metrics");
  if (!metrics.is_array()) return false;
  // One usable name is enough: ["", " ", "follows"] gives true, while ["", 5] gives false.
  for (const json& item : metrics) {
    if (!blank(item)) return true;
  }
  return false;
}

std::string bool_text(bool value) { return value ? "true" : "false"; }

}  // namespace

// Accepts a JSON array, text holding a JSON array, or plain text split on commas and whitespace;
// anything else gives an empty list. Order and duplicates are kept. For example "user:read:chat,
// moderator:read:chatters" gives two scopes, since the colon is not a separator.
std::vector<std::string> parse_stored_scopes(const json& stored) {
  std::vector<std::string> scopes;
  if (stored.is_array()) {
    for (const json& item : stored) scopes.push_back(shown_text(item));
    return scopes;
  }
  if (!stored.is_string()) return scopes;
  const std::string text = stored.get<std::string>();
  if (platform::strip(text).empty()) return scopes;
  // The recursion goes one level deep at most, because it is entered only with an array and the
  // first branch handles arrays. Text that is valid JSON of another kind goes on to the plain
  // splitting below.
  if (const auto parsed = store::try_json_loads(text); parsed && parsed->is_array()) return parse_stored_scopes(*parsed);
  std::string spaced = text;
  // Turning commas into spaces lets one whitespace split handle "a,b", "a, b" and "a b" alike. The
  // words are views into this copy, so each is copied into the result before the function returns.
  for (char& c : spaced) {
    if (c == ',') c = ' ';
  }
  for (std::string_view word : platform::split_whitespace(spaced)) scopes.emplace_back(word);
  return scopes;
}

// The auth status as the monitor will meet it: the monitor takes TWITCH_CLIENT_ID and
// TWITCH_ACCESS_TOKEN from the environment over the stored ones, so a stored value
// the environment supplies is not missing.
std::string monitor_auth_status(store::Db& db, const json& auth) {
  // A missing status, or one that is not a string, is read as blocked, so an unusable auth result
  // cannot pass for a working one.
  const std::string status = auth.is_object() && auth.value("status", json()).is_string()
                                 ? auth["status"].get<std::string>()
                                 : "blocked";
  // Only a blocked status is judged again, and only when the credentials do load; ok and warn are
  // returned as they are.
  if (status != "blocked" || !twitch::load_credentials(db)) return status;
  std::string worst = "ok";
  for (const json& item : store::json_member(auth, "diagnostics")) {
    const std::string code = item.value("code", "");
    // These codes are set aside because the credentials have just been loaded, so a missing stored
    // value no longer stands in the way. With missing_access_token as the sole diagnostic the
    // result is ok; with a further item of severity warn it is warn.
    if (code == "missing_client_id" || code == "missing_access_token" || code == "ready") continue;
    const std::string severity = item.value("severity", "");
    // A remaining block settles the answer at once, while a warning is only remembered, since a
    // later item may still block.
    if (severity == "block") return "blocked";
    if (severity == "warn") worst = "warn";
  }
  return worst;
}

// Runs every group of checks even after one has blocked, so the user sees all the problems in one
// go. The order of the push_back calls is also the order in which checks are printed and their
// commands suggested.
json build_live_preflight(store::Db& db, const Args& args) {
  const json auth = build_twitch_auth_status(db);
  const std::string auth_status = monitor_auth_status(db, auth);
  const json readiness = reports::readiness_summary(db);
  // The given ids are kept in named locals because the lookups below receive views into them; a
  // temporary would be gone before the view was used. An id that was not given is passed as
  // nullopt.
  const std::optional<std::string> given_broadcaster = text_arg(args, "broadcaster_id");
  const std::optional<std::string> given_user = text_arg(args, "user_id");
  const std::optional<std::string> broadcaster_id = twitch::broadcaster_id_for_eventsub(
      db, given_broadcaster ? std::optional<std::string_view>(*given_broadcaster) : std::nullopt);
  const std::optional<std::string> user_id =
      twitch::user_id_for_eventsub_chat(db, given_user ? std::optional<std::string_view>(*given_user) : std::nullopt);
  const bool include_chat = !flag_arg(args, "no_chat");
  const std::vector<std::string> scopes =
      parse_stored_scopes(store::json_member(store::json_member(auth, "settings"), "scopes"));

  json checks = json::array();
  if (auth_status == "warn") {
    checks.push_back(check("twitch_auth", "warn", "Twitch auth has warnings; monitor may refresh on fetch.",
                           "corvane auth status"));
  } else if (auth_status == "blocked") {
    checks.push_back(check("twitch_auth", "block", "Twitch auth is blocked.", "corvane auth status"));
  } else {
    checks.push_back(check("twitch_auth", "pass", "Twitch auth is configured."));
  }
  if (broadcaster_id) {
    checks.push_back(check("broadcaster_id", "pass", "broadcaster_id=" + *broadcaster_id));
  } else {
    checks.push_back(check("broadcaster_id", "block", "No broadcaster id is configured.", "corvane auth validate"));
  }
  // Starts as the user's wish and is only ever cleared. With --no-chat it is false without
  // blocking anything. Otherwise a missing user id and a missing scope each clear it and add a
  // block, so chat that was asked for but cannot work stops the whole preflight.
  bool chat_ok = include_chat;
  if (include_chat) {
    if (user_id) {
      checks.push_back(check("chat_user_id", "pass", "user_id=" + *user_id));
    } else {
      chat_ok = false;
      checks.push_back(
          check("chat_user_id", "block", "No user id is configured for EventSub chat.", "corvane auth validate"));
    }
    if (std::find(scopes.begin(), scopes.end(), kChatScope) != scopes.end()) {
      checks.push_back(check("chat_scope", "pass", "user:read:chat is present."));
    } else {
      chat_ok = false;
      checks.push_back(check("chat_scope", "block",
                             "user:read:chat is missing; EventSub chat capture will not work.", kChatScopeCommand));
    }
  } else {
    // Neither the user id nor the scope is checked on this path, so a setup without chat rights
    // can still monitor viewers.
    checks.push_back(check("chat_scope", "skip", "Chat capture disabled by --no-chat."));
  }

  const json capture = live::live_capture_status(db);
  const bool running = store::json_truthy(store::json_member(capture, "running"));
  const json& owner_pid = store::json_member(capture, "owner_pid");
  const std::string capture_status = shown_member(capture, "status", "stopped");
  // The order of these branches matters: a running monitor comes first, then an owner whose
  // process is gone, then a stale heartbeat. A dead owner that is also stalled is thus reported
  // with its PID. The leftovers are marked skip, not warn, because the next monitor takes the
  // lease over, and so they leave the overall status alone.
  if (running) {
    checks.push_back(check("automatic_monitor", "pass",
                           concat({"Live acquisition is already running under PID ", shown_text(owner_pid),
                                   "; do not start a second monitor."})));
  } else if (!owner_pid.is_null() && !platform::process_is_alive(owner_pid)) {
    checks.push_back(check("automatic_monitor", "skip",
                           concat({"The previous monitor owner PID ", shown_text(owner_pid),
                                   " is no longer running; the next monitor will recover its lease."})));
  } else if (capture_status == "stalled") {
    checks.push_back(check("automatic_monitor", "skip",
                           "The previous monitor heartbeat is stale; the next monitor will recover its lease."));
  } else {
    checks.push_back(check("automatic_monitor", "skip", "No live acquisition monitor is running yet."));
  }

  const json active = strategy::active_experiments(db, 20);
  // These defaults stand unless exactly one experiment is active. With none or several,
  // can_auto_finish_candidate is false, active_proposal_id is null and success_metrics is empty.
  bool ready = false;
  json active_id = nullptr;
  json metrics = json::array();
  // Having none or too many is a warning and not a block, because samples can be captured without
  // an experiment; only the outcome automation needs a single one.
  if (active.empty()) {
    checks.push_back(check("active_experiment", "warn",
                           "No accepted experiment is waiting; live monitor will still collect baseline data.",
                           "corvane experiment start --rank 1"));
  } else if (active.size() > 1) {
    checks.push_back(check(
        "active_experiment", "warn",
        concat({std::to_string(active.size()),
                " accepted experiments are waiting; choose exactly one before outcome automation."}),
        "corvane experiment status"));
  } else {
    const json& experiment = active[0];
    const std::string id = shown_member(experiment, "id");
    active_id = id;
    checks.push_back(check("active_experiment", "pass", "One accepted experiment is selected: " + id + "."));
    // A missing reservation status is treated as timing_unknown, so it warns. The values bound and
    // ready add no check here, and they are the only two that let ready become true below.
    const std::string reservation = shown_member(experiment, "reservation_status", "timing_unknown");
    if (reservation == "context_mismatch") {
      const auto target = strategy::proposal_target_category(experiment);
      checks.push_back(check("experiment_context", "warn",
                             concat({"The accepted experiment target differs from the current channel context (",
                                     target.value_or("unknown"), " -> ",
                                     shown_member(experiment, "current_context_category", "unknown"),
                                     "); keep it only if the original target is still planned."}),
                             "corvane experiment status"));
    } else if (reservation == "expired") {
      checks.push_back(check("experiment_reservation", "warn",
                             "The accepted experiment reservation has expired and cannot auto-bind.",
                             "corvane experiment cancel --json"));
    } else if (reservation == "timing_unknown") {
      checks.push_back(check("experiment_reservation", "warn",
                             "The accepted experiment has no reliable reservation time and cannot auto-bind.",
                             "corvane experiment cancel --json"));
    }
    const bool decided = has_text(experiment, "decided_at");
    if (decided) {
      checks.push_back(check("experiment_decision_time", "pass", concat({"accepted_at=", shown_member(experiment, "decided_at")})));
    } else {
      checks.push_back(check("experiment_decision_time", "warn",
                             "The accepted experiment has no auditable decision timestamp.",
                             "corvane experiment status"));
    }
    // The proposal's metrics are looked up only when the experiment names one itself. Otherwise
    // the list stays empty, whatever the lookup would have returned, and automatic learning is
    // reported as disabled.
    if (has_explicit_metric(experiment)) {
      for (const std::string& metric : strategy::proposal_success_metrics(db, id)) metrics.push_back(metric);
    }
    // Tested on the list and not on has_explicit_metric, because the experiment may name a metric
    // for which the lookup still returns nothing.
    if (!metrics.empty()) {
      std::string joined;
      for (const json& metric : metrics) {
        if (!joined.empty()) joined += ", ";
        joined += metric.get<std::string>();
      }
      checks.push_back(check("experiment_metric", "pass", "Measurable success metric(s): " + joined));
    } else {
      checks.push_back(check("experiment_metric", "warn",
                             "The selected experiment has no measurable success metric; automatic outcome learning "
                             "is disabled.",
                             "corvane experiment status"));
    }
    // Needs a decision time, at least one metric and a usable reservation, all together. The
    // binding checks that follow can only clear this value, never set it. An expired reservation
    // therefore stays false even when its stream turns out to be eligible.
    ready = decided && !metrics.empty() && (reservation == "bound" || reservation == "ready");
    // An experiment already tied to a stream is not tested against the adoption window. It must
    // instead show when and by what it was bound; lacking either one clears ready.
    if (has_text(experiment, "target_stream_id")) {
      if (has_text(experiment, "experiment_bound_at") && has_text(experiment, "experiment_binding_source")) {
        checks.push_back(check("experiment_binding_audit", "pass",
                               concat({"bound_at=", shown_member(experiment, "experiment_bound_at"), " source=",
                                       shown_member(experiment, "experiment_binding_source")})));
      } else {
        ready = false;
        checks.push_back(check("experiment_binding_audit", "warn",
                               "The experiment target lacks binding timestamp/source metadata; automatic learning is "
                               "disabled.",
                               "corvane report outcome-audit --json"));
      }
    } else {
      // Without a target, the experiment is judged against the streams now open. One stream must
      // be eligible for adoption, and several clear ready because there is no telling which one is
      // meant. With no open stream no check is added and ready keeps its value, since the binding
      // can still come later.
      const std::vector<std::string> current = strategy::verified_current_stream_ids(db);
      if (current.size() == 1) {
        const json adoption = strategy::experiment_adoption_status(db, id, current[0]);
        if (shown_member(adoption, "status") == "eligible") {
          checks.push_back(check("experiment_window", "pass",
                                 concat({"The current stream is inside the adoption window until ",
                                         shown_member(adoption, "deadline"), "."})));
        } else {
          ready = false;
          checks.push_back(check("experiment_window", "warn",
                                 "The current stream is outside a safe experiment binding window; it will remain "
                                 "observational.",
                                 "corvane experiment status"));
        }
      } else if (current.size() > 1) {
        ready = false;
        checks.push_back(check("experiment_window", "warn",
                               "Multiple open own-channel streams prevent a safe experiment binding.",
                               "corvane db doctor"));
      }
    }
  }

  // One block outweighs any number of warnings, and pass and skip count for nothing. Checks of
  // pass, warn and skip give warn; adding a single block gives blocked.
  bool any_block = false;
  bool any_warn = false;
  for (const json& item : checks) {
    any_block = any_block || item["status"] == "block";
    any_warn = any_warn || item["status"] == "warn";
  }
  const std::string status = any_block ? "blocked" : any_warn ? "warn" : "ok";
  std::vector<std::string> commands;
  // Starting the monitor is suggested first, but not while something blocks it or while one is
  // already running.
  if (status != "blocked" && !running) commands.emplace_back("corvane live monitor");
  // Several checks may suggest the same command: when both the broadcaster id and the user id are
  // missing, each names `corvane auth validate`. That is why the list goes through dedupe_strings
  // before it is returned.
  for (const json& item : checks) {
    if (item.contains("command")) commands.push_back(item["command"].get<std::string>());
  }
  json scope_list = json::array();
  for (const std::string& scope : scopes) scope_list.push_back(scope);

  // can_monitor reflects blocks only and stays true while another monitor is running, so a caller
  // deciding whether to start one has to read monitor_already_running too.
  return {{"status", status},
          {"can_monitor", status != "blocked"},
          {"monitor_already_running", running},
          {"monitor_status", capture_status},
          {"monitor_owner_pid", owner_pid},
          {"monitor_heartbeat_at", store::json_member(capture, "heartbeat_at")},
          {"can_capture_chat", chat_ok},
          {"can_auto_finish_candidate", ready && status != "blocked"},
          {"active_experiment_count", active.size()},
          {"active_proposal_id", active_id},
          {"success_metrics", metrics},
          {"broadcaster_id", broadcaster_id ? json(*broadcaster_id) : json(nullptr)},
          {"user_id", user_id ? json(*user_id) : json(nullptr)},
          {"include_chat", include_chat},
          {"scopes", scope_list},
          {"checks", checks},
          {"auth_status", auth_status},
          {"readiness_status", store::json_member(readiness, "status")},
          {"next_commands", dedupe_strings(commands)}};
}

// Works from the JSON alone, so the text and the --json form cannot disagree. The ids are null
// when none was found, and the fallback text shows them as missing.
void print_live_preflight(const json& preflight) {
  std::cout << "Live monitor preflight:\n"
            << "- status: " << shown_member(preflight, "status") << "\n"
            << "- can_monitor: " << bool_text(store::json_truthy(store::json_member(preflight, "can_monitor"))) << "\n"
            << "- monitor_already_running: "
            << bool_text(store::json_truthy(store::json_member(preflight, "monitor_already_running"))) << "\n"
            << "- can_capture_chat: " << bool_text(store::json_truthy(store::json_member(preflight, "can_capture_chat")))
            << "\n"
            << "- can_auto_finish_candidate: "
            << bool_text(store::json_truthy(store::json_member(preflight, "can_auto_finish_candidate"))) << "\n"
            << "- broadcaster_id: " << shown_member(preflight, "broadcaster_id", "missing") << "\n"
            << "- user_id: " << shown_member(preflight, "user_id", "missing") << "\n"
            << "Checks:\n";
  for (const json& item : store::json_member(preflight, "checks")) {
    std::cout << "- [" << shown_member(item, "status") << "] " << shown_member(item, "name") << ": "
              << shown_member(item, "detail") << "\n";
  }
  const json& commands = store::json_member(preflight, "next_commands");
  if (commands.is_array() && !commands.empty()) {
    std::cout << "Next commands:\n";
    for (const json& command : commands) std::cout << "- " << shown_text(command) << "\n";
  }
}

int cmd_live_preflight(const Args& args) {
  store::Db db = open_db_for_reading(args);
  const json preflight = build_live_preflight(db, args);
  if (flag_arg(args, "json")) {
    print_json(preflight);
  } else {
    print_live_preflight(preflight);
  }
  // Warnings still exit with 0, so a script can chain the monitor after the preflight and be
  // stopped only by a block.
  return preflight["status"] == "blocked" ? 1 : 0;
}

// Exits with 0 when something was captured, 1 when nothing was or the run could not be kept, and
// 130 when it was interrupted.
int cmd_live_monitor(const Args& args) {
  live::MonitorOptions options;
  options.broadcaster_id = text_arg(args, "broadcaster_id");
  options.user_id = text_arg(args, "user_id");
  options.include_chat = !flag_arg(args, "no_chat");
  options.use_eventsub = !flag_arg(args, "no_eventsub");
  // The default repeats the one given at registration, so the handler also works with arguments
  // that do not carry the option. The two limits below have no default and stay empty when not
  // given.
  options.sample_seconds = int_arg(args, "sample_seconds", 60);
  options.max_seconds = optional_int_arg(args, "max_seconds");
  options.max_samples = optional_int_arg(args, "max_samples");
  // The flag is negative, so the address is filled in unless the user opts out; with the flag the
  // option keeps its initial value.
  if (!flag_arg(args, "no_ombrel_backup")) options.ombrel_url = signals::default_recent_url();
  options.auto_finish = !flag_arg(args, "no_auto_finish");
  options.proposal_id = text_arg(args, "proposal_id");
  options.note = text_arg(args, "note");

  store::Db db = open_db(args);
  platform::CurlTransport http;
  // Declared outside the try block because the reporting below needs it after the polling object
  // has been destroyed.
  json result;
  try {
    // Lives only as long as the monitor call. Leaving the block destroys it, also when an
    // exception passes through, so the polling does not reach into the reporting that follows.
    platform::InterruptPolling polling;
    result = live::monitor_live(db, http, options);
  } catch (const platform::Interrupted&) {
    std::cout << platform::stopped_message("live monitor") << "\n";
    // An interrupted run returns here, before any report is written or JSON printed, because there
    // is no result to show. 130 is the shell convention of 128 plus signal 2 for an interrupt.
    return 130;
  }
  // Written before the exit code is worked out, so a run that lost its lease or captured nothing
  // still leaves a report.
  if (!flag_arg(args, "no_write_report")) reports::write_live_monitor_reports(result);

  // A reference into result, as are the listener and sample list below, so result must not be
  // changed or moved from while they are in use.
  const json& finish = store::json_member(result, "finish");
  const std::string finish_status = shown_member(finish, "status");
  // A count that is absent or does not read as an integer becomes 0, which also means it cannot
  // make the run count as captured.
  const std::int64_t samples = store::safe_int(store::json_member(result, "sample_count")).value_or(0);
  if (flag_arg(args, "json")) {
    print_json(result);
  } else {
    std::cout << "live monitor: samples=" << samples
              << " offline_events=" << store::safe_int(store::json_member(result, "offline_events")).value_or(0)
              << " stop=" << shown_member(result, "stop_reason", "unknown") << "\n";
    const json& listener = store::json_member(result, "eventsub");
    if (listener.is_object()) {
      std::cout << "eventsub: notifications=" << store::safe_int(store::json_member(listener, "notifications")).value_or(0)
                << " applied=" << store::safe_int(store::json_member(listener, "applied")).value_or(0)
                << " keepalives=" << store::safe_int(store::json_member(listener, "keepalives")).value_or(0) << "\n";
    }
    if (finish.is_object()) {
      std::cout << "finish: " << finish_status << " reason=" << shown_member(finish, "reason")
                << " proposal=" << shown_member(finish, "proposal_id", "none")
                << " stream=" << shown_member(finish, "stream_id", "none")
                << " outcome=" << shown_member(finish, "outcome_id", "none") << "\n";
    }
    const json& sample_list = store::json_member(result, "samples");
    // The emptiness test protects back(), which is undefined on an empty array.
    if (sample_list.is_array() && !sample_list.empty()) {
      const json& last = sample_list.back();
      std::cout << "last sample: " << shown_member(last, "status")
                << " viewers=" << shown_member(last, "viewer_count", "n/a")
                << " stream=" << shown_member(last, "stream_id", "none") << "\n";
    }
  }
  // A monitor whose run another process ended did not finish its capture, whatever it sampled.
  if (store::json_truthy(store::json_member(result, "lease_lost"))) {
    // Goes to stderr, so the JSON already printed on stdout stays parseable. This test comes
    // before the captured one: a run with 40 samples that lost its lease still exits with 1.
    std::cerr << "live monitor lost its capture lease: " << shown_member(finish, "message") << "\n";
    return 1;
  }
  // Nor did one whose store file vanished under it: what it sampled since went
  // nowhere, and its run stays open in the moved file.
  if (shown_member(result, "stop_reason") == live::STORE_FILE_MOVED_STOP_REASON) {
    std::cerr << "error: " << shown_member(result, "error") << "\n";
    return 1;
  }
  // Either an outcome or a sample is enough. No samples with already_applied exits with 0, and 3
  // samples with no outcome do too; no samples and any other finish status exits with 1.
  const bool captured = finish_status == "applied" || finish_status == "already_applied" || samples > 0;
  // A run that got nothing says why (the stop reason alone does not), as the JSON form does.
  const std::string error = shown_member(result, "error");
  if (!captured && !error.empty() && !flag_arg(args, "json")) {
    std::cerr << "error: " << dashboard::with_corvane_hints(error) << "\n";
  }
  return captured ? 0 : 1;
}

// Options are declared with dashes and read with underscores, so --no-chat is looked up as
// no_chat. Renaming one here means changing the lookup in its handler as well.
void register_live_commands(CommandParser& parser) {
  Command& live = parser.command("live");
  Command& preflight = live.command("preflight", "Check readiness before starting live monitor");
  preflight.arg("--broadcaster-id");
  preflight.arg("--user-id");
  // Has the same name and sense as in the monitor command. Passing it to both makes the preflight
  // judge the capture that will really be run.
  preflight.arg("--no-chat").flag().help("Do not require chat capture scope");
  preflight.arg("--json").flag();
  preflight.handler(cmd_live_preflight);

  Command& monitor = live.command("monitor", "Capture live viewer samples, EventSub chat, and safe outcome");
  monitor.arg("--broadcaster-id");
  monitor.arg("--user-id").help("User ID that granted user:read:chat for chat subscriptions");
  monitor.arg("--no-chat").flag().help("Do not subscribe to channel.chat.message");
  monitor.arg("--no-eventsub").flag().help("Only poll Helix live viewer samples");
  monitor.arg("--sample-seconds").integer().default_value(60);
  // Neither limit gets a default, which is how the handler can tell a limit that was not given
  // from one that was.
  monitor.arg("--max-seconds").integer();
  monitor.arg("--max-samples").integer();
  monitor.arg("--no-ombrel-backup").flag().help("Disable filtered OMBREL recent-chat backup polling");
  monitor.arg("--no-auto-finish").flag().help("Do not auto-record an outcome after an ended safe match");
  monitor.arg("--proposal-id");
  monitor.arg("--note");
  monitor.arg("--no-write-report").flag().help("Do not write reports/live-monitor-latest.*");
  monitor.arg("--json").flag();
  monitor.handler(cmd_live_monitor);
}

}  // namespace corvane::app
