/*
 * Collects the data of one stream boundary and saves it as a run, with a claim row in the database
 * keeping processes apart. collect_stream_boundary_data checks the request, takes the claim, looks
 * at earlier runs and hands over to a Collection, whose run() executes the fetches as named steps.
 * A failed fetch becomes an error entry and the later steps go on, while a lost claim stops the
 * whole collection. Fetch steps renew the claim before and after their work, and save() writes the
 * run and drops the claim in one transaction. Renewing commits, so writes that may still have to
 * be undone must be rolled back first.
 */
#include "corvane/live/stream_collection.h"

#include <unistd.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <variant>
#include <vector>

#include "corvane/live/stream_collection_detail.h"
#include "corvane/platform/process_liveness.h"
#include "corvane/platform/unicode.h"
#include "corvane/signals/chat_import.h"
#include "corvane/signals/ombrel.h"
#include "corvane/store/fetch_runs.h"
#include "corvane/store/ids.h"
#include "corvane/store/json.h"
#include "corvane/store/missing_data.h"
#include "corvane/store/sessions.h"
#include "corvane/twitch/collectors.h"
#include "corvane/twitch/helix_client.h"
#include "corvane/twitch/streams.h"

namespace corvane::live {

using nlohmann::json;

namespace detail {


// NULL and other non-text values become an empty optional, so callers need not tell them apart.
std::optional<std::string> text_value(const store::Value& value) {
  if (value.is_text()) return value.as_text();
  return std::nullopt;
}

bool archive_linked(store::Db& db, std::string_view stream_id) {
  return db.query_value(
               "SELECT count(*) FROM twitch_videos WHERE local_stream_id = ? AND video_type = 'archive'", {stream_id})
             .as_int() > 0;
}

// True when a collection got as far as a saved run, whatever its outcome. Refusals such as
// "blocked" or "in_progress", and a result without a status, give false.
bool ran(const json& result) {
  const std::string status = result.value("status", "");
  return status == "ok" || status == "partial" || status == "pending";
}

}  // namespace detail

namespace {

constexpr const char* kBoundaryMessage = "Stream collection boundary must be start or end.";
constexpr const char* kPhaseMessage = "Stream collection phase must be start, end, or retry.";
constexpr const char* kArchiveOnlyMessage = "Archive-only collection is only valid for retry phase.";

// Case and surrounding blanks do not matter, so " End " becomes "end". The claim functions use
// this form in their queries, which keeps one row per side.
std::string normalized_boundary(std::string_view boundary) {
  std::string value = platform::lower(platform::strip(boundary));
  if (value != "start" && value != "end") throw ValueError(kBoundaryMessage);
  return value;
}

// A lease lasts at least 60 seconds: a request for 5 gives 60, the default 1800 stays 1800.
std::string expiry_after(const store::Instant& now, std::int64_t lease_seconds) {
  return store::utc_iso(store::add_seconds(now, static_cast<double>(std::max<std::int64_t>(60, lease_seconds))));
}

// Owner and times are JSON rather than strings so that a claim that was not obtained can carry
// nulls.
json claim_result(bool acquired, std::string_view reason, std::string_view stream_id, std::string_view boundary,
                  const json& owner_id, const json& claimed_at, const json& lease_expires_at) {
  return {{"acquired", acquired},         {"reason", reason},         {"stream_id", stream_id},
          {"boundary", boundary},         {"owner_id", owner_id},     {"claimed_at", claimed_at},
          {"lease_expires_at", lease_expires_at}};
}

void check_phase(const CollectOptions& options) {
  if (options.phase != "start" && options.phase != "end" && options.phase != "retry") throw ValueError(kPhaseMessage);
  if (options.archive_only && options.phase != "retry") throw ValueError(kArchiveOnlyMessage);
}

struct StreamFacts {
  std::optional<std::string> broadcaster_login;
};

// The three "blocked" checks: a refusal, or the facts of the stream.
std::variant<json, StreamFacts> check_stream(store::Db& db, std::string_view stream_id) {
  const std::optional<store::Row> row = db.query_one(
      "SELECT broadcaster_id, broadcaster_login FROM streams WHERE id = ? AND platform = 'twitch'", {stream_id});
  auto blocked = [&](std::string_view reason) {
    return json{{"status", "blocked"}, {"reason", reason}, {"stream_id", stream_id}};
  };
  if (!row) return blocked("stream_not_found");
  const std::optional<std::string> own_id = twitch::own_broadcaster_id(db);
  if (!own_id) return blocked("broadcaster_id_missing");
  const std::optional<std::string> broadcaster = detail::text_value((*row)["broadcaster_id"]);
  // A stream row without a broadcaster id passes. Only a known id that differs from the own one is
  // refused.
  if (broadcaster && !broadcaster->empty() && *broadcaster != *own_id) return blocked("broadcaster_mismatch");
  return StreamFacts{detail::text_value((*row)["broadcaster_login"])};
}

class Collection {
 public:
  Collection(store::Db& db, platform::HttpTransport& http, const CollectOptions& options, std::string boundary,
             json claim)
      : db_(db), http_(http), options_(options), boundary_(std::move(boundary)), claim_(std::move(claim)) {}

