/*
 * Inspects a SQLite store and reports what it finds as a JSON array of entries, each holding a
 * name, a status and a detail. One accumulator is passed from check to check, so the array keeps
 * the order of the calls. Checks that need certain columns or tables run after a probe for them
 * and are left out when the probe fails. A shorter run serves a database whose schema could not be
 * applied. Callers hand the finished array back to learn whether any entry is an error, or to
 * discard kept figures that the report found to have drifted.
 */
#include "corvane/store/doctor.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "corvane/platform/environment.h"
#include "corvane/store/backup.h"
#include "corvane/store/init_db.h"
#include "corvane/store/json.h"
#include "corvane/store/kept_figures.h"
#include "corvane/store/repairs.h"
#include "corvane/store/secret_store.h"
#include "corvane/store/settings.h"
#include "corvane/store/timeutil.h"
#include "corvane/store/values.h"

namespace corvane::store {

namespace {

using nlohmann::json;

// SQL's trim() of the blanks Python's strip() removes.
constexpr const char* kBlanks = "char(32, 9, 10, 13, 12, 11)";

// Accumulates the entries of one run in call order. It neither sorts nor removes duplicates, so a
// check that reports twice would appear twice.
class Checks {
 public:
  // Without an explicit detail the entry repeats DOCTOR_OK there, so the detail field is present
  // in each entry and readers need not test for it.
  void add(std::string_view name, std::string_view status, std::string detail = std::string(DOCTOR_OK)) {
    // Three pairs that each start with a string make nlohmann::json build an object from the
    // braces, and push_back then appends that object as a single array element.
    list_.push_back({{"name", name}, {"status", status}, {"detail", std::move(detail)}});
  }
  void ok(std::string_view name, std::string detail = std::string(DOCTOR_OK)) {
    add(name, DOCTOR_OK, std::move(detail));
  }
  void warn(std::string_view name, std::string detail) { add(name, DOCTOR_WARN, std::move(detail)); }
  void error(std::string_view name, std::string detail) { add(name, DOCTOR_ERROR, std::move(detail)); }
  // Moves the array out, so this has to be the last call on the object.
  json take() { return std::move(list_); }

