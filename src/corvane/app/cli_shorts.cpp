#include "corvane/app/cli_shorts.h"

#include <fmt/format.h>

#include <algorithm>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/app/cli.h"
#include "corvane/app/cli_args.h"
#include "corvane/app/cli_store.h"
#include "corvane/platform/http_client.h"
#include "corvane/shorts/candidate_enrichment.h"
#include "corvane/shorts/candidates.h"
#include "corvane/shorts/errors.h"
#include "corvane/shorts/publish_jobs.h"
#include "corvane/shorts/production_owner.h"
#include "corvane/shorts/projects.h"
#include "corvane/shorts/publish_metrics.h"
#include "corvane/shorts/review_score.h"
#include "corvane/shorts/short_worker.h"
#include "corvane/shorts/shorts_status.h"
#include "corvane/store/values.h"
#include "corvane/twitch/collectors.h"

namespace corvane::app {
namespace {

using nlohmann::json;

const std::vector<std::string> kPlatforms = {"youtube", "tiktok"};

// A text member, or "" for anything else (absent, null, a number).
std::string text_of(const json& record, std::string_view key) {
  const json& value = store::json_member(record, key);
  return value.is_string() ? value.get<std::string>() : std::string();
}

std::string text_or_none(const json& record, std::string_view key) {
  std::string value = text_of(record, key);
  return value.empty() ? std::string("none") : value;
}

std::string two_decimals(const json& value) {
  if (!value.is_number()) return "missing";
  return fmt::format("{:.2f}", value.get<double>());
}

bool failed_or_blocked(const json& record) {
  const std::string status = text_of(record, "status");
  return status == "failed" || status == "blocked";
}

// A publish job that needs the operator: its upload failed, was refused, or may
// have reached the platform without the job knowing.
bool publish_needs_attention(const json& job) {
  return failed_or_blocked(job) || text_of(job, "status") == "remote_state_unknown";
}

// A single record or a list of them, as a list.
json as_list(const json& result) {
  if (result.is_array()) return result;
  if (result.is_null()) return json::array();
  return json::array({result});
}

void print_candidates(const json& candidates) {
  if (!candidates.is_array()) return;
  std::size_t number = 0;
  for (const auto& candidate : candidates) print_short_candidate(++number, candidate);
}

bool upload_session_stored(const json& job) {
  if (store::json_truthy(store::json_member(job, "upload_session_stored"))) return true;
  const json& response = store::json_member(job, "response");
  return response.is_object() && response.contains("youtube_resumable_upload_url");
}

// What the operator does next about a job that needs them, as a command line.
std::optional<std::string> publish_next_step(const json& job) {
  const std::string id = text_of(job, "id");
  const std::string status = text_of(job, "status");
  if (status == "remote_state_unknown") {
    if (!text_of(job, "remote_id").empty()) return "reconcile it with the platform: corvane shorts refresh";
    if (upload_session_stored(job)) return "ask its upload session what YouTube holds: corvane shorts retry-publish " + id;
    // Nothing here can tell whether the post exists: the operator looks and says.
    return "check the platform, then run corvane shorts resolve-publish " + id +
           " --video-id VIDEO_ID if it was published, or corvane shorts resolve-publish " + id +
           " --nothing-published if it was not";
  }
  if (status == "failed" || status == "blocked") return "retry it: corvane shorts retry-publish " + id;
  return std::nullopt;
}

void print_job_lines(const json& jobs) {
  for (const auto& job : jobs) {
    std::cout << "publish job: " << text_of(job, "id") << " platform=" << text_of(job, "platform")
              << " status=" << text_of(job, "status") << " remote=" << text_or_none(job, "remote_id") << "\n";
    const std::string error = text_of(job, "error");
    if (!error.empty()) std::cout << "  error: " << error << "\n";
    if (text_of(job, "status") == "remote_state_unknown") std::cout << "  next: " << *publish_next_step(job) << "\n";
  }
}

void print_project_error_line(const json& project, const std::string& prefix) {
  const std::string error = text_of(project, "error");
  if (!error.empty()) std::cout << prefix << error << "\n";
}

const char* youtube_state(const json& youtube) {
  if (store::json_truthy(store::json_member(youtube, "connected"))) return "connected";
  if (store::json_truthy(store::json_member(youtube, "oauth_configured"))) {
    return "OAuth configured; channel identity unverified";
  }
  if (store::json_truthy(store::json_member(youtube, "client_configured"))) {
    return "OAuth client configured; account not connected";
  }
  return "missing credentials";
}

// A configured tool path that was not used, and why: "WHISPER_CPP_PATH
// (environment) names /x, which was not found".
std::string passed_over_line(const json& entry) {
  std::string out = text_of(entry, "name") + " (" + text_of(entry, "source") + ") names " + text_of(entry, "path");
  if (text_of(entry, "reason") == "cannot_import") {
    return out + ", which cannot import the transcriber module (install faster-whisper into that Python)";
  }
  return out + ", which was not found";
}

// Under "- FFmpeg:": a configured FFMPEG_PATH that names no file.
std::string ffmpeg_note(const json& not_found, const std::string& used) {
  if (!not_found.is_object()) return "";
  return "  " + passed_over_line(not_found) + "; " + (used.empty() ? "no FFmpeg is used" : "using " + used + " instead") +
         "\n";
}

// The lines under "- transcriber:" that say what it still needs: where the
// browser's model comes from and goes, what to install when nothing can
// transcribe, and a configured browser that is not there.
std::string transcriber_notes(const json& transcriber) {
  std::string out;
  const std::string provider = text_of(transcriber, "provider");
  if (store::json_truthy(store::json_member(transcriber, "model_download_may_be_required"))) {
    out += "  model: " + text_of(transcriber, "model") + " is downloaded from " +
           text_of(transcriber, "model_source") + " at the first transcription (internet access needed then) into " +
           text_of(transcriber, "model_cache") +
           "; to transcribe offline, install faster-whisper (set SHORTS_FASTER_WHISPER_PYTHON) or whisper.cpp with "
           "a model (set WHISPER_CPP_PATH and WHISPER_MODEL_PATH)\n";
  } else if (provider.empty()) {
    out += "  install one: faster-whisper (set SHORTS_FASTER_WHISPER_PYTHON), whisper.cpp with a model (set "
           "WHISPER_CPP_PATH and WHISPER_MODEL_PATH), or Chromium with the speech library (make)\n";
  }
  const json& passed_over = store::json_member(transcriber, "passed_over");
  if (passed_over.is_array()) {
    for (const auto& entry : passed_over) out += "  " + passed_over_line(entry) + "\n";
  }
  const json& not_found = store::json_member(transcriber, "browser_not_found");
  if (not_found.is_array()) {
    const std::string browser = text_of(transcriber, "browser");
    for (const auto& entry : not_found) {
      out += "- browser: SHORTS_BROWSER_PATH (" + text_of(entry, "source") + ") names " + text_of(entry, "path") +
             ", which was not found; " + (browser.empty() ? "no browser is used" : "using " + browser + " instead") +
             "\n";
    }
  }
  return out;
}

}  // namespace

std::string format_short_candidate(std::size_t number, const json& candidate) {
  std::string out = fmt::format("- #{} {} score={} conf={} {}-{} {}\n", number, text_of(candidate, "id"),
                                two_decimals(store::json_member(candidate, "score")),
                                two_decimals(store::json_member(candidate, "confidence")),
                                shorts::format_offset(store::json_member(candidate, "start_offset_seconds")),
                                shorts::format_offset(store::json_member(candidate, "end_offset_seconds")),
                                text_of(candidate, "title"));
  out += "  source=" + text_of(candidate, "source_kind") + " quality=" + text_of(candidate, "data_quality") + "\n";
  const std::string reason = text_of(candidate, "reason");
  if (!reason.empty()) out += "  reason: " + reason + "\n";
  const std::string preview = text_of(candidate, "vod_timestamp_url");
  if (!preview.empty()) out += "  preview: " + preview + "\n";
  return out;
}

void print_short_candidate(std::size_t number, const json& candidate) {
  std::cout << format_short_candidate(number, candidate);
}

int cmd_shorts_status(const Args& args) {
  store::Db db = open_db_for_reading(args);
  const json status = shorts::shorts_status(db);
  if (flag_arg(args, "json")) {
    print_json(status);
    return 0;
  }
  const json& counts = store::json_member(status, "counts");
  auto count = [&](std::string_view key) {
    const json& value = store::json_member(counts, key);
    return value.is_number() ? value.dump() : std::string("0");
  };
  const std::string ffmpeg = text_of(status, "ffmpeg");
  const json& transcriber = store::json_member(status, "transcriber");
  const std::string provider = text_of(transcriber, "provider");
  std::cout << "Shorts pipeline status:\n"
            << "- proposed candidates: " << count("proposed_candidates") << "\n"
            << "- selected projects: " << count("selected_projects") << "\n"
            << "- rendered projects: " << count("rendered_projects") << "\n"
            << "- published jobs: " << count("published_jobs") << "\n"
            << "- Twitch clip scope: "
            << (store::json_truthy(store::json_member(status, "twitch_clip_scope_ready")) ? "ready" : "missing")
            << "\n"
            << "- FFmpeg: " << (ffmpeg.empty() ? std::string("missing") : ffmpeg) << "\n"
            << ffmpeg_note(store::json_member(status, "ffmpeg_not_found"), ffmpeg)
            << "- transcriber: " << (provider.empty() ? std::string("missing") : provider) << "\n"
            << transcriber_notes(transcriber) << "- YouTube: " << youtube_state(store::json_member(status, "youtube")) << "\n"
            << "- TikTok: "
            << (store::json_truthy(store::json_member(store::json_member(status, "tiktok"), "configured"))
                    ? "configured"
                    : "missing credentials")
            << "\n";
  const json& projects = store::json_member(status, "attention_projects");
  if (projects.is_array() && !projects.empty()) {
    std::cout << "- projects needing attention: " << projects.size() << "\n";
    for (const auto& project : projects) {
      const std::string error = text_of(project, "error");
      std::cout << "  - " << text_of(project, "id") << " " << text_of(project, "status")
                << (error.empty() ? std::string() : ": " + error) << "\n"
                << "    next: retry it: corvane shorts retry " << text_of(project, "id") << "\n";
    }
  }
  const json& attention = store::json_member(status, "attention_jobs");
  if (attention.is_array() && !attention.empty()) {
    std::cout << "- publish jobs needing attention: " << attention.size() << "\n";
    for (const auto& job : attention) {
      const std::string error = text_of(job, "error");
      std::cout << "  - " << text_of(job, "id") << " " << text_of(job, "platform") << " " << text_of(job, "status")
                << (error.empty() ? std::string() : ": " + error) << "\n";
      if (const auto next = publish_next_step(job)) std::cout << "    next: " << *next << "\n";
    }
  }
  print_candidates(store::json_member(status, "candidates"));
  return 0;
}

int cmd_shorts_scan(const Args& args) {
  const auto days = int_arg(args, "days", 14);
  const auto per_video = int_arg(args, "per_video", 5);
  const auto video_limit = int_arg(args, "video_limit", 20);
  store::Db db = open_db(args);
  std::optional<json> refreshed;
  if (flag_arg(args, "refresh_twitch")) {
    platform::CurlTransport http;
    twitch::VideosQuery videos;
    videos.first = std::max<std::int64_t>(20, video_limit);
    videos.period = "all";
    videos.video_type = "archive";
    const std::int64_t video_count = twitch::fetch_videos(db, http, videos);
    const std::int64_t clip_count = twitch::fetch_clips(db, http, std::nullopt, 100, std::max<std::int64_t>(7, days));
    refreshed = json{{"videos", video_count}, {"clips", clip_count}};
  }
  json result = shorts::scan_candidates(db, static_cast<int>(days), static_cast<int>(per_video),
                                        static_cast<int>(video_limit));
  if (refreshed) result["refreshed"] = *refreshed;
  if (flag_arg(args, "json")) {
    print_json(result);
    return 0;
  }
  const json& deferred = store::json_member(result, "active_candidates_deferred");
  std::cout << "shorts scan: videos=" << store::json_member(result, "videos_scanned").dump()
            << " candidates=" << store::json_member(result, "candidate_count").dump()
            << " deferred_live=" << (deferred.is_number() ? deferred.dump() : std::string("0")) << "\n";
  print_candidates(store::json_member(result, "candidates"));
  return 0;
}

int cmd_shorts_enrich(const Args& args) {
  const int limit = static_cast<int>(std::max<std::int64_t>(1, int_arg(args, "limit", 1)));
  store::Db db = open_db(args);
  platform::CurlTransport http;
  const json result = shorts::enrich_candidate_transcripts(db, http, limit);
  const json& errors = store::json_member(result, "errors");
  const std::size_t error_count = errors.is_array() ? errors.size() : 0;
  const json& enriched = store::json_member(result, "enriched");
  const bool ok = (enriched.is_number() && enriched.get<double>() > 0) || error_count == 0;
  if (flag_arg(args, "json")) {
    print_json(result);
    return ok ? 0 : 1;
  }
  auto count = [&](std::string_view key) {
    const json& value = store::json_member(result, key);
    return value.is_number() ? value.dump() : std::string("0");
  };
  std::cout << "shorts enrich: checked=" << count("checked") << " enriched=" << count("enriched")
            << " aligned_existing=" << count("aligned_existing") << " claimed_elsewhere=" << count("claimed_elsewhere")
            << " retry_backoff=" << count("retry_backoff") << " skipped=" << count("skipped")
            << " errors=" << error_count << "\n";
  if (error_count > 0) {
    for (const auto& error : errors) {
      std::cout << "  " << text_of(error, "candidate_id") << ": " << text_of(error, "error") << "\n";
    }
  }
  return ok ? 0 : 1;
}

int cmd_shorts_list(const Args& args) {
  std::vector<std::string> statuses = list_arg(args, "status");
  if (statuses.empty()) statuses = {"proposed"};
  store::Db db = open_db_for_reading(args);
  const json candidates = shorts::list_candidates(db, statuses, static_cast<int>(int_arg(args, "limit", 30)));
  if (flag_arg(args, "json")) {
    print_json(candidates);
    return 0;
  }
  if (candidates.empty()) {
    std::cout << "No short candidates.\n";
    return 0;
  }
  print_candidates(candidates);
  return 0;
}

int cmd_shorts_reject(const Args& args) {
  const std::string candidate_id = args.at("candidate_id").get<std::string>();
  store::Db db = open_db(args);
  const bool changed = shorts::reject_candidate(db, candidate_id, text_arg(args, "reason").value_or("not_relevant"),
                                                text_arg(args, "note"));
  std::cout << "short candidate " << (changed ? "rejected" : "not changed") << ": " << candidate_id << "\n";
  return changed ? 0 : 1;
}

int cmd_shorts_select(const Args& args) {
  const std::string candidate_id = args.at("candidate_id").get<std::string>();
  shorts::SelectionOptions options;
  options.platforms = list_arg(args, "platform");
  if (options.platforms.empty()) options.platforms = kPlatforms;
  if (flag_arg(args, "local_only")) options.platforms.clear();
  // Always given, so the stored default privacy settings never apply here.
  options.privacy = {{"youtube", text_arg(args, "youtube_privacy").value_or("private")},
                     {"tiktok", text_arg(args, "tiktok_privacy").value_or("SELF_ONLY")}};
  options.auto_publish = !flag_arg(args, "review_before_publish");
  store::Db db = open_db(args);
  json result = shorts::select_candidate(db, candidate_id, options);
  if (flag_arg(args, "process")) {
    platform::CurlTransport http;
    result = shorts::prepare_project(db, http, text_of(result, "id"));
  }
  if (flag_arg(args, "json")) {
    print_json(result);
  } else {
    std::cout << "short selected: project=" << text_of(result, "id") << " status=" << text_of(result, "status")
              << " candidate=" << text_of(result, "candidate_id") << "\n";
    // Led by the project's own status: "failed" and "blocked" ask different things.
    print_project_error_line(result, text_of(result, "status") + ": ");
  }
  return failed_or_blocked(result) ? 1 : 0;
}

int cmd_shorts_process(const Args& args) {
  store::Db db = open_db(args);
  platform::CurlTransport http;
  json result;
  if (const auto project_id = text_arg(args, "project_id")) {
    result = shorts::prepare_project(db, http, *project_id);
  } else {
    result = shorts::process_selected_projects(db, http, static_cast<int>(int_arg(args, "limit", 1)));
  }
  const json projects = as_list(result);
  if (flag_arg(args, "json")) {
    print_json(result);
  } else {
    for (const auto& project : projects) {
      std::cout << "short project: " << text_of(project, "id") << " status=" << text_of(project, "status")
                << " output=" << text_or_none(project, "output_path") << "\n";
      print_project_error_line(project, "  error: ");
    }
  }
  return std::any_of(projects.begin(), projects.end(), failed_or_blocked) ? 1 : 0;
}

int cmd_shorts_retry(const Args& args) {
  const std::string project_id = args.at("project_id").get<std::string>();
  store::Db db = open_db(args);
  if (auto refusal = shorts::project_retry_refusal(shorts::project_detail(db, project_id))) {
    throw shorts::ShortsError(*refusal);
  }
  platform::CurlTransport http;
  const json project = shorts::retry_project(db, http, project_id);
  if (flag_arg(args, "json")) {
    print_json(project);
  } else {
    std::cout << "short retry: project=" << text_of(project, "id") << " status=" << text_of(project, "status")
              << "\n";
    print_project_error_line(project, "error: ");
  }
  return failed_or_blocked(project) ? 1 : 0;
}


int cmd_shorts_publish(const Args& args) {
  store::Db db = open_db(args);
  platform::CurlTransport http;
  json result;
  if (const auto job_id = text_arg(args, "job_id")) {
    result = shorts::process_publish_job(db, http, *job_id);
  } else {
    std::optional<std::vector<std::string>> platforms;
    if (auto chosen = list_arg(args, "platform"); !chosen.empty()) platforms = std::move(chosen);
    result = shorts::process_publish_jobs(db, http, static_cast<int>(int_arg(args, "limit", 1)), platforms);
  }
  const json jobs = as_list(result);
  if (flag_arg(args, "json")) {
    print_json(result);
  } else {
    print_job_lines(jobs);
  }
  return std::any_of(jobs.begin(), jobs.end(), publish_needs_attention) ? 1 : 0;
}

int cmd_shorts_retry_publish(const Args& args) {
  const std::string job_id = args.at("job_id").get<std::string>();
  store::Db db = open_db(args);
  platform::CurlTransport http;
  json job;
  try {
    job = shorts::retry_publish_job(db, http, job_id);
  } catch (const shorts::PublishBlocked& refusal) {
    // A job that may exist on the platform cannot be retried; say how it is settled.
    const json current = shorts::publish_job_detail(db, job_id);
    if (text_of(current, "status") != "remote_state_unknown") throw;
    throw shorts::PublishBlocked(std::string(refusal.what()) + " Next: " + *publish_next_step(current) + ".");
  }
  if (flag_arg(args, "json")) {
    print_json(job);
  } else {
    std::cout << "publish retry: job=" << text_of(job, "id") << " status=" << text_of(job, "status") << "\n";
    const std::string error = text_of(job, "error");
    if (!error.empty()) std::cout << "error: " << error << "\n";
  }
  return publish_needs_attention(job) ? 1 : 0;
}

int cmd_shorts_resolve_publish(const Args& args) {
  const std::string job_id = args.at("job_id").get<std::string>();
  const bool nothing = flag_arg(args, "nothing_published");
  const auto published_id = text_arg(args, "video_id");
  if (nothing == published_id.has_value()) {
    throw ValueError("Give either --nothing-published or --video-id with the id of the published post.");
  }
  store::Db db = open_db(args);
  const json job = shorts::resolve_unknown_publish_job(db, job_id, published_id);
  if (flag_arg(args, "json")) {
    print_json(job);
  } else {
    print_job_lines(json::array({job}));
  }
  return 0;
}

int cmd_shorts_refresh(const Args& args) {
  const int limit = static_cast<int>(int_arg(args, "limit", 20));
  store::Db db = open_db(args);
  platform::CurlTransport http;
  json result;
  result["jobs"] = as_list(shorts::refresh_processing_jobs(db, http, limit));
  result["metrics"] = as_list(shorts::collect_published_metrics(db, http, limit));
  if (flag_arg(args, "json")) {
    print_json(result);
    return 0;
  }
  std::cout << "short publish refresh: jobs=" << result["jobs"].size() << " metrics=" << result["metrics"].size()
            << "\n";
  for (const auto& job : result["jobs"]) {
    std::cout << "- " << text_of(job, "platform") << " " << text_of(job, "id") << ": " << text_of(job, "status")
              << "\n";
  }
  return 0;
}

int cmd_shorts_worker(const Args& args) {
  store::Db db = open_db(args);
  platform::CurlTransport http;
  const json result = shorts::run_cycle(db, http, flag_arg(args, "scan"), false, flag_arg(args, "metrics"));
  if (flag_arg(args, "json")) {
    print_json(result);
    return 0;
  }
  const json summary = shorts::summarize_result(result);
  std::cout << "short worker cycle: projects=" << store::json_member(summary, "projects_processed").dump()
            << " publishes=" << store::json_member(summary, "publish_jobs_processed").dump()
            << " processing=" << store::json_member(summary, "processing_jobs_checked").dump() << "\n";
  return 0;
}

void register_shorts_commands(CommandParser& parser) {
  Command& shorts = parser.command("shorts");
  // Help lists the sub-commands in this order, whichever are registered below.
  static const std::pair<const char*, const char*> kOrder[] = {
      {"status", "Show short-form pipeline readiness and jobs"},
      {"scan", "Find evidence-backed short candidates from recent VODs"},
      {"enrich", "Transcribe existing Twitch Clip audio to improve candidate summaries"},
      {"list", "List proposed short candidates"},
      {"select", "Select a candidate and queue rendering/publishing"},
      {"reject", "Reject a proposed candidate"},
      {"process", "Prepare selected clips and render captioned vertical videos"},
      {"retry", "Retry a blocked or failed short project"},
      {"publish", "Upload rendered shorts through official platform APIs"},
      {"retry-publish", "Retry one blocked or failed publish job"},
      {"resolve-publish", "Settle a publish job whose remote state is unknown after checking the platform"},
      {"refresh", "Refresh processing status and available post metrics"},
      {"worker", "Run one background short-pipeline cycle"},
  };
  for (const auto& [name, help] : kOrder) shorts.command(name, help);

  Command& status = shorts.command("status");
  status.arg("--json").flag();
  status.handler(cmd_shorts_status);

  Command& scan = shorts.command("scan");
  scan.arg("--days").integer().default_value(14);
  scan.arg("--per-video").integer().default_value(5);
  scan.arg("--video-limit").integer().default_value(20);
  scan.arg("--refresh-twitch").flag().help("Refresh own VOD and clip metadata first");
  scan.arg("--json").flag();
  scan.handler(cmd_shorts_scan);

  Command& enrich = shorts.command("enrich");
  enrich.arg("--limit").integer().default_value(1);
  enrich.arg("--json").flag();
  enrich.handler(cmd_shorts_enrich);

  Command& list = shorts.command("list");
  list.arg("--status").repeatable();
  list.arg("--limit").integer().default_value(30);
  list.arg("--json").flag();
  list.handler(cmd_shorts_list);

  Command& reject = shorts.command("reject");
  reject.arg("candidate_id");
  std::vector<std::string> reasons(shorts::SHORT_REJECTION_REASONS.begin(), shorts::SHORT_REJECTION_REASONS.end());
  std::sort(reasons.begin(), reasons.end());
  reject.arg("--reason").choices(reasons).default_value("not_relevant");
  reject.arg("--note");
  reject.handler(cmd_shorts_reject);

  Command& select = shorts.command("select");
  select.arg("candidate_id");
  select.arg("--platform").repeatable().choices(kPlatforms);
  select.arg("--local-only").flag().help("Render locally without creating publish jobs");
  select.arg("--youtube-privacy").choices({"private", "unlisted", "public"}).default_value("private");
  select.arg("--tiktok-privacy")
      .choices({"SELF_ONLY", "MUTUAL_FOLLOW_FRIENDS", "FOLLOWER_OF_CREATOR", "PUBLIC_TO_EVERYONE"})
      .default_value("SELF_ONLY");
  select.arg("--review-before-publish").flag().help("Render first and require a separate publish confirmation");
  select.arg("--process").flag().help("Run media preparation immediately");
  select.arg("--json").flag();
  select.handler(cmd_shorts_select);

  Command& process = shorts.command("process");
  process.arg("--project-id");
  process.arg("--limit").integer().default_value(1);
  process.arg("--json").flag();
  process.handler(cmd_shorts_process);

  Command& retry = shorts.command("retry");
  retry.arg("project_id");
  retry.arg("--json").flag();
  retry.handler(cmd_shorts_retry);

  Command& publish = shorts.command("publish");
  publish.arg("--job-id");
  publish.arg("--platform").repeatable().choices(kPlatforms);
  publish.arg("--limit").integer().default_value(1);
  publish.arg("--json").flag();
  publish.handler(cmd_shorts_publish);

  Command& retry_publish = shorts.command("retry-publish");
  retry_publish.arg("job_id");
  retry_publish.arg("--json").flag();
  retry_publish.handler(cmd_shorts_retry_publish);

  Command& resolve_publish = shorts.command("resolve-publish");
  resolve_publish.arg("job_id");
  resolve_publish.arg("--nothing-published").flag().help("Nothing was published: the job may be retried");
  resolve_publish.arg("--video-id").help("The id of the post that was published");
  resolve_publish.arg("--json").flag();
  resolve_publish.handler(cmd_shorts_resolve_publish);

  Command& refresh = shorts.command("refresh");
  refresh.arg("--limit").integer().default_value(20);
  refresh.arg("--json").flag();
  refresh.handler(cmd_shorts_refresh);

  Command& worker = shorts.command("worker");
  worker.arg("--scan").flag().help("Also rebuild recent short candidates");
  worker.arg("--metrics").flag().help("Also refresh published-post metrics");
  worker.arg("--json").flag();
  worker.handler(cmd_shorts_worker);
}

}  // namespace corvane::app