  // Runs the steps in order, derives the status from their records and saves the run. A refusal
  // from the checks returns before anything is fetched or saved.
  json run() {
    check_phase(options_);
    auto checked = check_stream(db_, options_.stream_id);
    if (json* refusal = std::get_if<json>(&checked)) return *refusal;
    const StreamFacts facts = std::get<StreamFacts>(checked);
    const std::string started_at = store::now_iso();
    // Must be set before the first step: the fetches run under this id as their parent, and step()
    // finds their fetch_runs rows by it.
    run_id_ = store::new_id(COLLECTION_RUN_ID_PREFIX);
    const std::int64_t first = twitch::bounded_first(options_.first);
    // A retry repeats the end work, so it counts as an end phase here.
    const bool end_phase = options_.phase != "start";

    json checkpoint = nullptr;
    if (!options_.archive_only) {
      step("channel_info", twitch::CHANNEL_INFO_FETCH, [&] { return twitch::fetch_channel_info(db_, http_); });
      // The reference points into steps_. It stays valid while later steps are added, since
      // inserting into a JSON object does not move its other values.
      const json& followers = step("followers", twitch::FOLLOWERS_FETCH,
                                   [&] { return twitch::fetch_followers(db_, http_, std::nullopt, first); });
      // Without a fetch run id the follower count cannot be tied to this collection, so the
      // checkpoint stays null.
      if (followers.value("status", "") == "ok" && followers.contains("fetch_run_id")) {
        checkpoint = follower_checkpoint(followers["fetch_run_id"]);
      }
    }
    if (options_.phase == "start") {
      step("chatters", twitch::CHATTERS_FETCH,
           [&] { return twitch::fetch_chatters(db_, http_, std::nullopt, std::nullopt, first); });
    }
    if (end_phase) {
      if (!options_.archive_only) {
        step("clips", twitch::CLIPS_FETCH, [&] {
          return twitch::fetch_clips(db_, http_, std::nullopt, first, std::max<std::int64_t>(1, options_.clip_days));
        });
      }
      // An archive-only retry has nothing left to fetch once an archive is linked. The step is
      // still recorded, with count 0 and a note that no request was made.
      if (options_.archive_only && detail::archive_linked(db_, options_.stream_id)) {
        record("videos", {{"status", "ok"}, {"count", 0}, {"source", "existing_local_vod"}, {"network_request", false}});
      } else {
        step("videos", twitch::VIDEOS_FETCH, [&] {
          twitch::VideosQuery query;
          query.first = first;
          query.period = "all";
          query.video_type = "archive";
          return twitch::fetch_videos(db_, http_, query);
        });
      }
      if (!options_.archive_only) {
        if (!options_.ombrel_url || options_.ombrel_url->empty()) {
          record("ombrel_recent", {{"status", "skipped"}, {"count", nullptr}});
        } else if (!viewer_absent(*options_.ombrel_url)) {
          step("ombrel_recent", signals::OMBREL_SOURCE, [&] {
            signals::FetchRecentOptions fetch;
            fetch.url = options_.ombrel_url;
            fetch.platform = "twitch";
            fetch.channel_id = facts.broadcaster_login;
            return signals::fetch_recent(db_, http_, fetch);
          });
        }
        // Renewing also commits what came before, so the session sync starts in a fresh state.
        renew();
        store::sync_stream_sessions(db_, std::vector<std::string>{options_.stream_id});
        // Commits the sync before linking chat, because link_chat rolls back on failure and would
        // otherwise undo the sessions too.
        db_.commit();
        link_chat();
        renew();
      }
    }
    // Runs in every phase, also for start and archive-only, so the archive check below reads the
    // state after the sync. The renewal that follows commits it.
    store::sync_stream_sessions(db_, std::vector<std::string>{options_.stream_id});
    renew();

    const bool vod = detail::archive_linked(db_, options_.stream_id);
    std::string status = "ok";
    // Errors outweigh a missing archive. An end run with a failed clips step is "partial" with or
    // without an archive, an error-free one without an archive is "pending", and a start run never
    // waits for an archive. Only "ok" bars later attempts at the boundary, so the other two leave
    // room for a retry.
    if (!errors_.empty()) {
      status = "partial";
    } else if (end_phase && !vod) {
      status = "pending";
    }
    if (vod) {
      store::resolve_missing(db_, std::string(VOD_ARCHIVE_DATA_PREFIX) + options_.stream_id, VOD_ARCHIVE_SOURCE,
                             "The Twitch archive was observed and linked to this stream.");
    }
    // The claim times are those from when the claim was taken. Renewals change the database row
    // but not claim_, so lease_expires_at here is the first expiry.
    json details = {{"collection_run_id", run_id_},
                    {"stream_id", options_.stream_id},
                    {"phase", options_.phase},
                    {"collection_mode", options_.archive_only ? "archive_only" : "full"},
                    {"claim",
                     {{"reason", claim_["reason"]},
                      {"boundary", boundary_},
                      {"claimed_at", claim_["claimed_at"]},
                      {"lease_expires_at", claim_["lease_expires_at"]}}},
                    {"steps", steps_},
                    {"follower_checkpoint", checkpoint},
                    {"target_vod_available", vod},
                    {"errors", errors_}};
    const std::string ended_at = store::now_iso();
    save(status, started_at, ended_at, details);
    json out = details;
    out["status"] = status;
    out["started_at"] = started_at;
    out["ended_at"] = ended_at;
    return out;
  }