 private:
  // Starts as an explicit array because a default json is null, which would serialise as null
  // rather than [] when no check had been added.
  json list_ = json::array();
};

// Puts the separator before an item once there is text already: "a" and "b" give "a, b", and an
// empty list gives an empty string.
std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

// Reads a single integer. The callers pass SELECT COUNT(*) statements without an outer GROUP BY,
// which yield one non-null row even for an empty table, so zero needs no special case.
std::int64_t count(Db& db, std::string_view sql, std::initializer_list<Value> params = {}) {
  return db.query_value(sql, params).as_int();
}

// The required names the table lacks, sorted.
std::vector<std::string> missing_columns(Db& db, std::string_view table, std::vector<std::string> required) {
  // A table that does not exist has no columns here, so every required name is then reported as
  // missing instead of the query failing.
  const std::set<std::string> present = table_columns(db, table);
  std::vector<std::string> missing;
  for (auto& name : required) {
    // Moving out of the list is fine because the parameter was taken by value and the name is not
    // read again.
    if (!present.count(name)) missing.push_back(std::move(name));
  }
  std::sort(missing.begin(), missing.end());
  return missing;
}

// One "<name>_migration" check; true when nothing was missing.
bool column_check(Checks& checks, Db& db, std::string_view name, std::string_view table,
                  std::vector<std::string> required) {
  // The result lets a caller skip queries that would name an absent column. The entry is added
  // either way, so ignoring the result loses nothing from the report.
  const auto missing = missing_columns(db, table, std::move(required));
  if (missing.empty()) {
    checks.ok(name);
    return true;
  }
  checks.error(name, "missing columns: " + join(missing));
  return false;
}

void check_integrity(Checks& checks, Db& db) {
  constexpr std::string_view name = "sqlite_integrity";
  try {
    // SQLite answers with the single text "ok" for a sound database and with descriptions of
    // problems otherwise, so any other text is used directly as the detail.
    const std::optional<Row> row = db.query_one("PRAGMA integrity_check");
    // No row, an empty row and a value that is not text all collapse to nullopt, reported below as
    // "no result" and therefore as an error.
    const std::optional<std::string> line =
        row && row->size() > 0 && row->values()[0].is_text() ? std::optional(row->values()[0].as_text())
                                                             : std::nullopt;
    if (line && *line == "ok") {
      checks.ok(name);
    } else {
      checks.error(name, line ? *line : "no result");
    }
  } catch (const StoreError& e) {
    checks.error(name, e.what());
  }
}

void check_foreign_keys(Checks& checks, Db& db) {
  const auto violations = db.query("PRAGMA foreign_key_check");
  if (violations.empty()) {
    checks.ok("foreign_keys");
  } else {
    checks.error("foreign_keys", fmt::format("{} violation(s)", violations.size()));
  }
}

// Finds chat messages that claim their raw event was stored although no such event row exists. The
// event must match on both id and subscription type, with 'channel.chat.message' assumed when the
// message names no type.
void check_chat_raw_references(Checks& checks, Db& db) {
  // JSON functions read `j`, null unless the text is valid JSON: they fail on
  // malformed text, and SQLite may test the conditions in any order.
  const std::int64_t missing = count(db,
                                     "SELECT COUNT(*) FROM (SELECT CASE WHEN instr(raw_json, 'raw_event_stored') > 0"
                                     "  AND json_valid(raw_json) THEN raw_json END AS j"
                                     "  FROM chat_messages WHERE raw_json IS NOT NULL) c"
                                     " WHERE json_type(c.j, '$.raw_event_stored') = 'true'"
                                     "  AND NOT EXISTS (SELECT 1 FROM eventsub_events e"
                                     "   WHERE e.event_id = json_extract(c.j, '$.eventsub_event_id')"
                                     "    AND e.subscription_type = COALESCE(json_extract(c.j, '$.subscription_type'),"
                                     " 'channel.chat.message'))");
  if (missing == 0) {
    checks.ok("eventsub_chat_raw_references");
  } else {
    checks.error("eventsub_chat_raw_references", fmt::format("{} missing raw EventSub event(s)", missing));
  }
}

// Works in two stages: an unknown status is an error and ends the check, while known statuses are
// summarised with counts and at worst give a warning.
void check_projection_state(Checks& checks, Db& db) {
  constexpr std::string_view name = "eventsub_projection_state";
  static const std::set<std::string> kValid = {"pending", "applied", "skipped", "error", "legacy_unknown"};
  std::map<std::string, std::int64_t> by_status;
  for (const Row& row : db.query("SELECT COALESCE(projection_status, 'legacy_unknown') AS status, COUNT(*) AS n"
                                 " FROM eventsub_events GROUP BY 1")) {
    // Adds rather than assigns because two SQL groups can share a key: the text '5' and the
    // integer 5 are separate groups, yet both become "5" here.
    by_status[row["status"].is_text() ? row["status"].as_text() : row["status"].to_json().dump()] +=
        row["n"].as_int();
  }
  std::vector<std::string> invalid;
  for (const auto& [status, n] : by_status) {
    if (!kValid.count(status)) invalid.push_back(status);
  }
  // Stops before the summary, whose fixed fields have no place for an unknown status and would
  // silently leave those rows out.
  if (!invalid.empty()) {
    checks.error(name, "invalid statuses: " + join(invalid));  // a std::map iterates sorted
    return;
  }
  // A reason made up of blanks counts as no reason, as does NULL. The blanks list is spliced into
  // the SQL because it is an expression, not a value.
  const std::int64_t skipped_without_reason =
      count(db, fmt::format("SELECT COUNT(*) FROM eventsub_events WHERE projection_status = 'skipped'"
                            " AND trim(COALESCE(projection_error, ''), {}) = ''",
                            kBlanks));
  // An applied stream start or stop should point at a stream, so NULL and the empty string are
  // both counted as unlinked.
  const std::int64_t unlinked = count(db,
                                      "SELECT COUNT(*) FROM eventsub_events WHERE projection_status = 'applied'"
                                      " AND subscription_type IN ('stream.online', 'stream.offline')"
                                      " AND COALESCE(stream_id, '') = ''");
  // Looks before indexing, because operator[] on a map would insert a zero entry for each status
  // that did not occur.
  const auto n = [&](const char* status) { return by_status.count(status) ? by_status[status] : 0; };
  const std::string detail = fmt::format(
      "applied={}; skipped={}; pending={}; errors={}; legacy_unknown={}; skipped_without_reason={}; "
      "unlinked_stream_boundaries={}",
      n("applied"), n("skipped"), n("pending"), n("error"), n("legacy_unknown"), skipped_without_reason, unlinked);
  // Skipped events are acceptable as long as they carry a reason. Ten applied and three skipped
  // with reasons stay ok, but blanking one of those reasons makes the sum 1 and the result a
  // warning.
  if (n("error") + n("pending") + n("legacy_unknown") + skipped_without_reason + unlinked > 0) {
    checks.warn(name, detail);
  } else {
    checks.ok(name, detail);
  }
}

// Tests for the presence of tables, not their columns. The list is written in alphabetical order,
// which keeps the names in the error sorted without a further step.
bool check_shorts_tables(Checks& checks, Db& db) {
  const std::vector<std::string> required = {"conversation_card_adoptions", "oauth_states",
                                             "short_candidates",            "short_projects",
                                             "short_publish_jobs",          "short_publish_metrics"};
  std::vector<std::string> missing;
  for (const auto& table : required) {
    if (count(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?", {table}) == 0) {
      missing.push_back(table);
    }
  }
  if (missing.empty()) {
    checks.ok("shorts_migration");
    return true;
  }
  checks.error("shorts_migration", "missing tables: " + join(missing));
  return false;
}

// The status sets the shorts pipeline writes.
constexpr const char* kCandidateStatuses = "('proposed', 'selected', 'rejected', 'superseded', 'rendered', 'published')";
constexpr const char* kProjectStatuses =
    "('selected', 'preparing', 'downloaded', 'transcribing', 'rendering', 'rendered', 'publishing',"
    " 'partially_published', 'published', 'blocked', 'failed')";
constexpr const char* kJobStatuses =
    "('waiting_render', 'ready_for_review', 'scheduled', 'queued', 'uploading', 'processing',"
    " 'remote_state_unknown', 'published', 'blocked', 'failed')";
// Projects in these states are expected to have an output file. Two checks share the set:
// check_shorts_state counts those with no path, and check_shorts_output_files looks on disk for
// those that have one, so no project is counted by both.
constexpr const char* kRenderedStatuses = "('rendered', 'publishing', 'published')";

// Gathers six independent counts into one entry. It reads the shorts tables directly, so it must
// run after check_shorts_tables has returned true.
void check_shorts_state(Checks& checks, Db& db) {
  // COALESCE turns the NULL of a comparison with a missing offset into 0, so a candidate lacking
  // either offset is counted along with one that ends at or before its start. Offsets 30 and 30
  // count; 30 and 45 do not.
  const std::int64_t offsets = count(db,
                                     "SELECT COUNT(*) FROM short_candidates"
                                     " WHERE NOT COALESCE(end_offset_seconds > start_offset_seconds, 0)");
  // The explicit IS NULL is needed because NULL NOT IN (...) is NULL, which WHERE treats as false.
  // Table names and status lists cannot be bound as parameters, so they are formatted in; pass
  // constants here, not stored data.
  const auto outside = [&](const char* table, const char* statuses) {
    return count(db, fmt::format("SELECT COUNT(*) FROM {} WHERE status IS NULL OR status NOT IN {}", table, statuses));
  };
  const std::int64_t candidates = outside("short_candidates", kCandidateStatuses);
  const std::int64_t projects = outside("short_projects", kProjectStatuses);
  const std::int64_t jobs = outside("short_publish_jobs", kJobStatuses);
  const std::int64_t without_remote = count(db,
                                            "SELECT COUNT(*) FROM short_publish_jobs WHERE status = 'published'"
                                            " AND COALESCE(remote_id, '') = ''");
  const std::int64_t without_path = count(db, fmt::format("SELECT COUNT(*) FROM short_projects WHERE status IN {}"
                                                          " AND COALESCE(output_path, '') = ''",
                                                          kRenderedStatuses));
  // The counts cannot be negative, so a zero sum means that each of them is zero.
  if (offsets + candidates + projects + jobs + without_remote + without_path == 0) {
    checks.ok("shorts_state_safety");
    return;
  }
  checks.error("shorts_state_safety",
               fmt::format("invalid_offsets={}, candidate_statuses={}, project_statuses={}, job_statuses={}, "
                           "published_without_remote_id={}, rendered_without_path={}",
                           offsets, candidates, projects, jobs, without_remote, without_path));
}

// Looks at the disk, unlike the state check before it, and gives a warning because a lost file can
// be rendered again from the project.
void check_shorts_output_files(Checks& checks, Db& db) {
  std::int64_t missing = 0;
  for (const Row& row : db.query(fmt::format("SELECT output_path FROM short_projects WHERE status IN {}"
                                             " AND COALESCE(output_path, '') <> ''",
                                             kRenderedStatuses))) {
    const std::optional<std::string> path =
        row["output_path"].is_text() ? std::optional(row["output_path"].as_text()) : std::nullopt;
    std::error_code ec;
    // The error_code overload reports filesystem errors without throwing, so one bad path does not
    // end the check. A stored path that is not text is counted as missing without being looked up.
    if (!path || !std::filesystem::exists(std::filesystem::path(*path), ec)) ++missing;
  }
  if (missing == 0) {
    checks.ok("shorts_output_files");
  } else {
    checks.warn("shorts_output_files", fmt::format("{} rendered output file(s) need regeneration", missing));
  }
}

// Shared by the two tables that receive imported rows; the caller supplies the entry name, which
// keeps their results apart in the report.
void check_import_keys(Checks& checks, Db& db, std::string_view name, std::string_view table) {
  const std::int64_t duplicates = source_external_duplicate_count(db, table);
  if (duplicates == 0) {
    checks.ok(name);
  } else {
    checks.error(name, fmt::format("{} duplicate source/external keys", duplicates));
  }
}

// Needs both conditions to pass: no duplicates now, and the index that keeps them out. A database
// without duplicates is still an error when the index is absent.
void check_outcome_idempotency(Checks& checks, Db& db) {
  // Counts groups, not surplus rows: three outcomes for the same proposal and stream make one
  // group. Rows with a NULL in either column are left out, in line with SQLite unique indexes,
  // which treat NULLs as distinct.
  const std::int64_t groups = count(db,
                                    "SELECT COUNT(*) FROM (SELECT 1 FROM outcomes"
                                    " WHERE proposal_id IS NOT NULL AND stream_id IS NOT NULL"
                                    " GROUP BY proposal_id, stream_id HAVING COUNT(*) > 1)");
  const bool index = count(db,
                           "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index'"
                           " AND name = 'idx_outcomes_proposal_stream'") > 0;
  if (groups == 0 && index) {
    checks.ok("outcome_idempotency");
  } else {
    checks.error("outcome_idempotency",
                 fmt::format("duplicate_groups={}, unique_index={}", groups, index ? "present" : "missing"));
  }
}

// True for a learning note that no longer teaches (alias n).
constexpr const char* kNoteInactive = "(substr(COALESCE(n.scope, ''), 1, 11) = 'quarantined' OR n.weight <= 0)";

// The inner join passes over outcomes without a matching proposal. An outcome of a proposal that
// was not accepted is excused once a learning note drawn from it is inactive, meaning its scope
// begins with 'quarantined' or its weight is zero or less.
void check_outcome_proposal_links(Checks& checks, Db& db) {
  const std::int64_t n = count(db, fmt::format("SELECT COUNT(*) FROM outcomes o JOIN proposals p ON p.id = o.proposal_id"
                                               " WHERE COALESCE(p.status, '') NOT IN ('accepted', 'partially_accepted')"
                                               " AND NOT EXISTS (SELECT 1 FROM learning_notes n"
                                               "  WHERE n.source_outcome_id = o.id AND {})",
                                               kNoteInactive));
  if (n == 0) {
    checks.ok("outcome_proposal_links");
  } else {
    checks.error("outcome_proposal_links", fmt::format("{} outcome(s) link to non-learning proposals", n));
  }
}

// An outcome is counted when its proposal names no target stream, or names a different one from
// the outcome. An outcome without a stream of its own is counted in the first case alone, since
// there is nothing to compare in the second.
void check_outcome_stream_bindings(Checks& checks, Db& db) {
  const std::int64_t n = count(db,
                               "SELECT COUNT(*) FROM outcomes o JOIN proposals p ON p.id = o.proposal_id"
                               " WHERE COALESCE(p.target_stream_id, '') = ''"
                               "  OR (o.stream_id IS NOT NULL AND p.target_stream_id <> o.stream_id)");
  if (n == 0) {
    checks.ok("outcome_stream_bindings");
  } else {
    checks.warn("outcome_stream_bindings", fmt::format("{} legacy outcome(s) are excluded from learning", n));
  }
}

// True when the outcome (alias o) of a stream (alias s) lacks a verified recording
// after the stream's end; times compared as Julian days, so offsets count. The one
// parameter is now.
constexpr const char* kRecordedBeforeEnd =
    "(julianday(s.ended_at) IS NULL OR julianday(s.ended_at) > julianday(?)"
    " OR julianday(o.recorded_at) IS NULL OR julianday(o.recorded_at) < julianday(s.ended_at))";

// Converting to Julian days matters where offsets differ: a stream ended at 20:00Z and an outcome
// recorded at 21:30+02:00, which is 19:30Z, is counted, though the plain text would sort the other
// way. A stream with no end time, or one still in the future, is counted too.
void check_outcomes_before_stream_end(Checks& checks, Db& db, const std::string& now) {
  const std::int64_t n =
      count(db, fmt::format("SELECT COUNT(*) FROM outcomes o JOIN streams s ON s.id = o.stream_id WHERE {}",
                            kRecordedBeforeEnd),
            {now});
  if (n == 0) {
    checks.ok("outcomes_before_stream_end");
  } else {
    checks.warn("outcomes_before_stream_end",
                fmt::format("{} outcome(s) lack a verified post-stream recording time and are excluded from learning",
                            n));
  }
}

// Covers notes that are still active, hence an error where the timing check alone warns. The
// outcome behind such a note needs a usable effect, a score, a proposal aimed at the same stream
// and a recording time after that stream ended.
void check_outcome_learning_safety(Checks& checks, Db& db, const std::string& now) {
  // The LEFT JOIN keeps outcomes whose stream is absent so that s.id IS NULL can count them; an
  // inner join would hide them. The two fragments fill the braces in order, and the single bound
  // value belongs to the placeholder inside the second.
  const std::int64_t n = count(
      db,
      fmt::format("SELECT COUNT(*) FROM learning_notes n JOIN outcomes o ON o.id = n.source_outcome_id"
                  " LEFT JOIN streams s ON s.id = o.stream_id"
                  " WHERE NOT {}"
                  " AND (o.effect = 'insufficient_data' OR o.effectiveness_score IS NULL"
                  "  OR NOT EXISTS (SELECT 1 FROM proposals p WHERE p.id = o.proposal_id"
                  "                 AND p.target_stream_id = o.stream_id)"
                  "  OR s.id IS NULL OR {})",
                  kNoteInactive, kRecordedBeforeEnd),
      {now});
  if (n == 0) {
    checks.ok("outcome_learning_safety");
  } else {
    checks.error("outcome_learning_safety", fmt::format("{} ineligible learning note(s) remain active", n));
  }
}

// Counts notes, not outcomes, so an outcome with two active notes built on too few sessions adds
// two.
void check_outcome_sample_gate(Checks& checks, Db& db) {
  std::int64_t n = 0;
  db.each(
      "SELECT o.calc_json FROM learning_notes n JOIN outcomes o ON o.id = n.source_outcome_id"
      " WHERE n.scope = 'outcome' AND n.weight > 0 AND o.effect IN ('positive', 'neutral', 'negative')",
      {}, [&](const Row& row) {
        // The sample count comes from a C++ helper, so the rows are visited one by one instead of
        // being counted in SQL. A value that is not text is passed on as nullopt.
        const Value& calc = row["calc_json"];
        const std::optional<std::string> text = calc.is_text() ? std::optional(calc.as_text()) : std::nullopt;
        // The limit is inclusive: a count of 3 passes and 2 is reported.
        if (outcome_calc_sample_count(text) < 3) ++n;
      });
  if (n == 0) {
    checks.ok("outcome_sample_gate");
  } else {
    checks.error("outcome_sample_gate", fmt::format("{} learning note(s) use fewer than 3 baseline sessions", n));
  }
}

// Session figures are comparable only with a dashboard or manual metric row behind
// them (alias ss for the session).
std::string has_summary_metric(const char* column) {
  // The fragment is correlated with the enclosing query through ss, so it works only where
  // stream_sessions has that alias. The column name is formatted in because identifiers cannot be
  // bound; the callers pass literals.
  return fmt::format(
      "EXISTS (SELECT 1 FROM stream_metrics m WHERE m.stream_id = ss.stream_id"
      " AND m.source_name IN ('creator_dashboard_csv', 'creator_dashboard_text', 'manual_override')"
      " AND m.{} IS NOT NULL)",
      column);
}

// An average from weak viewer coverage is acceptable when a summary metric row supplies
// avg_viewers for the same stream. Without such a row, the session is exposing a figure computed
// from a partial sample.
void check_partial_sample_promotion(Checks& checks, Db& db) {
  const std::int64_t n = count(db, fmt::format("SELECT COUNT(*) FROM stream_sessions ss WHERE ss.avg_viewers IS NOT NULL"
                                               " AND ss.viewer_coverage_status IN ('none', 'partial', 'unknown')"
                                               " AND NOT {}",
                                               has_summary_metric("avg_viewers")));
  if (n == 0) {
    checks.ok("partial_sample_promotion");
  } else {
    checks.error("partial_sample_promotion", fmt::format("{} partial sample session(s) expose avg_viewers", n));
  }
}

// Tests whole-session and first-15-minute figures separately, each against its own coverage
// status, with NULL read as 'unknown'. A session failing both tests is still one row and is
// counted once.
void check_partial_chat_promotion(Checks& checks, Db& db) {
  // A summary metric row can back chat_count and unique_chatters but not messages_per_minute. With
  // partial coverage, a chat_count of 120 passes if a dashboard row has that figure, while any
  // messages_per_minute value is counted. The first-15-minute figures need 'full' coverage, with
  // no exemption.
  const std::int64_t n = count(
      db, fmt::format("SELECT COUNT(*) FROM stream_sessions ss WHERE"
                      " (COALESCE(ss.chat_coverage_status, 'unknown') NOT IN ('full', 'summary') AND ("
                      "   (ss.chat_count IS NOT NULL AND NOT {})"
                      "   OR (ss.unique_chatters IS NOT NULL AND NOT {})"
                      "   OR ss.messages_per_minute IS NOT NULL))"
                      " OR (COALESCE(ss.first_15min_coverage_status, 'unknown') <> 'full'"
                      "   AND (ss.first_15min_chat_count IS NOT NULL OR ss.first_15min_unique_chatters IS NOT NULL))",
                      has_summary_metric("chat_count"), has_summary_metric("unique_chatters")));
  if (n == 0) {
    checks.ok("partial_chat_promotion");
  } else {
    checks.error("partial_chat_promotion", fmt::format("{} partial chat session(s) expose comparable metrics", n));
  }
}

// Returns early when columns are missing because the query below reads twitch_games; the missing
// names are then the more useful result.
void check_game_metadata(Checks& checks, Db& db) {
  constexpr std::string_view name = "twitch_game_metadata";
  const auto missing = missing_columns(
      db, "twitch_games",
      {"game_id", "name", "box_art_url", "igdb_id", "fetched_at", "source_type", "source_name", "raw_json"});
  if (!missing.empty()) {
    checks.error(name, "twitch_games is missing columns: " + join(missing));
    return;
  }
  // Dereferencing without a test is sound because an aggregate without GROUP BY returns one row
  // even when there are no clips. SUM is NULL in that case, hence the COALESCE. Ids are trimmed
  // before DISTINCT, so ' 42 ' and '42' count once.
  const Row row = *db.query_one(fmt::format(
      "SELECT COUNT(*) AS observed,"
      " COALESCE(SUM(EXISTS (SELECT 1 FROM twitch_games g WHERE g.game_id = ids.game_id)), 0) AS named"
      " FROM (SELECT DISTINCT trim(game_id, {0}) AS game_id FROM clips"
      "       WHERE trim(COALESCE(game_id, ''), {0}) <> '') ids",
      kBlanks));
  const std::int64_t observed = row["observed"].as_int(), named = row["named"].as_int();
  // Cannot go below zero, as named counts a subset of the same ids. With 12 observed and 9 found
  // in twitch_games, 3 are unresolved and the result is a warning.
  const std::int64_t unresolved = observed - named;
  if (unresolved > 0) {
    checks.warn(name, fmt::format("{} observed clip category ID(s) lack official names; run `corvane fetch twitch "
                                  "--clips`",
                                  unresolved));
  } else {
    checks.ok(name, fmt::format("official clip category names resolved for {}/{} observed IDs", named, observed));
  }
}

// Strips the same six characters as kBlanks. For two spaces, "a.db" and a newline, begin is 2 and
// the last kept index is 5, so 5 - 2 + 1 = 4 characters remain.
std::string trimmed(std::string text) {
  const char* blanks = " \t\n\r\f\v";
  const auto begin = text.find_first_not_of(blanks);
  // Text made of blanks alone has no first character to keep, and substr() would throw
  // out_of_range if given npos.
  if (begin == std::string::npos) return {};
  return text.substr(begin, text.find_last_not_of(blanks) - begin + 1);
}

// Depends on the file name and the backup directory, not on any table, which is why the run
// without a schema can use it as well.
void check_backup_retention(Checks& checks, Db& db) {
  constexpr std::string_view name = "automatic_backup_retention";
  const std::string file = trimmed(db.filename());
  if (file.empty()) {
    checks.ok(name, "not applicable to an in-memory database");
    return;
  }
  json preview;
  try {
    // Failures to read the directory arrive as std::system_error, the base of filesystem_error.
    // They and ValueError become warnings, so an unreadable backup directory does not cost the
    // rest of the report.
    preview = prune_database_backups(file, DEFAULT_BACKUP_KEEP, false);
  } catch (const std::system_error& e) {
    checks.warn(name, std::string("backup directory inspection failed: ") + e.what());
    return;
  } catch (const ValueError& e) {
    checks.warn(name, std::string("backup directory inspection failed: ") + e.what());
    return;
  }
  const std::size_t expired = preview["would_remove"].size();
  if (expired == 0) {
    checks.ok(name, fmt::format("{} automatic backup(s); retention limit is {}", preview["candidate_count"].get<std::int64_t>(),
                                preview["keep"].get<std::int64_t>()));
    return;
  }
  // 1048576 is 1024 * 1024, the bytes in a MiB: 7864320 reclaimable bytes are shown as 7.5 MiB.
  const double mib = static_cast<double>(preview["reclaimable_bytes"].get<std::int64_t>()) / 1048576.0;
  // The 5 in the suggested command is fixed text, so a change to DEFAULT_BACKUP_KEEP does not
  // reach it.
  checks.warn(name, fmt::format("{} old automatic {} can reclaim {:.1f} MiB; preview with `corvane db prune-backups "
                                "--keep 5`",
                                expired, expired == 1 ? "backup" : "backups", mib));
}

void check_secret_storage(Checks& checks, Db& db) {
  constexpr std::string_view name = "secret_storage";
  json inspection;
  try {
    // The handler takes any standard exception and replaces its message with fixed text, so
    // nothing from the exception reaches the report.
    inspection = inspect_sensitive_settings(db);
  } catch (const std::exception&) {
    checks.error(name, "sensitive setting inspection failed");
    return;
  }
  // A count absent from the result reads as 0. The branches run from worst to best and the first
  // match is the one reported: with one unreadable and two plaintext settings, the detail speaks
  // of the unreadable one alone.
  const auto n = [&](const char* key) { return inspection.value(key, std::int64_t{0}); };
  if (n("unreadable_count") > 0) {
    // Re-authenticating cannot help while the key file is refused: the detail names
    // it, what is wrong and what mends it.
    const auto keys = inspection["unreadable_keys"].get<std::vector<std::string>>();
    checks.error(name, fmt::format("{} unreadable protected sensitive setting(s) ({}): {}", n("unreadable_count"),
                                   fmt::join(keys, ", "), unreadable_secrets_advice()));
  } else if (n("plaintext_count") > 0) {
    checks.warn(name, fmt::format("{} plaintext sensitive setting(s); run corvane db protect-secrets",
                                  n("plaintext_count")));
  } else if (n("protected_count") > 0) {
    checks.ok(name, fmt::format("{} sensitive setting(s) protected with the per-user key file", n("protected_count")));
  } else {
    checks.ok(name, "no supported sensitive settings saved");
  }
}

// Folds an empty string into nullopt, so that a setting saved as blank is handled like one that
// was not saved.
std::optional<std::string> non_empty(std::optional<std::string> value) {
  if (value && value->empty()) return std::nullopt;
  return value;
}

// Answers from the most direct evidence first: an open failure record, then whether there is a
// token at all, then its expiry metadata. The details describe the token's state and do not
// contain its value.
void check_token_refresh(Checks& checks, Db& db) {
  constexpr std::string_view name = "twitch_token_refresh";
  // An open record ends the check even if the saved metadata looks healthy. The rowid settles ties
  // between equal last_seen_at values, so the later inserted row is taken.
  if (const std::optional<Row> item = db.query_one(
          "SELECT failure_reason, possible_workaround FROM missing_data"
          " WHERE data_name = 'twitch_token_refresh' AND status = 'open'"
          " ORDER BY last_seen_at DESC, rowid DESC LIMIT 1")) {
    std::string detail = "open missing_data: " + (*item)["failure_reason"].text_or_null().value_or("");
    const std::string workaround = (*item)["possible_workaround"].text_or_null().value_or("");
    if (!workaround.empty()) detail += "; next: " + workaround;
    checks.warn(name, detail);
    return;
  }
  // A saved setting takes precedence; the environment is consulted when that setting is absent or
  // empty. Having neither is ok, since a store can be used without a token.
  std::optional<std::string> token = non_empty(get_setting(db, "TWITCH_ACCESS_TOKEN"));
  if (!token) {
    token = platform::credential_from_environment("TWITCH_ACCESS_TOKEN");
  }
  if (!token) {
    checks.ok(name, "twitch token not configured");
    return;
  }

  std::optional<json> expiry_raw;
  const json validation = json_loads(get_setting(db, "TWITCH_TOKEN_VALIDATION"));
  // A lifetime that is missing or not truthy, such as 0, falls through to the separate
  // TWITCH_EXPIRES_IN setting. If that is absent as well, expiry_raw stays empty, which later
  // reads as missing metadata rather than malformed metadata.
  if (validation.is_object() && validation.contains("expires_in") && json_truthy(validation["expires_in"])) {
    expiry_raw = validation["expires_in"];
  } else if (const auto setting = get_setting(db, "TWITCH_EXPIRES_IN")) {
    expiry_raw = json(*setting);
  }
  // Plain values: g++ misreads an optional's flow here as use before initialisation.
  long long expiry = 0;
  bool expiry_readable = false;
  if (expiry_raw) {
    if (const auto value = safe_int(*expiry_raw)) {
      // Clamped far beyond any real lifetime so the arithmetic below cannot overflow.
      expiry = std::clamp(*value, -1000000000000LL, 1000000000000LL);
      expiry_readable = true;
    }
  }
  const std::optional<Instant> validated_at = parse_iso(get_setting(db, "TWITCH_TOKEN_VALIDATED_AT"));

  // The order decides the message. A value that is present but unreadable is malformed; next comes
  // a missing refresh token, which warns however long the access token has left; then a missing
  // validation time or zero lifetime. The last branch can rely on having both.
  if (expiry_raw && !expiry_readable) {
    checks.warn(name, "token expiry metadata is malformed");
  } else if (!non_empty(get_setting(db, "TWITCH_REFRESH_TOKEN"))) {
    checks.warn(name, "access token saved without refresh token");
  } else if (!validated_at || expiry == 0) {
    checks.warn(name, "refresh token saved but expiry metadata is missing");
  } else {
    // Remaining time is validation time plus lifetime minus now, in microseconds. A lifetime of
    // 3600 seconds validated 600 seconds ago leaves 3000. The clamped maximum gives 10^12 * 10^6 =
    // 10^18, well inside the roughly 9.2 * 10^18 that 64 bits hold.
    const std::int64_t left_micros =
        epoch_micros(*validated_at) + expiry * 1000000 - epoch_micros(now_utc());
    // Half a second left becomes 0 and is treated as expired, the same as half a second past the
    // end.
    const std::int64_t seconds_left = left_micros / 1000000;  // truncated toward zero
    if (seconds_left <= 0) {
      checks.warn(name, "saved token appears expired; refresh will be attempted on fetch");
    } else {
      checks.ok(name, fmt::format("token metadata present; expires_in_seconds={}", seconds_left));
    }
  }
}

// Links the check to forget_drifted_kept_figures, which finds the entry in the report by this
// name, so both must use the same constant.
constexpr std::string_view kKeptFigures = "kept_figures";

void check_kept_figures(Checks& checks, Db& db) {
  std::int64_t compared = 0;
  // The helper also writes how many figures it compared, which gives the ok detail its number when
  // there is no drift to list.
  const std::vector<FigureDrift> drift = kept_figure_drift(db, &compared);
  if (drift.empty()) {
    checks.ok(kKeptFigures, fmt::format("{} kept figure(s) match the rows they count", compared));
    return;
  }
  std::vector<std::string> parts;
  for (const FigureDrift& d : drift) parts.push_back(fmt::format("{} kept {} counted {}", d.figure, d.kept, d.counted));
  checks.error(kKeptFigures, fmt::format("{} kept figure(s) differ from the rows they count: {}; the next writing"
                                         " open counts them afresh",
                                         drift.size(), join(parts)));
}

}  // namespace

// Acts on a report made earlier and does nothing unless its kept-figures entry is an error. A
// report from db_doctor_without_schema has no such entry and so yields false.
bool forget_drifted_kept_figures(Db& db, const json& checks) {
  const bool drifted = std::any_of(checks.begin(), checks.end(), [](const json& check) {
    return check.value("name", "") == kKeptFigures && check.value("status", "") == DOCTOR_ERROR;
  });
  if (!drifted) return false;
  // The report holds the drift as text, so the comparison is made again to get the records to
  // forget. It reflects the database as it is now; if the drift has gone in the meantime, the
  // result is false.
  const std::vector<FigureDrift> drift = kept_figure_drift(db);
  forget_kept_figures(db, drift);
  return !drift.empty();
}

std::set<std::string> table_columns(Db& db, std::string_view table) {
  std::set<std::string> columns;
  for (const Row& row : db.query("SELECT name FROM pragma_table_info(?)", {table})) {
    columns.insert(row["name"].as_text());
  }
  return columns;
}

// Expects the schema to have been applied, because many checks query its tables directly. A query
// failure that a check does not catch itself goes to the caller, and the entries gathered so far
// are lost.
json db_doctor(Db& db) {
  Checks checks;
  // Read once, so that both checks on outcome recording times judge against the same instant.
  const std::string now = now_iso();

  check_integrity(checks, db);
  check_foreign_keys(checks, db);
  check_chat_raw_references(checks, db);
  // The state check reads projection_status and projection_error, so it runs only when those
  // columns are known to exist.
  if (column_check(checks, db, "eventsub_projection_migration", "eventsub_events",
                   {"projected_at", "projection_error", "projection_status"})) {
    check_projection_state(checks, db);
  }
  column_check(checks, db, "notification_migration", "notifications",
               {"click_count", "click_through_rate", "external_id", "notification_reach_rate", "open_count",
                "open_rate", "sent_count", "stream_started_at", "stream_title", "total_followers"});
  column_check(checks, db, "stream_coverage_migration", "stream_sessions",
               {"chat_coverage_status", "first_15min_coverage_status", "observed_chat_count",
                "observed_first_15min_chat_count", "observed_first_15min_unique_chatters", "sampled_viewer_mean",
                "viewer_coverage_status", "viewer_sample_count"});
  column_check(checks, db, "stream_opening_context_migration", "streams",
               {"opening_category", "opening_category_id", "opening_context_observed_at", "opening_context_source",
                "opening_title"});
  column_check(checks, db, "live_capture_migration", "live_capture_runs", {"heartbeat_at", "owner_pid"});
  column_check(checks, db, "fetch_run_correlation_migration", "fetch_runs", {"parent_run_id"});
  column_check(checks, db, "channel_snapshot_correlation_migration", "channel_snapshots", {"fetch_run_id"});
  column_check(checks, db, "stream_collection_migration", "stream_collection_runs",
               {"details_json", "ended_at", "phase", "started_at", "status", "stream_id"});
  column_check(checks, db, "stream_collection_claim_migration", "stream_collection_claims",
               {"boundary", "claimed_at", "lease_expires_at", "owner_id", "stream_id"});
  // Both follow-up checks would query absent tables otherwise; the missing tables have already
  // been reported by then.
  if (check_shorts_tables(checks, db)) {
    check_shorts_state(checks, db);
    check_shorts_output_files(checks, db);
  }
  check_import_keys(checks, db, "stream_metric_import_keys", "stream_metrics");
  check_import_keys(checks, db, "notification_import_keys", "notifications");
  check_outcome_idempotency(checks, db);
  check_outcome_proposal_links(checks, db);
  check_outcome_stream_bindings(checks, db);
  check_outcomes_before_stream_end(checks, db, now);
  check_outcome_learning_safety(checks, db, now);
  check_outcome_sample_gate(checks, db);
  check_partial_sample_promotion(checks, db);
  check_partial_chat_promotion(checks, db);
  check_game_metadata(checks, db);
  check_backup_retention(checks, db);
  check_secret_storage(checks, db);
  check_token_refresh(checks, db);
  check_kept_figures(checks, db);
  return checks.take();
}

// Puts the given failure first, then runs the checks that need none of the store's own tables. It
// still says something about the file when the full run is impossible.
json db_doctor_without_schema(Db& db, std::string_view failure) {
  Checks checks;
  checks.error("schema_application", std::string(failure));
  check_integrity(checks, db);
  // check_foreign_keys lets StoreError through, and here it is turned into an entry under the same
  // name so that the backup check still runs.
  try {
    check_foreign_keys(checks, db);
  } catch (const StoreError& e) {
    checks.error("foreign_keys", e.what());
  }
  check_backup_retention(checks, db);
  return checks.take();
}

// Warnings do not count, and an entry without a status is read as an empty string and so is no
// error. An empty report gives false.
bool doctor_has_errors(const json& checks) {
  return std::any_of(checks.begin(), checks.end(),
                     [](const json& check) { return check.value("status", "") == DOCTOR_ERROR; });
}

}  // namespace corvane::store
