/*
 * Runs the work that follows a finished stream as one sequence and reports it as JSON or as text.
 * The workflow refuses to start during a live capture. Otherwise it records a baseline, imports,
 * fetches, links chat, refreshes outcomes and then tries to finish the experiment, in that order
 * because the finish can rely on the one stream whose dashboard data the earlier steps changed.
 * Failed imports, fetches and links become step objects with an error status, so the later steps
 * still run. The steps share one database connection, so each failure must be rolled back before
 * the next step writes. The printed text, the Markdown summary and the JSON output draw on the
 * same result object.
 */
#include "corvane/app/cli_post_stream.h"

#include <algorithm>
#include <initializer_list>
#include <iostream>
#include <map>
#include <memory>

#include <fmt/format.h>

#include "corvane/app/cli.h"
#include "corvane/app/cli_args.h"
#include "corvane/app/cli_format.h"
#include "corvane/app/cli_ingest.h"
#include "corvane/app/cli_import_scan.h"
#include "corvane/app/cli_store.h"
#include "corvane/live/capture_lease.h"
#include "corvane/platform/clipboard.h"
#include "corvane/platform/http_client.h"
#include "corvane/platform/unicode.h"
#include "corvane/signals/chat_import.h"
#include "corvane/signals/dashboard_discovery.h"
#include "corvane/signals/dashboard_import.h"
#include "corvane/store/missing_data.h"
#include "corvane/store/timeutil.h"
#include "corvane/store/values.h"
#include "corvane/strategy/experiments.h"
#include "corvane/strategy/outcomes.h"
#include "corvane/twitch/collectors.h"

