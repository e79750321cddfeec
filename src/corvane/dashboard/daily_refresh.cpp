/*
 * Runs the daily refresh: it collects each source in turn, builds trend topics, keeps or generates
 * the day's proposals and saves the result as a setting. A process-wide lock admits one run at a
 * time, and a second caller gets a busy result at once. Progress is published to a shared status
 * with its own mutex and change counter, which can be refilled from the saved result. A failed
 * step is recorded and the run goes on, ending as "partial"; other exceptions mark the status
 * "error" and are rethrown. Further functions decide when a refresh may run, queue one in the
 * background and import dashboard text.
 */
#include "corvane/dashboard/daily_refresh.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <typeinfo>

#include "corvane/dashboard/service.h"
#include "corvane/platform/clock.h"
#include "corvane/platform/error_type.h"
#include "corvane/platform/http_client.h"
#include "corvane/platform/threads.h"
#include "corvane/platform/unicode.h"
#include "corvane/signals/competitors.h"
#include "corvane/signals/dashboard_import.h"
#include "corvane/signals/dashboard_text.h"
#include "corvane/signals/rss_feeds.h"
#include "corvane/store/connect.h"
#include "corvane/store/json.h"
#include "corvane/store/missing_data.h"
#include "corvane/store/settings.h"
#include "corvane/store/values.h"
#include "corvane/live/capture_lease.h"
#include "corvane/live/live_monitor.h"
#include "corvane/live/stream_collection.h"
#include "corvane/strategy/ai_reply.h"
#include "corvane/strategy/experiments.h"
#include "corvane/strategy/generation.h"
#include "corvane/strategy/trend_topics.h"
#include "corvane/strategy/ai_status.h"
#include "corvane/strategy/recommendations.h"
#include "corvane/twitch/collectors.h"

namespace corvane::dashboard {
namespace {

using nlohmann::json;

// Guards g_status only and is held just long enough to copy or update it, so the status can be
// read while a refresh is working.
std::mutex g_status_mutex;
// Stays null until the first read or update, both of which fill it from reset_status() under the
// mutex.
json g_status;
std::atomic<std::uint64_t> g_status_changes{0};
// Held for a whole refresh. It is separate from the status mutex because otherwise every reader of
// the status would wait until the run ended.
std::mutex g_run_lock;
// True from the moment a background refresh is queued until its thread ends, which includes the
// time it spends waiting for a live capture to finish.
std::atomic<bool> g_interest_refresh{false};

// Names every status key, with null for those not yet known. Updates only overwrite or add keys,
// so code such as busy_result can rely on these being there.
json reset_status() {
  return {{"status", "idle"},
          {"current_stage", nullptr},
          {"started_at", nullptr},
          {"completed_at", nullptr},
          {"proposal_date", nullptr},
          {"failed_steps", json::array()},
          {"last_error", nullptr},
          {"new_proposals", nullptr},
          {"proposal_generation_status", nullptr},
          {"proposal_provider", nullptr},
          {"preserved_ai_proposals", nullptr},
          {"collection_status", json::object()}};
}

const json& member(const json& record, std::string_view key) { return store::json_member(record, key); }

// A value that is not a string comes back as its JSON text: 42 gives "42" and an empty object
// gives "{}", so a non-empty result does not prove the field held a string.
std::string text_of(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  return value.dump();
}

std::string trimmed(const json& value) { return std::string(platform::strip(text_of(value))); }

// Gives every outcome of proposal generation the same four fields. provider is what produced the
// proposals and attempted_provider what was tried, so a fallback from codex-cli has "rules" in the
// first and "codex-cli" in the second.
json generation(const json& status, const json& provider, const json& attempted, const json& error) {
  return {{"status", status}, {"provider", provider}, {"attempted_provider", attempted}, {"error", error}};
}

// Lists each failed step once, in order of first failure. If both the AI provider and the rules
// fail, "proposal_generation" is in the failures twice but in this list once. Entries without a
// step name are passed over.
json distinct_steps(const json& failures) {
  json steps = json::array();
  for (const json& failure : failures) {
    const std::string step = failure.is_object() ? text_of(member(failure, "step")) : "";
    if (!step.empty() && std::find(steps.begin(), steps.end(), json(step)) == steps.end()) steps.push_back(step);
  }
  return steps;
}

bool is_ai_tool(std::string_view provider) { return provider == "codex-cli" || provider == "claude-cli"; }

// The run of one refresh: its failures and the missing-data items it raises.
struct Run {
  store::Db& db;
  const DailyRefreshServices& services;
  json failures = json::array();