 private:
  // The comment viewer is optional: one that is not installed or not running is a
  // skipped step with its reason, not a failed collection.
  bool viewer_absent(const std::string& url) {
    // Only "unreachable" counts as absent. With any other probe status the fetch is tried, and a
    // failure there becomes an error of the step.
    const json probe = signals::probe_viewer(http_, url);
    if (probe.value("status", "") != "unreachable") return false;
    const bool installed = signals::detect_viewer_installation().value("status", "") == "installed";
    record("ombrel_recent", {{"status", "skipped"},
                             {"count", nullptr},
                             {"reason", installed ? VIEWER_NOT_RUNNING : VIEWER_NOT_INSTALLED},
                             {"error", probe.value("error", json())}});
    return true;
  }

  // Throws when the row no longer carries this owner id, which means another process took the
  // claim over. It must be called outside the try blocks of the steps, or the loss would be
  // recorded as a mere step error and the collection would go on.
  void renew() {
    if (!renew_stream_collection_claim(db_, options_.stream_id, boundary_, owner_id())) {
      throw StreamCollectionClaimLost("Lost " + boundary_ + " collection claim for " + options_.stream_id + ".");
    }
  }

  std::string owner_id() const { return claim_["owner_id"].get<std::string>(); }

  const json& record(const std::string& name, json step_record) {
    // Each failed step puts its name in errors_, which is what turns the run "partial". Skipped
    // steps do not.
    if (step_record.value("status", "") == "error") errors_.push_back(name);
    steps_[name] = std::move(step_record);
    return steps_[name];
  }