namespace corvane::app {
namespace {

using nlohmann::json;

// Goes into the JSON form of a refused run; the text form has its own wording in print_refusal.
constexpr const char* kCaptureActiveMessage =
    "The live monitor is still collecting this stream; post-stream writes were not started.";
// Stored with the missing-data item that fetch_step records when a fetch throws.
constexpr const char* kFetchWorkaround = "Retry after auth/network recovery or import dashboard data where supported.";

// Built on the first call and shared afterwards. print_text shows at most six markers, which is
// the present number, so a seventh would reach the JSON output but not the text.
const std::vector<std::string>& expected_text_markers() {
  static const std::vector<std::string> markers = {"ライブ開始通知", "エンゲージ数",    "平均視聴者数",
                                                   "最大視聴者数",   "Average viewers", "Peak viewers"};
  return markers;
}

// Used for an empty clipboard and for text that nothing matched. print_text looks for the guidance
// under those two statuses, while the Markdown summary prints it for a step that has it, whatever
// the status.
void add_guidance(json& step) {
  step["guidance"] = CLIPBOARD_GUIDANCE;
  step["expected_text_markers"] = expected_text_markers();
  step["next_command"] = "corvane post-stream";
}

// A rollback discards everything uncommitted on the connection, not just the writes of the call
// that failed. Work of an earlier step that has to survive must therefore be committed before the
// next step runs.
void rollback_open(store::Db& db) {
  if (db.in_transaction()) db.rollback();
}

// Keeps an entry in the step list for a stage that was switched off. With --skip-fetch a single
// "twitch_fetch" entry stands in for the five separate fetch steps.
json skipped(std::string_view name) { return {{"name", name}, {"status", "skipped"}}; }

// The finish statuses that count as success. They decide the exit code and whether failed steps
// turn the overall status into "partial".
bool is_success(std::string_view finish_status) {
  return finish_status == "ready" || finish_status == "applied" || finish_status == "already_applied";
}

// A member that safe_int gets no number from counts as 0, so the summaries can print it without
// checking first.
std::int64_t count_member(const json& record, const char* key) {
  return store::safe_int(store::json_member(record, key)).value_or(0);
}

// Returns a copy, and an empty array for null or another type, so callers can loop over the result
// without a check.
json list_or_empty(const json& value) { return value.is_array() ? value : json::array(); }

// ---- steps --------------------------------------------------------------------------

json clipboard_step(store::Db& db, const PostStreamServices& services) {
  // The step ends as skipped, error, empty, ok or no_match. Of these, error alone sets has_errors
  // for the whole run.
  json step = {{"name", "clipboard_ingest"}};
  std::string text;
  try {
    text = services.clipboard();
  } catch (const platform::ClipboardUnavailable& e) {
    // A machine without a clipboard has nothing to import; the rest of the run stands.
    step["status"] = "skipped";
    step["reason"] = e.reason();
    return step;
  } catch (const std::exception& e) {
    // Unlike an unavailable clipboard, another failure to read it is an error: the run then exits
    // with 1 even when the finish succeeds.
    step["status"] = "error";
    step["error"] = e.what();
    return step;
  }
  // The stripped copy serves just for this test, so text made of blanks counts as empty. The
  // importers below receive the text as it was copied.
  if (platform::strip(text).empty()) {
    step["status"] = "empty";
    add_guidance(step);
    return step;
  }
  const std::string source(signals::DASHBOARD_TEXT_SOURCE_NAME);
  json errors = json::array();
  std::int64_t streams = 0;
  std::int64_t notifications = 0;
  // Both importers read the same text, since it may hold either kind of data. Each has its own try
  // block, so a failure in the first does not keep the second from running.
  try {
    streams = signals::import_stream_analytics_text_content(db, text, source);
  } catch (const std::exception& e) {
    // Clears the transaction the first importer may have left open; otherwise its partial writes
    // could be committed along with those of the second.
    rollback_open(db);
    errors.push_back({{"kind", "stream_analytics_text"}, {"error", e.what()}});
  }
  try {
    notifications = signals::import_notification_text_content(db, text, source);
  } catch (const std::exception& e) {
    rollback_open(db);
    errors.push_back({{"kind", "notification_text"}, {"error", e.what()}});
  }
  step["stream_analytics_text"] = streams;
  step["notification_text"] = notifications;
  step["errors"] = errors;
  // An error outranks imported rows: with 3 streams read and a failed notification import, the
  // status is "error" while stream_analytics_text still shows 3.
  if (!errors.empty()) {
    step["status"] = "error";
  } else if (streams > 0 || notifications > 0) {
    step["status"] = "ok";
  } else {
    step["status"] = "no_match";
    add_guidance(step);
  }
  return step;
}

// The kinds scan_step hands to import_candidate. Files of another kind are still counted in
// kind_counts and skipped_files, so a new kind has to be added here before it is imported.
bool importable(const std::string& kind) {
  return kind == signals::STREAM_ANALYTICS_CSV_KIND || kind == signals::STREAM_ANALYTICS_TEXT_KIND ||
         kind == signals::NOTIFICATION_CSV_KIND || kind == signals::NOTIFICATION_TEXT_KIND || kind == CHAT_FILE_KIND;
}

json scan_step(store::Db& db, const Args& args) {
  json step = {{"name", "scan_ingest"}};
  std::vector<std::filesystem::path> paths;
  for (const std::string& item : list_arg(args, "scan_path")) paths.emplace_back(item);
  // The flag takes effect when no --scan-path was given. Paths named on the command line are used
  // as they are; with neither paths nor flag, local_import_folders supplies the folders.
  const bool default_roots = paths.empty() && flag_arg(args, "scan_downloads");
  if (paths.empty()) paths = default_roots ? default_import_scan_roots() : local_import_folders();
  // The default roots are not listed, so a result without scan_paths means that those roots were
  // used.
  if (!default_roots) {
    json listed = json::array();
    for (const auto& path : paths) listed.push_back(path.string());
    step["scan_paths"] = listed;
  }
  std::vector<ImportCandidate> candidates;
  try {
    // Out-of-range options are raised to the nearest usable value instead of being refused: -3
    // days becomes 0, and a limit of 0 becomes 1.
    candidates = scan_import_files(paths, std::max<std::int64_t>(0, int_arg(args, "scan_days", 30)),
                                   std::max<std::int64_t>(1, int_arg(args, "scan_limit", 80)));
  } catch (const std::exception& e) {
    step["status"] = "error";
    step["error"] = e.what();
    return step;
  }
  json kind_counts = json::object();
  json imported_files = json::array();
  json errors = json::array();
  std::int64_t recognized = 0, rows = 0, skipped_files = 0, error_count = 0;
  for (const ImportCandidate& candidate : candidates) {
    // Counted before the importable check, so kind_counts adds up to scanned_files, unsupported
    // kinds included.
    kind_counts[candidate.kind] = kind_counts.value(candidate.kind, 0) + 1;
    if (!importable(candidate.kind)) {
      ++skipped_files;
      continue;
    }
    ++recognized;
    // One try block per file, so a file that cannot be imported does not end the scan.
    try {
      const std::int64_t added = import_candidate(db, candidate);
      rows += added;
      // Keeps a sample of at most ten files, in which files without new rows can take only the
      // first five places. With seven such files followed by six that added rows, five of the
      // first group and five of the second are listed.
      if ((added > 0 || imported_files.size() < 5) && imported_files.size() < 10) {
        imported_files.push_back({{"kind", candidate.kind}, {"path", candidate.path}, {"rows", added}});
      }
    } catch (const std::exception& e) {
      rollback_open(db);
      // Counts each failure, while the errors list stops at five entries to keep the report short.
      ++error_count;
      if (errors.size() < 5) errors.push_back({{"kind", candidate.kind}, {"path", candidate.path}, {"error", e.what()}});
    }
  }
  step["scanned_files"] = candidates.size();
  step["recognized_files"] = recognized;
  step["imported_rows"] = rows;
  step["skipped_files"] = skipped_files;
  step["kind_counts"] = kind_counts;
  step["imported_files"] = imported_files;
  step["errors"] = errors;
  // The first match wins, from most to least serious. One failed file makes the step an error even
  // if others added rows; recognized files that added nothing give "no_new_rows"; three files of
  // unsupported kinds give "no_supported_files"; no files at all give "empty".
  if (error_count > 0) {
    step["status"] = "error";
  } else if (rows > 0) {
    step["status"] = "imported";
  } else if (recognized > 0) {
    step["status"] = "no_new_rows";
  } else if (!candidates.empty()) {
    step["status"] = "no_supported_files";
  } else {
    step["status"] = "empty";
  }
  return step;
}

// Returns null when no open item has that name. The rowid decides between items with the same
// last_seen_at, so the later row wins.
json newest_open_item(store::Db& db, std::string_view data_name) {
  const auto row = db.query_one(
      "SELECT data_name, failure_reason, possible_workaround, priority FROM missing_data"
      " WHERE data_name = ? AND status = 'open' ORDER BY last_seen_at DESC, rowid DESC LIMIT 1",
      {store::Value(std::string(data_name))});
  return row ? row->to_json() : json();
}

json fetch_step(store::Db& db, const std::string& name, const std::function<std::int64_t()>& collect) {
  // Stays at -1 until collect returns, so an exception and a negative return value both end in the
  // error branch below.
  std::int64_t count = -1;
  try {
    count = collect();
  } catch (const std::exception& e) {
    // The rollback comes first, so the failed fetch's partial writes are gone before the
    // missing-data item is written.
    rollback_open(db);
    store::MissingOptions options;
    options.possible_workaround = kFetchWorkaround;
    options.priority = "high";
    store::upsert_missing(db, name, "Post-stream completion needs " + name + " from Twitch Helix.", "twitch_helix",
                          e.what(), options);
  }
  json step = {{"name", name}};
  if (count >= 0) {
    step["status"] = "ok";
    step["count"] = count;
    return step;
  }
  step["status"] = "error";
  // Tries the fetch's own item first and then the two causes that fetches have in common, and
  // attaches the first one still open. If none is open, the step reports an error without
  // missing_data.
  for (const std::string_view item : {std::string_view(name), std::string_view("twitch_token_refresh"),
                                      std::string_view("twitch_api_credentials")}) {
    json found = newest_open_item(db, item);
    if (!found.is_null()) {
      step["missing_data"] = std::move(found);
      break;
    }
  }
  return step;
}

std::vector<json> twitch_steps(store::Db& db, const Args& args) {
  // One transport serves all five fetches. The lambdas may hold it by reference because fetch_step
  // calls them before this function returns.
  platform::CurlTransport http;
  // Keeps the page size within 1 to 100: 250 becomes 100 and 0 becomes 1. The video count further
  // down has a lower bound here but no upper one.
  const std::int64_t first = std::clamp<std::int64_t>(int_arg(args, "first", 100), 1, 100);
  const std::int64_t days = std::max<std::int64_t>(1, int_arg(args, "days", 7));
  twitch::VideosQuery videos;
  videos.first = std::max<std::int64_t>(1, int_arg(args, "video_first", 100));
  videos.period = "all";
  videos.video_type = "archive";
  // Elements of a braced list are evaluated from left to right, so the fetches run, and later
  // appear in the report, in this order.
  return {
      fetch_step(db, "twitch_channel_info", [&] { return twitch::fetch_channel_info(db, http); }),
      fetch_step(db, "twitch_followers", [&] { return twitch::fetch_followers(db, http, std::nullopt, first); }),
      fetch_step(db, "twitch_chatters",
                 [&] { return twitch::fetch_chatters(db, http, std::nullopt, std::nullopt, first); }),
      fetch_step(db, "twitch_clips", [&] { return twitch::fetch_clips(db, http, std::nullopt, first, days); }),
      fetch_step(db, "twitch_videos", [&] { return twitch::fetch_videos(db, http, videos); }),
  };
}

json chat_link_step(store::Db& db, const Args& args) {
  json step = {{"name", "chat_link"}};
  try {
    signals::ChatLinkOptions options;
    options.dry_run = false;
    options.grace_seconds = static_cast<double>(int_arg(args, "grace_seconds", 300));
    const auto hours = args.find("open_window_hours");
    // Read directly because the option may be fractional, such as 1.5, which an integer reading
    // would lose. An absent or non-numeric value gives 12 hours.
    options.open_window_hours = hours != args.end() && hours->is_number() ? hours->get<double>() : 12.0;
    options.limit = int_arg(args, "link_limit", 5000);
    options.sync = true;
    const json result = signals::link_chat_messages_to_sessions(db, options);
    // Commits what the linker left open; otherwise a rollback_open in a later step would throw the
    // new links away.
    if (db.in_transaction()) db.commit();
    for (auto it = result.begin(); it != result.end(); ++it) step[it.key()] = it.value();
    // Set again after the copy, because a "name" or "status" member in the linker's result would
    // have overwritten the step's own.
    step["name"] = "chat_link";
    step["status"] = "ok";
  } catch (const std::exception& e) {
    rollback_open(db);
    step["status"] = "error";
    step["error"] = e.what();
  }
  return step;
}

// Runs after the imports, fetches and chat linking, so outcomes that lacked data are looked at
// again with whatever those steps added. An empty result is "no_change", not an error.
json outcome_refresh_step(store::Db& db) {
  json step = {{"name", "outcome_refresh"}};
  try {
    const json refreshed = strategy::refresh_insufficient_outcomes(db, 100, std::nullopt, "post_stream");
    step["status"] = refreshed.empty() ? "no_change" : "updated";
    step["count"] = refreshed.size();
    step["outcomes"] = refreshed;
  } catch (const std::exception& e) {
    rollback_open(db);
    step["status"] = "error";
    step["error"] = e.what();
  }
  return step;
}

// Names the stream that is new or has a different version, provided there is exactly one. From {A:
// "t1:5"} to {A: "t1:5", B: "t2:9"} the answer is B; if A had also become "t1:7", there would be
// none. Streams that are only in the earlier map are ignored.
std::optional<std::string> changed_stream(const std::map<std::string, std::string>& before,
                                          const std::map<std::string, std::string>& after) {
  std::optional<std::string> found;
  for (const auto& [stream, version] : after) {
    const auto old = before.find(stream);
    if (old != before.end() && old->second == version) continue;
    // A second changed stream makes the choice ambiguous, so no stream is suggested rather than
    // the first one found.
    if (found) return std::nullopt;
    found = stream;
  }
  return found;
}

// Both lists must hold one count per entry of COLLECTION_COUNT_KEYS, in that order, because values
// are matched by position. Going from 40 to 43 gives a delta of 3; unchanged counts are left out,
// so an empty object means nothing changed.
json collection_delta(const std::vector<std::int64_t>& before, const std::vector<std::int64_t>& after) {
  json delta = json::object();
  for (std::size_t i = 0; i < COLLECTION_COUNT_KEYS.size(); ++i) {
    if (before[i] == after[i]) continue;
    delta[std::string(COLLECTION_COUNT_KEYS[i])] = {
        {"before", before[i]}, {"after", after[i]}, {"delta", after[i] - before[i]}};
  }
  return delta;
}

// Cuts the readiness summary down to the seven members that a refused run also reports, so readers
// of the JSON find the same shape in both cases.
json readiness_part(const json& summary) {
  // The deduced return type is a value, not a reference, so the temporary fallback passed by the
  // caller is copied before it goes away.
  const auto member = [&](const char* key, const json& fallback) {
    const json& value = store::json_member(summary, key);
    return value.is_null() ? fallback : value;
  };
  return {{"status", store::json_member(summary, "status")},
          {"usable_v1", store::json_member(summary, "usable_v1")},
          {"usability_level", store::json_member(summary, "usability_level")},
          {"blockers", member("blockers", json::array())},
          {"warnings", member("warnings", json::array())},
          {"next_commands", member("next_commands", json::array())},
          {"counts", member("counts", json::object())}};
}

// Adds the follow-up to the finish status before the readiness commands. The JSON output carries
// the full list, while print_text shows the first five and the Markdown summary the first eight.
std::vector<std::string> next_commands(const json& finish, const json& readiness) {
  std::vector<std::string> commands;
  const std::string status = shown_member(finish, "status");
  // post-stream calls finish_experiment with apply set, which experiment complete does only when
  // given --apply.
  if (status == "ready") commands.emplace_back("corvane post-stream");
  if (status == "blocked" && shown_member(finish, "reason") == "no_active_experiment") {
    commands.emplace_back("corvane experiment start --rank 1");
  }
  if (status == "applied" || status == "already_applied") commands.emplace_back("corvane propose today --provider rules");
  for (const json& command : list_or_empty(store::json_member(readiness, "next_commands"))) {
    if (command.is_string()) commands.push_back(command.get<std::string>());
  }
  return dedupe_strings(commands);
}

void print_refusal(const json& result) {
  const json& finish = result["finish"];
  std::cout << "post-stream workflow: blocked reason=" << shown_member(finish, "reason")
            << " stream=" << shown_member(finish, "stream_id", "none") << "\n"
            << "The live monitor is still collecting this stream; retry after it ends.\n";
}

// The result must already contain finish, steps, report_paths and next_commands, since indexing a
// const JSON object with a missing key is not allowed. The raw counts and the full readiness
// summary come separately because the shared print functions take those forms.
void print_text(const json& result, const std::vector<std::int64_t>& before, const std::vector<std::int64_t>& after,
                const json& readiness_summary) {
  const json& finish = result["finish"];
  std::cout << "post-stream workflow: " << shown_member(result, "status")
            << " finish=" << shown_member(finish, "status") << " reason=" << shown_member(finish, "reason") << "\n"
            << "steps:\n";
  for (const json& step : result["steps"]) {
    std::cout << "- " << shown_member(step, "name") << ": " << shown_member(step, "status");
    // Steps carry different counters, so just the keys a step has are printed; a Twitch fetch
    // shows count, a scan its file and row numbers.
    for (const char* key : {"count", "scanned_files", "recognized_files", "imported_rows", "skipped_files"}) {
      if (step.contains(key)) std::cout << " " << key << "=" << shown_member(step, key);
    }
    if (step.contains("stream_analytics_text") || step.contains("notification_text")) {
      std::cout << " stream_analytics_text=" << count_member(step, "stream_analytics_text")
                << " notification_text=" << count_member(step, "notification_text");
    }
    if (step.value("status", "") == "error" && step.contains("missing_data")) {
      std::cout << " missing_data=" << shown_member(step["missing_data"], "data_name");
    }
    std::cout << "\n";
    const std::string status = step.value("status", "");
    if ((status == "empty" || status == "no_match") && step.contains("guidance")) {
      std::string markers;
      const json listed = list_or_empty(store::json_member(step, "expected_text_markers"));
      for (std::size_t i = 0; i < listed.size() && i < 6; ++i) {
        if (i) markers += ", ";
        markers += shown_text(listed[i]);
      }
      std::cout << "  guidance: " << shown_member(step, "guidance") << "\n"
                << "  expected markers: " << markers << "\n";
    }
  }
  print_collection_delta(before, after);
  std::cout << "finish proposal: " << shown_member(finish, "proposal_id", "none") << "\n"
            << "finish stream: " << shown_member(finish, "stream_id", "none") << "\n";
  if (has_text(finish, "outcome_id")) std::cout << "outcome: " << shown_member(finish, "outcome_id") << "\n";
  // Lists the streams the finish returned as candidates, giving the user the ids that --stream-id
  // accepts.
  const json candidates = list_or_empty(store::json_member(finish, "candidates"));
  if (!candidates.empty()) {
    std::cout << "Candidates:\n";
    for (const json& candidate : candidates) {
      std::cout << "- " << shown_member(candidate, "stream_id") << " " << shown_member(candidate, "session_date") << " "
                << shown_member(candidate, "title") << "\n";
    }
  }
  print_readiness_status(readiness_summary);
  const json& paths = result["report_paths"];
  if (!paths.empty()) {
    std::cout << "reports:\n";
    for (const json& path : paths) std::cout << "- " << shown_text(path) << "\n";
  }
  const json& commands = result["next_commands"];
  if (!commands.empty()) {
    std::cout << "Next:\n";
    for (std::size_t i = 0; i < commands.size() && i < 5; ++i) std::cout << "- " << shown_text(commands[i]) << "\n";
  }
}

}  // namespace

// Gives each dashboard-related stream a version text that changes when its row is updated or a
// newer dashboard metric is added. The workflow takes one map before the steps and one after, and
// changed_stream compares them.
std::map<std::string, std::string> dashboard_metric_versions(store::Db& db) {
  std::map<std::string, std::string> versions;
  const std::string csv(signals::DASHBOARD_CSV_SOURCE_NAME);
  const std::string text(signals::DASHBOARD_TEXT_SOURCE_NAME);
  // Covers streams created from a dashboard source as well as streams from elsewhere that hold a
  // dashboard metric. The numbered parameters are reused, so two bound values fill all six places.
  db.each(
      "SELECT s.id, s.updated_at, (SELECT MAX(m.id) FROM stream_metrics m WHERE m.stream_id = s.id"
      " AND m.source_name IN (?1, ?2)) AS metric_id FROM streams s WHERE s.source_name IN (?1, ?2)"
      " OR EXISTS (SELECT 1 FROM stream_metrics m WHERE m.stream_id = s.id AND m.source_name IN (?1, ?2))",
      {store::Value(csv), store::Value(text)}, [&](const store::Row& row) {
        // Joins updated_at and the highest metric id: "T1:57" becomes "T1:58" after a new metric,
        // and a stream without dashboard metrics gives "T1:".
        versions[row["id"].as_text()] =
            row["updated_at"].text_or_null().value_or("") + ":" + row["metric_id"].text_or_null().value_or("");
      });
  return versions;
}

namespace {
// The views may point into temporary strings built in the argument list, since those live until
// the calling expression ends. The result owns its text.
std::string concat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view part : parts) out += part;
  return out;
}
}  // namespace

