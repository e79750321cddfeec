/*
 * Brings a store to the current schema by creating tables and running a fixed list of steps inside
 * one exclusive transaction that init_db owns. The steps share state kept in the database itself:
 * a current schema lets the column steps return at once, and marks on changed rows narrow two of
 * the repairs to those rows. The "1" under repaired_rows is written after the whole list has run,
 * so a first application covers whole tables. The list order matters, because later steps read
 * columns and rows that earlier ones add.
 */
#include "corvane/store/init_db.h"

#include <array>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <utility>
#include <vector>
#include <string>
#include <unordered_set>

#include "corvane/store/ids.h"
#include "corvane/store/json.h"
#include "corvane/store/kept_counts.h"
#include "corvane/store/migrations.h"
#include "corvane/store/missing_data.h"
#include "corvane/store/repairs.h"
#include "corvane/store/replace_guard.h"
#include "corvane/store/row_tallies.h"
#include "corvane/store/schema.h"
#include "corvane/store/sessions.h"
#include "corvane/store/session_upkeep.h"
#include "corvane/store/timeutil.h"
#include "corvane/store/db.h"
#include "corvane/store/write_watch.h"

namespace corvane::store {

namespace {

// Creates the indexes the store lacks, judged by a list of names read once at the start. It runs
// after the column steps, since an index can be made only over columns that exist.
void make_indexes(Db& db) {
  std::unordered_set<std::string> present;
  db.each("SELECT name FROM sqlite_master WHERE type = 'index'", {},
          [&](const Row& row) { present.insert(row[0].as_text()); });
  // With the unique index in place the duplicate count is skipped, which spares a grouping pass
  // over stream_metrics.
  const bool unique_present = present.contains(std::string(IDX_STREAM_METRICS_SOURCE_EXTERNAL));
  // Stored duplicates would make the unique index fail; the lookup index serves
  // the same queries until they are gone. A lookup index once made stays.
  const bool duplicates = !unique_present && source_external_duplicate_count(db, "stream_metrics") != 0;
  const bool current = schema_is_current(db);
  for (const IndexDef& index : schema_indexes()) {
    // This stands before the test for an existing index, so the legacy index is dropped even when
    // its successor is already there.
    if (index.name == IDX_EXTERNAL_ITEMS_OBSERVED_AT_UTC && present.contains(std::string(LEGACY_IDX_EXTERNAL_ITEMS_OBSERVED_AT))) {
      db.exec_script("DROP INDEX " + std::string(LEGACY_IDX_EXTERNAL_ITEMS_OBSERVED_AT));
    }
    if (present.contains(index.name)) {
      // An earlier build's form of an index over stored times is replaced.
      if (index.remade_when_changed && !current) make_index(db, index);
      continue;
    }
    // Exactly one of the two indexes is wanted. With two rows for source "a" and external id "7"
    // the count is 1, so the unique index is skipped and the lookup index made; once the rows are
    // cleaned, a later application counts 0 and makes the unique one.
    if (index.name == IDX_STREAM_METRICS_SOURCE_EXTERNAL && duplicates) continue;
    if (index.name == IDX_STREAM_METRICS_SOURCE_EXTERNAL_LOOKUP && !duplicates) continue;
    db.exec_script(index.create_sql);
  }
  if (!current) make_upkeep_objects(db);
}

void seed_data_sources(Db& db) {
  // Only the seeds a store lacks get an id: a random id costs the generator's
  // start-up (about 2 ms) in every command that opens the store for writing.
  std::set<std::string, std::less<>> present;
  db.each("SELECT name FROM data_sources", {}, [&](const Row& row) {
    if (row[0].is_text()) present.insert(row[0].as_text());
  });
  // Read once, so the rows inserted in one pass carry the same time.
  const std::string now = now_iso();
  for (const DataSourceSeed& seed : default_data_sources()) {
    if (present.contains(seed.name)) continue;
    db.execute(SEED_DATA_SOURCE_SQL, {new_id(DATA_SOURCE_ID_PREFIX), seed.name, seed.source_type, seed.url, now});
  }
}

// The commit option is off because init_db owns the transaction; a commit here would end it before
// the remaining steps have run.
void seed_missing_data(Db& db) {
  const MissingDataSeed& seed = SEEDED_MISSING_DATA;
  upsert_missing(db, seed.data_name, seed.why_needed, seed.attempted_source, seed.failure_reason,
                 {.possible_workaround = std::string(seed.possible_workaround),
                  .priority = std::string(seed.priority),
                  .status = std::string(seed.status),
                  .raw = nullptr,
                  .preserve_resolved = true,
                  .commit = false});
}

// A store whose schema this build already completed (and nobody changed since)
// has every column, table and helper object: those steps have nothing to look at.
template <const char* Table>
void add_columns(Db& db) {
  if (schema_is_current(db)) return;
  migrate_columns(db, Table);
}

// A string literal cannot be a template argument, so each table name is a named array. Its address
// selects an add_columns instance that has the plain signature a SchemaStep needs.
constexpr char kEventsubEvents[] = "eventsub_events";
constexpr char kFetchRuns[] = "fetch_runs";
constexpr char kNotifications[] = "notifications";
constexpr char kChannelSnapshots[] = "channel_snapshots";
constexpr char kStreams[] = "streams";
constexpr char kStreamMetrics[] = "stream_metrics";
constexpr char kProposals[] = "proposals";
constexpr char kOutcomes[] = "outcomes";
constexpr char kShortCandidates[] = "short_candidates";
constexpr char kShortProjects[] = "short_projects";
constexpr char kShortPublishJobs[] = "short_publish_jobs";
constexpr char kOauthStates[] = "oauth_states";
constexpr char kTrendTopics[] = "trend_topics";
constexpr char kStreamSessions[] = "stream_sessions";
constexpr char kLiveCaptureRuns[] = "live_capture_runs";
constexpr char kTwitchVideos[] = "twitch_videos";

// Gives the backfill the signature of a step; a failure still reaches init_db as an exception.
void mark_verified_ownership(Db& db) { backfill_verified_local_ownership(db); }

// The row-local repairs read only the rows marked since the last application,
// once one application has run them over every row with the triggers in place.
constexpr std::string_view kRowsState = "repaired_rows";

// Both conditions are needed: tracking alone does not show that rows older than the tracking were
// ever repaired, and the stored "1" does.
bool rows_tracked(Db& db) { return upkeep_tracked(db) && upkeep_state(db, kRowsState) == "1"; }

// Takes one of three ways: the whole table while rows are not tracked, the marked proposals when
// there are some, and no repair at all when nothing is marked.
void backfill_focus(Db& db) {
  if (!rows_tracked(db)) {
    backfill_proposal_experiment_focus(db);
  } else if (const auto ids = marked_rows(db, "proposal"); !ids.empty()) {
    backfill_proposal_experiment_focus(db, proposal_experiment_focus_changes(db, std::nullopt, &ids));
  }
  // Asks upkeep_tracked instead of rows_tracked, because a whole-table pass has covered the marked
  // rows too and their marks can go before the "1" is stored.
  if (upkeep_tracked(db)) clear_marked_rows(db, "proposal");
}

// Widens the marks before repairing, since a changed stream or outcome can affect notes that were
// not changed themselves. With stream s1 marked, its outcome o1 joins the outcomes, and the note
// whose source_outcome_id is o1 joins the notes.
void quarantine_before_end(Db& db) {
  if (!rows_tracked(db)) {
    quarantine_outcomes_before_stream_end(db);
  } else {
    std::vector<std::string> notes = marked_rows(db, "note");
    std::vector<std::string> outcomes = marked_rows(db, "outcome");
    // Streams come first because the outcomes found here feed the note query below. The ids travel
    // as one JSON array in a single parameter, so their number does not run into SQLite's limit on
    // bound parameters.
    if (const auto streams = marked_rows(db, "stream"); !streams.empty()) {
      db.each("SELECT id FROM outcomes WHERE stream_id IN (SELECT value FROM json_each(?))",
              {Value(json_dumps(nlohmann::json(streams)))},
              [&](const Row& r) { outcomes.push_back(r[0].as_text()); });
    }
    // A note that is marked itself and also reached through an outcome stands in the list twice.
    if (!outcomes.empty()) {
      db.each("SELECT id FROM learning_notes WHERE source_outcome_id IN (SELECT value FROM json_each(?))",
              {Value(json_dumps(nlohmann::json(outcomes)))}, [&](const Row& r) { notes.push_back(r[0].as_text()); });
    }
    quarantine_outcomes_before_stream_end(db, &notes);
  }
  if (upkeep_tracked(db)) {
    // The marks go after the repair and in the same transaction, so a failing step brings them
    // back with the rollback and the next application sees them again.
    for (const char* kind : {"note", "outcome", "stream"}) clear_marked_rows(db, kind);
  }
}
void rebuild_stream_sessions(Db& db) { sync_stream_sessions(db); }

// Turns a repair that returns a number into a step, which returns nothing; the number is dropped.
template <std::int64_t (*Repair)(Db&)>
void repair(Db& db) {
  Repair(db);
}

// The finishing sequence, in order. Repairs that read a column run after the step
// that adds it; the outcome repairs that need sessions run after the rebuild.
constexpr std::array kFinishingSteps = {
    SchemaStep{"add_eventsub_event_columns", &add_columns<kEventsubEvents>},
    SchemaStep{"normalize_external_item_published_at", &repair<&normalize_external_item_published_at>},
    SchemaStep{"resolve_legacy_transcript_quality_item", &repair<&resolve_legacy_transcript_quality_item>},
    SchemaStep{"block_transcript_quality_retries", &repair<&block_transcript_quality_retries>},
    SchemaStep{"add_fetch_run_columns", &add_columns<kFetchRuns>},
    SchemaStep{"add_notification_columns", &add_columns<kNotifications>},
    SchemaStep{"add_channel_snapshot_columns", &add_columns<kChannelSnapshots>},
    SchemaStep{"add_stream_columns", &add_columns<kStreams>},
    SchemaStep{"add_stream_metric_columns", &add_columns<kStreamMetrics>},
    SchemaStep{"add_proposal_columns", &add_columns<kProposals>},
    SchemaStep{"backfill_proposal_experiment_focus", &backfill_focus},
    SchemaStep{"add_outcome_columns", &add_columns<kOutcomes>},
    SchemaStep{"add_short_candidate_columns", &add_columns<kShortCandidates>},
    SchemaStep{"add_short_project_columns", &add_columns<kShortProjects>},
    SchemaStep{"add_short_publish_job_columns", &add_columns<kShortPublishJobs>},
    SchemaStep{"add_oauth_state_columns", &add_columns<kOauthStates>},
    SchemaStep{"add_trend_topic_columns", &add_columns<kTrendTopics>},
    SchemaStep{"add_stream_session_columns", &add_columns<kStreamSessions>},
    SchemaStep{"add_live_capture_run_columns", &add_columns<kLiveCaptureRuns>},
    SchemaStep{"add_twitch_video_columns", &add_columns<kTwitchVideos>},
    SchemaStep{"lower_comment_viewer_items", &repair<&lower_comment_viewer_items>},
    SchemaStep{"quarantine_duplicate_outcomes", &repair<&quarantine_duplicate_outcomes>},
    SchemaStep{"make_indexes", &make_indexes},
    SchemaStep{"make_row_tallies", &make_row_tallies},
    SchemaStep{"make_kept_counts", &make_kept_counts},
    SchemaStep{"make_replace_guards", &make_replace_guards},
    SchemaStep{"seed_data_sources", &seed_data_sources},
    SchemaStep{"seed_missing_data", &seed_missing_data},
    SchemaStep{"mark_verified_ownership", &mark_verified_ownership},
    SchemaStep{"rebuild_stream_sessions", &rebuild_stream_sessions},
    SchemaStep{"quarantine_outcomes_before_stream_end", &quarantine_before_end},
    SchemaStep{"remove_invalid_backfill_outcomes", &repair<&remove_invalid_backfill_outcomes>},
};

}  // namespace

// The span views a static array, so it stays valid for the whole run of the program.
std::span<const SchemaStep> schema_finishing_steps() { return kFinishingSteps; }

std::int64_t source_external_duplicate_count(Db& db, std::string_view table) {
  // A table name cannot be a bound parameter and is spliced into the SQL text, so a name that is
  // not an identifier is refused by an exception.
  if (!is_sql_identifier(table)) throw corvane::ValueError("Invalid table name: " + std::string(table));
  // Counts groups, not rows: three rows of ("a", "7") and one of ("b", "7") give 1.
  const std::string sql =
      "SELECT COUNT(*) FROM (SELECT source_name, external_id FROM \"" + std::string(table) +
      "\" WHERE external_id IS NOT NULL GROUP BY source_name, external_id HAVING COUNT(*) > 1)";
  return db.query_value(sql).as_int();
}

void init_db(Db& db) {
  // SQLite refuses BEGIN inside an open transaction, so pending work is committed first. That work
  // stays committed even when the application below fails.
  db.commit();
  // Lets a whole session rebuild read the committed snapshot on other
  // connections when nothing before it changed the tables it reads.
  const TableWriteWatch watch(db);
  try {
    db.exec_script("BEGIN EXCLUSIVE");
    if (!schema_is_current(db)) db.exec_script(schema_tables_script());
    // The steps run on a current store too: the column steps return at once, while the seeds and
    // row repairs still look at the data.
    for (const SchemaStep& step : schema_finishing_steps()) step.run(db);
    // Stored in the same transaction as the repairs it vouches for, so a rollback takes both away
    // together.
    set_upkeep_state(db, kRowsState, "1");
    record_schema_current(db);
    db.commit();
  } catch (...) {
    // An error of the rollback itself is swallowed, so the rethrow below passes on the step's
    // error and not this one.
    try {
      db.rollback();
    } catch (...) {
    }
    throw;
  }
}

}  // namespace corvane::store