  // Runs one collector and records its outcome. The collector reports success by a count of 0 or
  // more, and failure by a negative count or an exception. Details come from the fetch_runs row it
  // left under this run's id, if there is one.
  const json& step(const std::string& name, std::string_view fetch_source,
                   const std::function<std::int64_t()>& collector) {
    renew();
    const std::string started_at = store::now_iso();
    std::int64_t count = -1;
    std::optional<std::string> raised;
    try {
      count = store::fetch_parent_context(run_id_, collector);
    } catch (const std::exception& failure) {
      // Drops the writes of the failed collector. Without it the renewal below would commit them.
      db_.rollback();
      count = -1;
      raised = failure.what();
    }
    const std::string ended_at = store::now_iso();
    // The fetch may have taken long, so the lease is extended again and the claim is confirmed
    // before the result is recorded.
    renew();
    json out = {{"status", count >= 0 ? "ok" : "error"},
                {"count", count >= 0 ? json(count) : json(nullptr)},
                {"started_at", started_at},
                {"ended_at", ended_at}};
    // Filters by parent as well as source, so a fetch by another run is not mistaken for this one.
    // With equal start times the later inserted row wins.
    const std::optional<store::Row> fetch = db_.query_one(
        "SELECT id, parent_run_id, status, started_at, ended_at, error FROM fetch_runs "
        "WHERE source_name = ? AND parent_run_id = ? ORDER BY started_at DESC, rowid DESC LIMIT 1",
        {fetch_source, run_id_});
    if (fetch) {
      out["fetch_run_id"] = (*fetch)["id"].to_json();
      out["parent_run_id"] = (*fetch)["parent_run_id"].to_json();
      out["fetch_status"] = (*fetch)["status"].to_json();
      out["fetch_started_at"] = (*fetch)["started_at"].to_json();
      out["fetch_ended_at"] = (*fetch)["ended_at"].to_json();
      // The exception text takes precedence over the error stored in the row, as the row may have
      // been written before the failure.
      out["error"] = raised ? json(*raised) : (*fetch)["error"].to_json();
    } else if (raised) {
      out["error"] = *raised;
    } else if (count < 0) {
      // A negative count with neither an exception nor a row would leave the error unexplained, so
      // a message is made up from the source name.
      out["error"] = std::string(fetch_source) + " returned an error status without a new fetch_run.";
    } else {
      out["error"] = nullptr;
    }
    return record(name, std::move(out));
  }

  // Linking is a local step without a fetch run, so it bypasses step() and builds its own record.
  // A failure is rolled back and makes the run partial, but does not stop it.
  void link_chat() {
    try {
      signals::ChatLinkOptions link;
      link.dry_run = false;
      link.limit = 5000;
      // The sessions have just been synced and committed by run().
      link.sync = false;
      json result = signals::link_chat_messages_to_sessions(db_, link);
      result["status"] = "ok";
      record("chat_link", std::move(result));
    } catch (const std::exception& failure) {
      db_.rollback();
      record("chat_link", {{"status", "error"}, {"error", failure.what()}});
    }
  }