// Builds the Markdown report from the finished result, so finish, readiness, steps and
// next_commands must be filled in before the call.
std::string post_stream_summary(const json& result) {
  const json& finish = result["finish"];
  const json& readiness = result["readiness"];
  const json& counts = store::json_member(readiness, "counts");
  std::vector<std::string> lines = {
      "# Post-Stream Result",
      "",
      concat({"- status: ", shown_member(result, "status")}),
      concat({"- finish: ", shown_member(finish, "status"), " reason=", shown_member(finish, "reason")}),
      concat({"- proposal: ", shown_member(finish, "proposal_id", "none")}),
      concat({"- stream: ", shown_member(finish, "stream_id", "none")}),
      concat({"- outcome: ", shown_member(finish, "outcome_id", "none")}),
      concat({"- readiness: ", shown_member(readiness, "status"), " level=", shown_member(readiness, "usability_level")}),
      concat({"- metric_ready_sessions: ", std::to_string(count_member(counts, "metric_ready_sessions"))}),
      concat({"- learning_eligible_outcomes: ", std::to_string(count_member(counts, "learning_eligible_outcomes"))}),
      "",
      "## Steps",
      "",
  };
  for (const json& step : result["steps"]) {
    std::string line = concat({"- ", shown_member(step, "name"), ": ", shown_member(step, "status")});
    std::string pairs;
    // Includes the chat link counters that print_text leaves out. A step with linked 12 and
    // unmatched 3 becomes "- chat_link: ok (linked=12, unmatched=3)", and a step with none of
    // these keys gets no brackets.
    for (const char* key : {"count", "stream_analytics_text", "notification_text", "scanned_files", "recognized_files",
                            "imported_rows", "skipped_files", "linked", "unmatched", "ambiguous"}) {
      if (!step.contains(key)) continue;
      if (!pairs.empty()) pairs += ", ";
      pairs += key;
      pairs += "=";
      pairs += shown_member(step, key);
    }
    if (!pairs.empty()) line += concat({" (", pairs, ")"});
    lines.push_back(line);
    if (step.contains("guidance")) lines.push_back(concat({"  - guidance: ", shown_member(step, "guidance")}));
  }
  lines.insert(lines.end(), {"", "## Next Commands", ""});
  const json& commands = result["next_commands"];
  if (commands.empty()) lines.emplace_back("- none");
  for (std::size_t i = 0; i < commands.size() && i < 8; ++i) lines.push_back(concat({"- `", shown_text(commands[i]), "`"}));
  const json warnings = list_or_empty(store::json_member(readiness, "warnings"));
  if (!warnings.empty()) {
    lines.insert(lines.end(), {"", "## Warnings", ""});
    for (const json& warning : warnings) lines.push_back(concat({"- ", shown_text(warning)}));
  }
  std::string out;
  for (std::string& line : lines) {
    // Drops trailing spaces and tabs, such as those left by an empty value. A line of blanks alone
    // has no last character to keep, so it is erased from position 0 and stays as an empty line.
    const auto end = line.find_last_not_of(" \t");
    line.erase(end == std::string::npos ? 0 : end + 1);
    out += line;
    out += "\n";
  }
  return out;
}