  // Publishes at once instead of at the end, so the status shows failures while the refresh is
  // still running. last_error is the newest one; the full list stays in failures.
  void fail(std::string_view step, const std::string& error) {
    failures.push_back({{"step", step}, {"error", error}});
    update_daily_refresh_status(false, {{"failed_steps", distinct_steps(failures)}, {"last_error", error}});
  }

  // Writes through the run's own connection. In a catch block it must come after rollback(), since
  // a rollback done later could throw the new item away.
  void missing(std::string_view name, std::string_view why, std::string_view source, const std::string& reason,
               std::string workaround, std::string priority, json raw) {
    store::MissingOptions options;
    options.possible_workaround = std::move(workaround);
    options.priority = std::move(priority);
    options.raw = std::move(raw);
    store::upsert_missing(db, name, why, source, reason, options);
  }

  json generate(std::string_view provider, const std::string& date) {
    // A missing generator is raised as an exception so that it takes the same path as a generator
    // that failed: recorded, and for an AI provider followed by the rules.
    if (!services.generate_and_store_proposals) throw Error("The proposal generator is not available.");
    return services.generate_and_store_proposals(db, provider, date, true);
  }

  // Called from catch blocks, so its own errors are swallowed. Letting one out would replace the
  // error being handled and end the whole refresh.
  void rollback() {
    try {
      db.rollback();
    } catch (...) {
    }
  }
};

using platform::error_type_name;

// Pairs each step with the source name used for its missing-data item. The order is the order of
// collection, and daily_refresh_steps() is derived from the same list.
const std::vector<std::pair<std::string, std::string>>& step_sources() {
  static const std::vector<std::pair<std::string, std::string>> steps = {
      {"channel_info", "twitch_channel_info"}, {"followers", "twitch_followers"}, {"chatters", "twitch_chatters"},
      {"rss", "rss_feeds"},                    {"top_games", "twitch_top_games"}, {"streams", "twitch_streams"},
      {"clips", "twitch_clips"},               {"videos", "twitch_videos"},       {"competitors", "competitor_watchlist"}};
  return steps;
}

// Runs one collector and translates its answer into one entry each in counts and statuses. An
// answer is an object with a status, a negative integer for "unavailable", or a plain count.
// Exceptions derived from std::exception become an error entry, so one bad source does not stop
// the others.
void collect_step(Run& run, const std::string& step, const std::string& source, json& counts, json& statuses) {
  // Set before the call, so a slow source can be seen as the current stage while it is being
  // fetched.
  update_daily_refresh_status(false, {{"current_stage", step}});
  json value;
  try {
    value = run.services.collect(run.db, step);
  } catch (const std::exception& e) {
    // Drops what the failed collector left uncommitted before the missing-data item is written on
    // the same connection.
    run.rollback();
    const std::string reason = strategy::compact_provider_error(e);
    run.missing("daily_refresh_source:" + step, "Daily refresh needs this source to build current, channel-relevant proposals.",
                source, reason, "Retry the daily refresh and inspect source health or fetch_runs if it fails again.",
                "high", {{"step", step}, {"error_type", error_type_name(e)}});
    counts[step] = nullptr;
    statuses[step] = {{"status", "error"}, {"count", nullptr}, {"error", reason}};
    run.fail(step, reason);
    return;
  }
  if (value.is_object()) {
    json record = value;
    const std::string status = platform::lower(trimmed(member(value, "status")));
    const json count = member(value, "count");
    const std::string error = trimmed(member(value, "error"));
    // Any count sent along with these states is discarded, so an old or half-finished number is
    // not taken for current data. The reported status word stays in the record.
    if (status == "error" || status == "unavailable") {
      counts[step] = nullptr;
      record["count"] = nullptr;
      record["error"] = error.empty() ? "Source data is unavailable." : error;
      run.fail(step, record["error"].get<std::string>());
    } else if (status == "partial") {
      counts[step] = count;
      record["error"] = error.empty() ? "Some source items were unavailable." : error;
      run.fail(step, record["error"].get<std::string>());
    } else if (status == "skipped" || status == "disabled") {
      counts[step] = count;
      record["status"] = "skipped";
    } else if (status == "ok") {
      counts[step] = count;
      // A source that says "ok" has its error field cleared, even if it sent text there.
      record["error"] = nullptr;
    } else {
      // A blank or unknown status is treated as an error and not as success, so a collector that
      // returns a new word must be given a branch here.
      counts[step] = nullptr;
      record["status"] = "error";
      record["count"] = nullptr;
      record["error"] = "Source returned an invalid detailed collection status.";
      run.fail(step, record["error"].get<std::string>());
    }
    statuses[step] = std::move(record);
    return;
  }
  // A collector that returns a bare number uses a negative one to say it has no current data. Zero
  // is not an error: it falls through to the end and is stored as "ok" with a count of 0.
  if (value.is_number_integer() && value.get<std::int64_t>() < 0) {
    const std::string error = "Source reported that current data is unavailable; see missing_data and fetch_runs.";
    counts[step] = nullptr;
    statuses[step] = {{"status", "unavailable"}, {"count", nullptr}, {"error", error}};
    run.fail(step, error);
    return;
  }
  counts[step] = value;
  statuses[step] = {{"status", "ok"}, {"count", value}, {"error", nullptr}};
}

// The outcome of proposal generation: the record that goes into the result and the number of
// proposals that were returned as new.
struct Generated {
  json record;
  std::int64_t stored = 0;
};

// Second attempt, with the local rules, after an AI provider failed or gave nothing usable. failed
// and reason describe the first attempt and stay in the record on success, so the result still
// tells why the rules were used.
Generated rules_fallback(Run& run, const std::string& date, const std::string& failed, const std::string& reason) {
  try {
    const json proposals = run.generate("rules", date);
    return {generation("fallback_to_rules", "rules", failed, reason),
            static_cast<std::int64_t>(proposals.is_array() ? proposals.size() : 0)};
  } catch (const std::exception& e) {
    run.rollback();
    const std::string fallback_reason = strategy::compact_provider_error(e);
    run.missing("daily_refresh_proposal_generation", "Daily refresh must leave at least a conservative experiment candidate.",
                "rules", fallback_reason,
                "Inspect proposal generation tests and retry after fixing the local rule provider.", "high",
                {{"error_type", error_type_name(e)}});
    // The first attempt's failure was already recorded by the caller, so this adds a second entry
    // for the same step. The record then carries the fallback's reason, and no proposals are
    // counted.
    run.fail("proposal_generation", fallback_reason);
    return {generation("error", nullptr, failed, fallback_reason), 0};
  }
}

constexpr std::string_view kSemanticWhy = "Apply semantic judgment before presenting daily experiment candidates.";

// Asks which AI provider is ready, generates with it or with the rules, and turns to
// rules_fallback when the AI attempt fails or yields nothing reviewed. The rules are not tried
// twice.
Generated generate_proposals(Run& run, const std::string& date) {
  update_daily_refresh_status(false, {{"current_stage", "ai_status"}});
  json status;
  try {
    status = run.services.preferred_ai_status(run.db);
  } catch (const std::exception& e) {
    run.rollback();
    const std::string reason = strategy::compact_provider_error(e);
    run.missing("proposal_semantic_ai_review", kSemanticWhy, "preferred_ai_provider_status", reason,
                "Run the AI connection check, then retry daily refresh.", "medium",
                {{"error_type", error_type_name(e)}});
    // A failed status check is handled like "no provider available": generation continues with the
    // rules. The recorded failure still makes the whole refresh "partial".
    status = {{"available", false}, {"provider", nullptr}};
    run.fail("ai_status", reason);
  }
  const std::string provider_text = text_of(member(status, "provider"));
  // Keeps the named provider even when it is not available. With available false and provider
  // "codex-cli", the rules do the work, and the record says "rules_without_ai" with codex-cli as
  // the attempted provider.
  const json attempted = provider_text.empty() ? json(nullptr) : json(provider_text);
  const json& available = member(status, "available");
  // Only a JSON true selects the AI provider; a 1 or the string "true" leads to the rules.
  const std::string used = available.is_boolean() && available.get<bool>() ? provider_text : "rules";

  update_daily_refresh_status(false, {{"current_stage", "proposal_generation"}});
  json proposals;
  try {
    proposals = run.generate(used, date);
  } catch (const std::exception& e) {
    run.rollback();
    const std::string reason = strategy::compact_provider_error(e);
    // The name is empty when the status says available but names no provider. "unknown" keeps the
    // missing-data item and the messages readable.
    const std::string failed = used.empty() ? "unknown" : used;
    run.missing("proposal_semantic_ai_review", kSemanticWhy, failed, reason,
                is_ai_tool(failed) ? strategy::provider_failure_workaround(reason, failed)
                                   : "Inspect the local proposal generator and retry the daily refresh.",
                "medium", {{"provider", failed}, {"error_type", error_type_name(e)}});
    run.fail("proposal_generation", reason);
    // Only a failed AI attempt gets a fallback. If the rules themselves failed, running them again
    // would be pointless, so the error is returned.
    if (used != "rules") return rules_fallback(run, date, failed, reason);
    return {generation("error", nullptr, "rules", reason), 0};
  }
  // Anything but an array is treated as no proposals, so the checks and the size below need no
  // special case.
  if (!proposals.is_array()) proposals = json::array();
  if (used != "rules") {
    // One proposal marked as reviewed by the AI provider is enough to accept the whole batch. With
    // none, an empty batch included, the AI run is recorded as a failure and the rules take over.
    const bool reviewed = std::any_of(proposals.begin(), proposals.end(), [](const json& p) {
      return p.is_object() && member(p, "semantic_review_source") == "ai_provider";
    });
    if (!reviewed) {
      const std::string reason = used + " returned no actionable proposals after validation.";
      run.missing("proposal_semantic_ai_review", kSemanticWhy, used, reason,
                  "Refresh source data and retry. If this repeats, inspect proposal evidence and semantic validation rules.",
                  "medium", {{"provider", used}, {"error_type", "NoActionableProposals"}});
      run.fail("proposal_generation", reason);
      return rules_fallback(run, date, used, reason);
    }
  }
  return {generation(used == "rules" ? "rules_without_ai" : "generated", used, attempted, nullptr),
          static_cast<std::int64_t>(proposals.size())};
}

// Describes the refresh that holds the lock: stage, start time and date come from the shared
// status, while the result fields are empty or "not_run". Callers can read it much like a finished
// result, but it has no completed_at.
json busy_result() {
  const json status = daily_refresh_status();
  return {{"status", "busy"},
          {"current_stage", status["current_stage"]},
          {"started_at", status["started_at"]},
          {"proposal_date", status["proposal_date"]},
          {"collection", json::object()},
          {"collection_status", json::object()},
          {"trend_topics", nullptr},
          {"trend_status", {{"status", "not_run"}, {"count", nullptr}, {"error", nullptr}}},
          {"new_proposals", 0},
          {"preserved_ai_proposals", 0},
          {"proposal_generation", generation("not_run", nullptr, nullptr, nullptr)},
          {"failures", json::array()}};
}

// Returns an empty object when no refresh has been saved yet, so callers can look up members
// without a separate check.
json stored_result(store::Db& db) {
  const auto text = store::get_setting(db, DAILY_REFRESH_LAST_RESULT);
  return text ? store::json_loads(*text, json::object()) : json::object();
}

// Without a capture service the state is "stopped". The manual check accepts that, but the
// automatic one does not when the live monitor is on, because it asks for "waiting".
json capture_status(store::Db& db, const DailyRefreshServices& services) {
  return services.live_capture_status ? services.live_capture_status(db) : json{{"status", "stopped"}};
}

bool end_collection_pending(store::Db& db, const DailyRefreshServices& services) {
  return services.recent_stream_end_collection_pending && services.recent_stream_end_collection_pending(db);
}

}  // namespace


// Holds only the collection steps. Later stages such as trend_topics and proposal_generation have
// labels but are not in this list.
const std::vector<std::string>& daily_refresh_steps() {
  static const std::vector<std::string> steps = [] {
    std::vector<std::string> out;
    for (const auto& [step, source] : step_sources()) out.push_back(step);
    return out;
  }();
  return steps;
}

// A stage without a label is returned under its own name, so a new stage shows up even before it
// is translated.
std::string daily_refresh_stage_label(std::string_view stage) {
  static const std::vector<std::pair<std::string_view, std::string_view>> labels = {
      {"channel_info", "Twitchチャンネル情報"}, {"followers", "フォロワー"},     {"chatters", "チャッター"},
      {"rss", "RSS"},                           {"top_games", "Twitch人気カテゴリ"}, {"streams", "Twitch配信一覧"},
      {"clips", "Twitchクリップ"},              {"videos", "Twitch VOD"},          {"competitors", "競合チャンネル"},
      {"trend_topics", "話題候補の構築"},
      {"ai_status", "AI接続状態"},              {"proposal_generation", "提案生成"}};
  for (const auto& [name, label] : labels) {
    if (name == stage) return std::string(label);
  }
  return std::string(stage);
}

// Connects the refresh to the real collectors, generators and live-capture functions. Because they
// are passed in as a set of functions, a caller can replace any of them without touching the
// refresh itself.
DailyRefreshServices default_daily_refresh_services() {
  DailyRefreshServices services;
  services.collect = [](store::Db& db, std::string_view step) -> json {
    // Each step gets its own transport, so no connection state is carried from one source to the
    // next.
    platform::CurlTransport http;
    if (step == "channel_info") return twitch::fetch_channel_info(db, http);
    if (step == "followers") return twitch::fetch_followers(db, http, std::nullopt, 100);
    if (step == "chatters") return twitch::fetch_chatters(db, http, std::nullopt, std::nullopt, 100);
    if (step == "rss") return signals::fetch_rss_feeds_detailed(db, http);
    if (step == "top_games") return twitch::fetch_top_games(db, http, 20);
    if (step == "streams") return twitch::fetch_streams(db, http, twitch::StreamsQuery{});
    if (step == "clips") return twitch::fetch_clips(db, http, std::nullopt, 20, 7);
    if (step == "videos") return twitch::fetch_videos(db, http, twitch::VideosQuery{});
    if (step == "competitors") return signals::refresh_all(db, http);
    // A step added to step_sources() needs a branch above as well, or it ends here.
    throw ValueError("Unknown collection step: " + std::string(step));
  };
  services.preferred_ai_status = [](store::Db& db) { return strategy::preferred_proposal_ai_status(db); };
  services.pending_recommendations = [](store::Db& db, long long limit, const std::string& day) {
    return strategy::pending_recommendations(db, limit, day);
  };
  services.generate_and_store_proposals = [](store::Db& db, std::string_view provider, const std::string& day,
                                             bool replace) {
    json out = json::array();
    for (json& proposal : strategy::generate_and_store_proposals(db, provider, day, replace)) {
      out.push_back(std::move(proposal));
    }
    return out;
  };
  services.build_trend_topics = [](store::Db& db) {
    return static_cast<std::int64_t>(strategy::build_trend_topics(db));
  };
  services.active_experiments = [](store::Db& db, long long limit) { return strategy::active_experiments(db, limit); };
  services.live_capture_status = [](store::Db& db) { return live::live_capture_status(db); };
  services.recent_stream_end_collection_pending = [](store::Db& db) {
    return live::recent_stream_end_collection_pending(db);
  };
  services.finish_completed_experiment = [](store::Db& db, const std::string& proposal_id, std::string_view note) {
    return live::finish_completed_experiment(db, proposal_id, std::string(note), 0);
  };
  return services;
}

// Returns a copy made under the lock, so the caller may read it freely and does not see later
// updates.
json daily_refresh_status() {
  std::lock_guard lock(g_status_mutex);
  if (g_status.is_null()) g_status = reset_status();
  return g_status;
}

// Read without the mutex. The number rises with every update, even one that changes no value, so a
// watcher can compare it with the last one seen before copying the status.
std::uint64_t daily_refresh_status_changes() { return g_status_changes.load(); }

// With reset set, the status starts again from blank and nothing of an earlier run survives;
// otherwise the given fields are merged in. The merge replaces top-level values whole, which is
// why failed_steps is passed as the complete list each time.
void update_daily_refresh_status(bool reset, const json& fields) {
  std::lock_guard lock(g_status_mutex);
  if (reset || g_status.is_null()) g_status = reset_status();
  if (fields.is_object()) g_status.update(fields);
  ++g_status_changes;
}

json refresh_daily_data(store::Db& db, const DailyRefreshServices& services) {
  // Tries the lock without waiting, so a second request is answered immediately. The lock is
  // released when the function returns or throws.
  std::unique_lock run_lock(g_run_lock, std::try_to_lock);
  if (!run_lock.owns_lock()) return busy_result();

  const std::string started_at = store::now_iso();
  update_daily_refresh_status(true, {{"status", "running"}, {"current_stage", "channel_info"}, {"started_at", started_at}});
  Run run{db, services};
  try {
    const std::int64_t competitors =
        db.query_value("SELECT count(*) FROM competitor_channels WHERE enabled = 1").as_int();
    json counts = json::object();
    json statuses = json::object();
    for (const auto& [step, source] : step_sources()) {
      // With no enabled competitor channels the step is passed over without an entry in counts or
      // statuses, so its absence means "not set up" and not "failed".
      if (step == "competitors" && competitors == 0) continue;
      collect_step(run, step, source, counts, statuses);
    }

    update_daily_refresh_status(false, {{"current_stage", "trend_topics"}});
    json trend_topics = nullptr;
    json trend_status;
    try {
      // Thrown inside the try block so that a missing builder is reported like any other failure
      // of this stage and the proposals are still handled.
      if (!services.build_trend_topics) throw Error("The trend-topic builder is not available.");
      const std::int64_t built = services.build_trend_topics(db);
      trend_topics = built;
      trend_status = {{"status", "ok"}, {"count", built}, {"error", nullptr}};
    } catch (const std::exception& e) {
      run.rollback();
      const std::string reason = strategy::compact_provider_error(e);
      run.missing("daily_refresh_trend_topics",
                  "Current source items must be converted into testable channel topic candidates.",
                  "trend_topic_builder", reason,
                  "Retry the daily refresh; the previous stored topic candidates remain available.", "high",
                  {{"error_type", error_type_name(e)}});
      trend_status = {{"status", "error"}, {"count", nullptr}, {"error", reason}};
      run.fail("trend_topics", reason);
    }

    // Taken once, after collection, and used for everything that follows. A run that crosses
    // midnight while collecting therefore files its proposals under the new day.
    const std::string date = store::today_key();
    update_daily_refresh_status(false, {{"proposal_date", date}});

    // From here on there is no step handler around the call, so an exception ends the refresh as
    // "error" instead of "partial".
    const json pending = services.pending_recommendations(db, 500, date);
    std::int64_t preserved = 0;
    for (const json& proposal : pending) {
      if (!proposal.is_object()) continue;
      const std::string provider = text_of(member(proposal, "ai_provider"));
      // Counts only proposals from an AI tool with semantic rank 0; pending proposals made by the
      // rules do not prevent a new generation.
      if (is_ai_tool(provider) && strategy::recommendation_semantic_rank(proposal) == 0) ++preserved;
    }
    Generated generated;
    // A single preserved proposal is enough to skip generation. Repeating the refresh then updates
    // the sources and topics but leaves those proposals alone and does not ask the provider again.
    if (preserved > 0) {
      generated = {generation("preserved", "existing_ai_proposal", nullptr, nullptr), 0};
    } else {
      generated = generate_proposals(run, date);
    }

    // The collected data and proposals are committed before the result that describes them is
    // saved.
    db.commit();
    const std::string completed_at = store::now_iso();
    // Any recorded failure makes this "partial", even when a fallback then produced proposals.
    const std::string status = run.failures.empty() ? "ok" : "partial";
    json result = {{"status", status},
                   {"proposal_date", date},
                   {"collection", counts},
                   {"collection_status", statuses},
                   {"trend_topics", trend_topics},
                   {"trend_status", trend_status},
                   {"new_proposals", generated.stored},
                   {"preserved_ai_proposals", preserved},
                   {"proposal_generation", generated.record},
                   {"failures", run.failures},
                   {"started_at", started_at},
                   {"completed_at", completed_at}};
    // Read back by restore_daily_refresh_status and startup_daily_refresh_is_due, so the keys used
    // there must stay the same as those written above.
    store::set_setting(db, DAILY_REFRESH_LAST_RESULT, store::json_dumps(result));
    const json last_error = run.failures.empty() ? json(nullptr) : run.failures.back()["error"];
    // Published last: if saving the result throws, the handler below reports an error and the
    // status never claims that the refresh succeeded.
    update_daily_refresh_status(false, {{"status", status},
                                        {"current_stage", nullptr},
                                        {"completed_at", completed_at},
                                        {"proposal_date", date},
                                        {"failed_steps", distinct_steps(run.failures)},
                                        {"last_error", last_error},
                                        {"new_proposals", generated.stored},
                                        {"proposal_generation_status", generated.record["status"]},
                                        {"proposal_provider", generated.record["provider"]},
                                        {"preserved_ai_proposals", preserved},
                                        {"collection_status", statuses}});
    return result;
  } catch (const std::exception& e) {
    // This path saves no result. Fields not named here, such as started_at, keep what the run had
    // published up to this point.
    update_daily_refresh_status(false, {{"status", "error"},
                                        {"current_stage", nullptr},
                                        {"completed_at", store::now_iso()},
                                        {"failed_steps", distinct_steps(run.failures)},
                                        {"last_error", strategy::compact_provider_error(e)}});
    // The status has been updated, and the caller still gets the original exception. Unwinding
    // releases the run lock.
    throw;
  }
}

// Fills the shared status from the last saved result and tells whether there was one. It does not
// take the run lock and replaces the status completely, so it belongs before the first refresh;
// during a run it would wipe the progress shown.
bool restore_daily_refresh_status(store::Db& db) {
  const json stored = stored_result(db);
  // Every saved result carries completed_at, so its absence means there is nothing to restore and
  // the status is set to idle.
  if (!stored.is_object() || !stored.contains("completed_at")) {
    update_daily_refresh_status(true, json::object());
    return false;
  }
  const json& failures = member(stored, "failures");
  json last_error = nullptr;
  // The last failure in the list supplies last_error, as it does at the end of a live run.
  if (failures.is_array() && !failures.empty() && failures.back().is_object()) {
    last_error = text_of(member(failures.back(), "error"));
  }
  const json& generation_record = member(stored, "proposal_generation");
  const std::string status = text_of(member(stored, "status"));
  update_daily_refresh_status(
      true, {{"status", status.empty() ? "idle" : status},
             {"current_stage", nullptr},
             {"started_at", member(stored, "started_at")},
             {"completed_at", member(stored, "completed_at")},
             {"proposal_date", member(stored, "proposal_date")},
             {"new_proposals", member(stored, "new_proposals")},
             {"preserved_ai_proposals", member(stored, "preserved_ai_proposals")},
             {"failed_steps", distinct_steps(failures.is_array() ? failures : json::array())},
             {"last_error", last_error},
             {"proposal_generation_status", member(generation_record, "status")},
             {"proposal_provider", member(generation_record, "provider")},
             {"collection_status",
              member(stored, "collection_status").is_object() ? member(stored, "collection_status") : json::object()}});
  return true;
}

// Answers false only if the last result was "ok" or "partial", is not dated to another day, has a
// readable completion time and is younger than the limit. Every doubtful case leads to a refresh.
bool startup_daily_refresh_is_due(store::Db& db, double min_age_seconds) {
  const json stored = stored_result(db);
  if (!stored.is_object()) return true;
  const std::string status = text_of(member(stored, "status"));
  if (status != "ok" && status != "partial") return true;
  const std::string date = trimmed(member(stored, "proposal_date"));
  // A result from another day is due whatever its age. An empty date skips this test and leaves
  // the decision to the completion time.
  if (!date.empty() && date != store::today_key()) return true;
  const json& completed = member(stored, "completed_at");
  const auto when = completed.is_string() ? store::parse_datetime(completed.get<std::string>()) : std::nullopt;
  if (!when) return true;
  // A negative limit is treated as 0. With a limit of 7200 seconds, a refresh that ended 3600
  // seconds ago is not due yet.
  return store::seconds_between(*when, store::now_utc()) >= std::max(0.0, min_age_seconds);
}

// Waits for the interval or until just after local midnight, whichever comes first, but at least
// 60 seconds. At 23:50:00 with an interval of 3600, 600 seconds remain, so the answer is 605. At
// 23:59:30 the sum is 35 and is raised to 60.
std::int64_t next_daily_refresh_wait_seconds(double interval_seconds, const std::optional<store::Instant>& now) {
  const double normal = std::max(60.0, interval_seconds);
  // A time without a zone is taken as already local; one with a zone is converted. Without an
  // argument the current time is used.
  store::Instant local = now ? (now->is_naive() ? *now : store::to_local(*now)) : store::to_local(store::now_utc());
  const store::CivilTime t = store::civil(local);
  const double since_midnight = t.hour * 3600.0 + t.minute * 60.0 + t.second + t.microsecond / 1e6;
  // The extra 5 seconds place the wake-up clearly after midnight, so that the refresh runs under
  // the new date.
  const double midnight = std::max(0.0, std::floor(86400.0 - since_midnight)) + 5;
  return static_cast<std::int64_t>(std::max(60.0, std::min(normal, midnight)));
}

// With the live monitor off there is nothing to collide with and the answer is true at once. With
// it on, the monitor must be waiting, belong to this process and have no collection from a
// recently ended stream outstanding.
bool automatic_daily_refresh_is_safe(store::Db& db, bool automatic_live_monitor, const DailyRefreshServices& services) {
  if (!automatic_live_monitor) return true;
  const json status = capture_status(db, services);
  if (member(status, "status") != "waiting" || !owned_by_this_process(status)) return false;
  return !end_collection_pending(db, services);
}

bool manual_daily_refresh_is_safe(store::Db& db, const DailyRefreshServices& services) {
  // Looser than the automatic rule: any state except "capturing" will do, whoever owns it. The
  // temporary status lives until the end of the full expression, so the reference returned by
  // member stays valid for the comparison.
  return member(capture_status(db, services), "status") != "capturing" && !end_collection_pending(db, services);
}

bool queue_interest_profile_refresh(const std::filesystem::path& db_path, const DailyRefreshServices& services) {
  bool expected = false;
  // Sets the flag and tests it in one atomic step, so of several callers only one starts a thread.
  // The others get false because a refresh is already queued.
  if (!g_interest_refresh.compare_exchange_strong(expected, true)) return false;
  platform::note_detached_threads();
  // The path and the services are captured by copy because the detached thread outlives this call
  // and the caller's references.
  std::thread([db_path, services] {
    platform::set_current_thread_name("interest-refresh");
    // Clears the flag however the thread function is left, by return or by exception, so a later
    // request can be queued again.
    struct Release {
      ~Release() { g_interest_refresh = false; }
    } release;
    try {
      for (;;) {
        // Opens a connection for each attempt, so none stays open during the 15 seconds between
        // tries. The loop goes on until the live capture allows a refresh.
        const bool ran = store::connection_scope(db_path, [&](store::Db& db) {
          if (!manual_daily_refresh_is_safe(db, services)) return false;
          refresh_daily_data(db, services);
          return true;
        });
        if (ran) return;
        platform::sleep_seconds(15);
      }
    } catch (...) {
    }
  }).detach();
  return true;
}

// Imports the same pasted text twice, as stream figures and as notification figures, and reports
// the rows of each. It then finishes the active experiment, but only when the imported summary can
// be tied to that experiment's stream.
json import_dashboard_text(store::Db& db, std::string_view text, std::string_view source_name,
                           const DailyRefreshServices& services) {
  const json summary = signals::parse_stream_summary_dashboard_text(text);
  const std::int64_t stream_rows = signals::import_stream_analytics_text_content(db, text, source_name);
  const std::int64_t notification_rows = signals::import_notification_text_content(db, text, source_name);
  // The answer unless every check below succeeds, so an import that cannot be matched still
  // returns its row counts.
  json finish = {{"status", "skipped"}, {"reason", "imported_summary_not_bound_to_active_experiment"}};
  // Two are requested because that is enough to tell a single active experiment from several. With
  // more than one, the text could not be assigned with certainty.
  const json experiments = services.active_experiments ? services.active_experiments(db, 2) : json::array();
  if (stream_rows > 0 && summary.is_object() && experiments.is_array() && experiments.size() == 1) {
    const json& experiment = experiments[0];
    const std::string stream_id = text_of(member(experiment, "target_stream_id"));
    if (!stream_id.empty() && services.finish_completed_experiment) {
      // Looks for the row just imported by target stream, source name and the exact JSON text of
      // the summary. A match shows that the text belongs to the experiment's stream; it depends on
      // the import storing raw_json in the same json_dumps form.
      const auto found = db.query_value(
          "SELECT count(*) FROM stream_metrics WHERE stream_id = ? AND source_name = ? AND raw_json = ?",
          {stream_id, std::string(source_name), store::json_dumps(summary)});
      if (found.as_int() > 0) {
        finish = services.finish_completed_experiment(db, text_of(member(experiment, "id")),
                                                      "Finished after Creator Dashboard text import.");
      }
    }
  }
  return {{"stream_rows", stream_rows}, {"notification_rows", notification_rows}, {"finish", finish}};
}

}  // namespace corvane::dashboard