  // Takes the follower count from the snapshot written by exactly this fetch, not simply the
  // newest one. Returns null when the own id, the fetch id or a snapshot with a count is lacking.
  // Rows without a count are left out by the query, so the count can be read as an integer.
  json follower_checkpoint(const json& fetch_run_id) {
    const std::optional<std::string> own_id = twitch::own_broadcaster_id(db_);
    if (!own_id || !fetch_run_id.is_string()) return nullptr;
    const std::optional<store::Row> snapshot = db_.query_one(
        "SELECT id, fetch_run_id, follower_count, captured_at FROM channel_snapshots "
        "WHERE platform = 'twitch' AND broadcaster_id = ? AND fetch_run_id = ? AND follower_count IS NOT NULL "
        "ORDER BY captured_at DESC, rowid DESC LIMIT 1",
        {*own_id, fetch_run_id.get<std::string>()});
    if (!snapshot) return nullptr;
    return {{"snapshot_id", (*snapshot)["id"].to_json()},
            {"fetch_run_id", (*snapshot)["fetch_run_id"].to_json()},
            {"count", (*snapshot)["follower_count"].as_int()},
            {"captured_at", (*snapshot)["captured_at"].to_json()}};
  }

  void save(const std::string& status, const std::string& started_at, const std::string& ended_at,
            const json& details) {
    // Ends any open transaction, since the immediate one below cannot start inside another.
    db_.commit();
    db_.begin_immediate();
    try {
      // The owner is read again inside the write transaction, so no other process can take the
      // claim between this check and the insert.
      const store::Value owner = db_.query_value(
          "SELECT owner_id FROM stream_collection_claims WHERE stream_id = ? AND boundary = ?",
          {options_.stream_id, boundary_});
      if (!owner.is_text() || owner.as_text() != owner_id()) {
        throw StreamCollectionClaimLost("Lost " + boundary_ + " collection claim before saving " +
                                        options_.stream_id + ".");
      }
      db_.execute(
          "INSERT INTO stream_collection_runs (id, stream_id, phase, started_at, ended_at, status, source_name, "
          "details_json) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
          {run_id_, options_.stream_id, options_.phase, started_at, ended_at, status, STREAM_COLLECTION_SOURCE,
           store::json_dumps(details)});
      // Deleting the claim together with the insert means that whoever claims the boundary next
      // already sees this run among the earlier ones.
      db_.execute("DELETE FROM stream_collection_claims WHERE stream_id = ? AND boundary = ? AND owner_id = ?",
                  {options_.stream_id, boundary_, owner_id()});
      db_.commit();
    } catch (...) {
      db_.rollback();
      throw;
    }
  }