// Serves both commands: post_stream is true for post-stream and false for experiment complete.
// Returns 0 when the finish succeeded and no step failed, otherwise 1.
int run_post_stream_workflow(const Args& args, const PostStreamServices& services, bool post_stream) {
  const bool as_json = flag_arg(args, "json");
  // post-stream turns on applying, clipboard import and reports by itself. The test stops at
  // post_stream, so flags that command does not define are not looked up.
  const bool apply = post_stream || flag_arg(args, "apply");
  const bool ingest_clipboard = post_stream || flag_arg(args, "ingest_clipboard");
  const bool write_reports = post_stream || flag_arg(args, "write_report");
  const std::optional<std::string> proposal_id = text_arg(args, "proposal_id");

  store::Db db = open_db(args);
  const json capture = live::live_capture_status(db);
  // Checked before the first step, so a refused run imports, fetches and finishes nothing.
  if (shown_member(capture, "status") == "capturing") {
    // Has the same top-level members as a completed run, with empty lists and nulls, so scripts
    // can read either one the same way. has_errors stays false although the exit code is 1.
    const json result = {
        {"status", "blocked"},
        {"has_errors", false},
        {"steps", json::array()},
        {"finish",
         {{"status", "blocked"},
          {"reason", "live_capture_active"},
          {"message", kCaptureActiveMessage},
          {"proposal_id", proposal_id ? json(*proposal_id) : json(nullptr)},
          {"stream_id", store::json_member(capture, "stream_id")},
          {"candidates", json::array()},
          {"outcome_id", nullptr}}},
        {"collection_delta", json::object()},
        {"readiness",
         {{"status", "capturing"},
          {"usable_v1", nullptr},
          {"usability_level", nullptr},
          {"blockers", json::array()},
          {"warnings", json::array()},
          {"next_commands", json::array()},
          {"counts", json::object()}}},
        {"report_paths", json::array()},
        {"next_commands", json::array()}};
    if (as_json) {
      print_json(result);
    } else {
      print_refusal(result);
    }
    return 1;
  }

  const std::vector<std::int64_t> before = collection_counts_of(services.readiness(db));
  rollback_open(db);  // the summary's session rebuild is not part of the workflow's writes
  // Must be taken before the first import; taken later, the streams changed by that import would
  // look unchanged.
  const auto versions_before = dashboard_metric_versions(db);

  json steps = json::array();
  steps.push_back(ingest_clipboard ? clipboard_step(db, services) : skipped("clipboard_ingest"));
  // experiment complete has no scan stage, so its step list contains no scan_ingest entry, not
  // even a skipped one.
  if (post_stream) steps.push_back(flag_arg(args, "skip_scan") ? skipped("scan_ingest") : scan_step(db, args));
  if (flag_arg(args, "skip_fetch")) {
    steps.push_back(skipped("twitch_fetch"));
  } else {
    for (json& step : twitch_steps(db, args)) steps.push_back(std::move(step));
  }
  steps.push_back(flag_arg(args, "skip_link_chat") ? skipped("chat_link") : chat_link_step(db, args));
  steps.push_back(outcome_refresh_step(db));

  std::optional<std::string> stream_id = text_arg(args, "stream_id");
  // A stream named by the user wins. Otherwise the versions are compared after all steps have run,
  // and the finish gets no stream id when none or several streams changed.
  if (!stream_id) stream_id = changed_stream(versions_before, dashboard_metric_versions(db));
  // Runs even after failed steps; their errors affect the overall status and the exit code
  // afterwards.
  const json finish = strategy::finish_experiment(db, proposal_id, stream_id, apply, text_arg(args, "note"));

  json report_paths = json::array();
  // The reports are built after the finish, so they can reflect an outcome it has just recorded.
  if (write_reports) {
    const std::string day = store::today_key();
    std::string daily = services.daily_report(db, day);
    // Keeps writes the daily report left open, which the rollback after the next readiness call
    // would otherwise discard.
    if (db.in_transaction()) db.commit();
    report_paths.push_back(services.write_report(daily, services.report_path("daily-" + day + ".md")).string());
    report_paths.push_back(
        services.write_report(services.confidence_json(db), services.report_path("confidence.json")).string());
    report_paths.push_back(
        services.write_report(services.outcome_audit_json(db), services.report_path("outcome-audit.json")).string());
  }

  const json summary = services.readiness(db);
  // As with the baseline, what the readiness summary wrote while being built is discarded; the
  // summary itself is already in memory.
  rollback_open(db);
  const std::vector<std::int64_t> after = collection_counts_of(summary);
  bool has_errors = false;
  for (const json& step : steps) has_errors = has_errors || step.value("status", "") == "error";
  const std::string finish_status = shown_member(finish, "status");
  // An applied finish with a failed fetch is reported as "partial". A finish that did not succeed
  // keeps its own status, because that says more than the failed step.
  json result = {{"status", has_errors && is_success(finish_status) ? std::string("partial") : finish_status},
                 {"has_errors", has_errors},
                 {"steps", steps},
                 {"finish", finish},
                 {"collection_delta", collection_delta(before, after)},
                 {"readiness", readiness_part(summary)},
                 {"report_paths", report_paths}};
  result["next_commands"] = next_commands(finish, summary);
  if (write_reports) {
    const std::filesystem::path json_path = services.report_path("post-stream-latest.json");
    const std::filesystem::path md_path = services.report_path("post-stream-latest.md");
    // Both paths are added before the result is serialized, so the saved JSON file lists itself
    // and the Markdown file among the reports.
    result["report_paths"].push_back(json_path.string());
    result["report_paths"].push_back(md_path.string());
    services.write_report(format_json(result), json_path);
    services.write_report(post_stream_summary(result), md_path);
  }
  if (as_json) {
    print_json(result);
  } else {
    print_text(result, before, after, summary);
  }
  // Steps that were skipped, empty or without a match do not affect the exit code.
  return is_success(finish_status) && !has_errors ? 0 : 1;
}