  store::Db& db_;
  platform::HttpTransport& http_;
  // Held by reference, so the caller's options must outlive the Collection.
  const CollectOptions& options_;
  std::string boundary_;
  json claim_;
  std::string run_id_;
  json steps_ = json::object();
  json errors_ = json::array();
};

// A claim names its process: "pid:collector_...", and "@" with the process's start
// ticks, which tell it from a later process that reuses the id. The process is gone
// when no process has that id or the one that has it started at another time; its
// claim need not wait for the lease to run out. A claim without start ticks (an
// older writer's) is judged by the id alone.
bool claim_owner_gone(const std::optional<std::string>& owner_id) {
  // False means "not known to be gone", in which case the lease alone decides. For
  // "4312:collector_x@98765" the claim is dead if no process 4312 exists, or if the running one
  // started at a tick other than 98765.
  if (!owner_id) return false;
  auto digits = [](std::string_view text) {
    // Eighteen digits fit a signed 64-bit integer, so the conversions below cannot overflow and
    // throw.
    return !text.empty() && text.size() <= 18 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  const std::string_view owner = *owner_id;
  const std::string_view pid_text = owner.substr(0, owner.find(':'));
  if (!digits(pid_text)) return false;
  const std::int64_t pid = std::stoll(std::string(pid_text));
  if (!platform::process_is_alive(pid)) return true;
  const std::size_t at = owner.rfind('@');
  if (at == std::string_view::npos || !digits(owner.substr(at + 1))) return false;
  const auto started = platform::process_start_ticks(pid);
  // If the start ticks cannot be read, the process is taken to be the owner and the claim stands.
  return started && *started != std::stoull(std::string(owner.substr(at + 1)));
}

std::string new_claim_owner_id() {
  std::string owner = std::to_string(::getpid()) + ":" + store::new_id(COLLECTOR_ID_PREFIX);
  // Start ticks are added only where the platform supplies them. The text must keep the form that
  // claim_owner_gone takes apart.
  if (const auto ticks = platform::process_start_ticks(::getpid())) owner += "@" + std::to_string(*ticks);
  return owner;
}

}  // namespace

// Takes the claim for one side of a stream, or reports who holds it. The row is read and written
// in one immediate transaction, so two processes asking at once are served one after the other.
// Pending writes of the caller are committed first.
json claim_stream_collection(store::Db& db, std::string_view stream_id, std::string_view boundary,
                             std::int64_t lease_seconds) {
  const std::string side = normalized_boundary(boundary);
  const std::string owner_id = new_claim_owner_id();
  const store::Instant now = store::now_utc();
  const std::string claimed_at = store::utc_iso(now);
  const std::string expires_at = expiry_after(now, lease_seconds);
  db.commit();
  db.begin_immediate();
  try {
    json result;
    const std::optional<store::Row> existing = db.query_one(
        "SELECT owner_id, claimed_at, lease_expires_at FROM stream_collection_claims "
        "WHERE stream_id = ? AND boundary = ?",
        {stream_id, side});
    if (existing) {
      const store::Value& old_expiry = (*existing)["lease_expires_at"];
      const std::optional<store::Instant> expiry = store::parse_datetime(detail::text_value(old_expiry));
      // The holder keeps the claim only if the lease is still running, its last instant included,
      // and its process is not known to be gone. An expiry that cannot be parsed does not protect
      // the claim.
      if (expiry && store::seconds_between(now, *expiry) >= 0 &&
          !claim_owner_gone(detail::text_value((*existing)["owner_id"]))) {
        db.commit();
        return claim_result(false, "active_claim", stream_id, side, (*existing)["owner_id"].to_json(),
                            (*existing)["claimed_at"].to_json(), old_expiry.to_json());
      }
      // Replaces the row only if it still holds the expiry and owner just read. IS is used because
      // it also matches NULL, where = would not.
      const std::int64_t changed = db.execute(
          "UPDATE stream_collection_claims SET owner_id = ?, claimed_at = ?, lease_expires_at = ? "
          "WHERE stream_id = ? AND boundary = ? AND lease_expires_at IS ? AND owner_id IS ?",
          {owner_id, claimed_at, expires_at, stream_id, side, old_expiry, (*existing)["owner_id"]});
      result = changed == 1
                   ? claim_result(true, "stale_claim_recovered", stream_id, side, owner_id, claimed_at, expires_at)
                   : claim_result(false, "claim_changed", stream_id, side, nullptr, nullptr, nullptr);
    } else {
      db.execute(
          "INSERT INTO stream_collection_claims (stream_id, boundary, owner_id, claimed_at, lease_expires_at) "
          "VALUES (?, ?, ?, ?, ?)",
          {stream_id, side, owner_id, claimed_at, expires_at});
      result = claim_result(true, "new_claim", stream_id, side, owner_id, claimed_at, expires_at);
    }
    db.commit();
    return result;
  } catch (...) {
    db.rollback();
    throw;
  }
}

// Extends the lease from the current time, not from the old expiry: renewed at 12:00 with the
// default 1800 seconds, it runs until 12:30. A lease that has already run out can still be renewed
// as long as nobody has taken the row over. False means the claim is no longer this owner's.
// Commits the caller's pending writes before and its own after.
bool renew_stream_collection_claim(store::Db& db, std::string_view stream_id, std::string_view boundary,
                                   std::string_view owner_id, std::int64_t lease_seconds) {
  const std::string side = normalized_boundary(boundary);
  db.commit();
  const std::int64_t changed = db.execute(
      "UPDATE stream_collection_claims SET lease_expires_at = ? WHERE stream_id = ? AND boundary = ? AND owner_id = ?",
      {expiry_after(store::now_utc(), lease_seconds), stream_id, side, owner_id});
  db.commit();
  return changed > 0;
}

bool release_stream_collection_claim(store::Db& db, std::string_view stream_id, std::string_view boundary,
                                     std::string_view owner_id) {
  const std::string side = normalized_boundary(boundary);
  db.commit();
  // Matching the owner keeps a late release from deleting the claim of a process that has since
  // taken over.
  const std::int64_t changed = db.execute(
      "DELETE FROM stream_collection_claims WHERE stream_id = ? AND boundary = ? AND owner_id = ?",
      {stream_id, side, owner_id});
  db.commit();
  return changed > 0;
}

json collect_stream_boundary_data(store::Db& db, platform::HttpTransport& http, const CollectOptions& options) {
  // Phase and stream are checked before claiming, so an invalid or blocked request leaves no claim
  // behind.
  check_phase(options);
  auto checked = check_stream(db, options.stream_id);
  if (json* refusal = std::get_if<json>(&checked)) return *refusal;

  // A retry shares the end claim, so an end collection and a retry of the same stream cannot run
  // at the same time.
  const std::string boundary = options.phase == "start" ? "start" : "end";
  auto refusal = [&](std::string_view status, const json& reason) {
    return json{{"status", status},
                {"reason", reason},
                {"stream_id", options.stream_id},
                {"phase", options.phase},
                {"boundary", boundary}};
  };
  const json claim = claim_stream_collection(db, options.stream_id, boundary);
  if (!claim.value("acquired", false)) return refusal("in_progress", claim["reason"]);
  const std::string owner_id = claim["owner_id"].get<std::string>();

  // Gives the claim back on every way out, including the refusals below and exceptions. After a
  // saved run the row is already gone and the delete matches nothing. It is declared after the
  // strings it refers to, so it is destroyed before them.
  struct Release {
    store::Db& db;
    const std::string& stream_id;
    const std::string& boundary;
    const std::string& owner_id;
    ~Release() {
      try {
        release_stream_collection_claim(db, stream_id, boundary, owner_id);
      } catch (...) {
        // The claim expires by itself; the collection's own outcome matters more.
      }
    }
  } release{db, options.stream_id, boundary, owner_id};

  // Read only once the claim is held, so a run saved by the previous holder is seen. Invalidated
  // runs do not count, which lets their boundary be collected again.
  const std::vector<store::Row> earlier = db.query(
      boundary == "start"
          ? "SELECT status FROM stream_collection_runs WHERE stream_id = ? AND phase = 'start' AND status <> ?"
          : "SELECT status FROM stream_collection_runs WHERE stream_id = ? AND phase IN ('end', 'retry') AND status <> ?",
      {options.stream_id, twitch::INVALIDATED_LIVE_RESUME_STATUS});
  // One "ok" run settles the boundary for every phase that shares it, so a retry is refused after
  // a successful end run as well.
  for (const store::Row& run : earlier) {
    if (run["status"].is_text() && run["status"].as_text() == "ok") {
      return refusal("already_collected", "successful_boundary_exists");
    }
  }
  // The end phase gets a single attempt: after a "pending" or "partial" run only a retry goes on.
  // A start run that ended "partial" may be repeated as a start.
  if (options.phase == "end" && !earlier.empty()) return refusal("already_attempted", "end_attempt_exists_use_retry");

  try {
    return Collection(db, http, options, boundary, claim).run();
  } catch (const StreamCollectionClaimLost&) {
    // The rollback has to come before the release, which commits first and would otherwise keep
    // the unfinished writes. The same holds for the handler below.
    db.rollback();
    return refusal("in_progress", "claim_lost");
  } catch (...) {
    db.rollback();
    throw;
  }
}

}  // namespace corvane::live