void register_post_stream_commands(CommandParser& parser, PostStreamServices services) {
  // All seven services are needed, since the workflow calls them without further checks. If one is
  // empty, neither command is set up here.
  if (!services.readiness || !services.clipboard || !services.daily_report || !services.confidence_json ||
      !services.outcome_audit_json || !services.report_path || !services.write_report) {
    return;
  }
  // std::function copies its target, so the handlers hold a shared pointer: both commands use one
  // set of services, which lives as long as a handler does.
  const auto shared = std::make_shared<PostStreamServices>(std::move(services));
  // The options both commands have in common. Their defaults equal the fallback values in
  // twitch_steps and chat_link_step, so a change to one belongs in the other too.
  const auto common_tail = [](Command& command) {
    command.arg("--first").integer().default_value(100).help("Twitch fetch page size for follower/chat/clip refreshes");
    command.arg("--video-first").integer().default_value(100).help("Number of own archive VODs to refresh");
    command.arg("--days").integer().default_value(7).help("Clip lookback window in days");
    command.arg("--link-limit").integer().default_value(5000).help("Maximum unlinked chat messages to inspect");
    command.arg("--grace-seconds").integer().default_value(300);
    command.arg("--open-window-hours").number().default_value(12.0);
    command.arg("--json").flag();
  };

  Command& post = parser.command("post-stream");
  post.arg("--proposal-id");
  post.arg("--stream-id");
  post.arg("--note");
  post.arg("--skip-fetch").flag().help("Skip Twitch Helix refreshes");
  post.arg("--skip-link-chat").flag().help("Skip safe OMBREL/chat import linking");
  post.arg("--skip-scan").flag().help("Skip local import folder scan");
  // Can be given several times; scan_step reads the values as a list, and an empty list makes it
  // choose the folders itself.
  post.arg("--scan-path").path().repeatable().help("Additional file or directory to scan for imports");
  post.arg("--scan-days").integer().default_value(30).help("Lookback window for local import folder scan");
  post.arg("--scan-limit").integer().default_value(80).help("Maximum files to classify during local import scan");
  post.arg("--scan-downloads").flag().help("Also use the broad default scan roots, including Downloads");
  common_tail(post);
  post.handler([shared](const Args& args) { return run_post_stream_workflow(args, *shared, true); });

  // command returns an existing "experiment" group or creates it, so this works whether or not
  // that group was registered earlier.
  Command& complete = parser.command("experiment").command(
      "complete", "Run post-stream collection, chat linking, safe experiment finish, and optional reports");
  complete.arg("--proposal-id");
  complete.arg("--stream-id");
  // Without this flag finish_experiment is called with apply false.
  complete.arg("--apply").flag().help("Record the outcome when the stream match is safe");
  complete.arg("--note");
  complete.arg("--ingest-clipboard").flag().help("Import copied Creator Dashboard text first");
  complete.arg("--skip-fetch").flag().help("Skip Twitch Helix refreshes");
  complete.arg("--skip-link-chat").flag().help("Skip safe OMBREL/chat import linking");
  complete.arg("--write-report").flag().help("Write daily, confidence, and outcome-audit reports");
  common_tail(complete);
  complete.handler([shared](const Args& args) { return run_post_stream_workflow(args, *shared, false); });
}

}  // namespace corvane::app
