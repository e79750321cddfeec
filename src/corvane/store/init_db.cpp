#include "corvane/store/init_db.h"

#include <array>
#include <functional>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>
#include <string>
#include <unordered_set>

#include "corvane/store/ids.h"
#include "corvane/store/migrations.h"
#include "corvane/store/missing_data.h"
#include "corvane/store/repairs.h"
#include "corvane/store/row_tallies.h"
#include "corvane/store/schema.h"
#include "corvane/store/sessions.h"
#include "corvane/store/snapshot_readers.h"
#include "corvane/store/timeutil.h"
#include "corvane/store/db.h"
#include "corvane/store/write_watch.h"

namespace corvane::store {

namespace {

void make_indexes(Db& db) {
  std::unordered_set<std::string> present;
  db.each("SELECT name FROM sqlite_master WHERE type = 'index'", {},
          [&](const Row& row) { present.insert(row[0].as_text()); });
  const bool unique_present = present.contains(std::string(IDX_STREAM_METRICS_SOURCE_EXTERNAL));
  // Stored duplicates would make the unique index fail; the lookup index serves
  // the same queries until they are gone. A lookup index once made stays.
  const bool duplicates = !unique_present && source_external_duplicate_count(db, "stream_metrics") != 0;
  for (const IndexDef& index : schema_indexes()) {
    if (index.name == IDX_EXTERNAL_ITEMS_OBSERVED_AT_UTC && present.contains(std::string(LEGACY_IDX_EXTERNAL_ITEMS_OBSERVED_AT))) {
      db.exec_script("DROP INDEX " + std::string(LEGACY_IDX_EXTERNAL_ITEMS_OBSERVED_AT));
    }
    if (present.contains(index.name)) continue;
    if (index.name == IDX_STREAM_METRICS_SOURCE_EXTERNAL && duplicates) continue;
    if (index.name == IDX_STREAM_METRICS_SOURCE_EXTERNAL_LOOKUP && !duplicates) continue;
    db.exec_script(index.create_sql);
  }
}

void seed_data_sources(Db& db) {
  const std::string now = now_iso();
  for (const DataSourceSeed& seed : default_data_sources()) {
    db.execute(SEED_DATA_SOURCE_SQL, {new_id(DATA_SOURCE_ID_PREFIX), seed.name, seed.source_type, seed.url, now});
  }
}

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

template <const char* Table>
void add_columns(Db& db) {
  migrate_columns(db, Table);
}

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

void mark_verified_ownership(Db& db) { backfill_verified_local_ownership(db); }
void rebuild_stream_sessions(Db& db) { sync_stream_sessions(db); }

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
    SchemaStep{"backfill_proposal_experiment_focus", &repair<&backfill_proposal_experiment_focus>},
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
    SchemaStep{"seed_data_sources", &seed_data_sources},
    SchemaStep{"seed_missing_data", &seed_missing_data},
    SchemaStep{"mark_verified_ownership", &mark_verified_ownership},
    SchemaStep{"rebuild_stream_sessions", &rebuild_stream_sessions},
    SchemaStep{"quarantine_outcomes_before_stream_end", &repair<&quarantine_outcomes_before_stream_end>},
    SchemaStep{"remove_invalid_backfill_outcomes", &repair<&remove_invalid_backfill_outcomes>},
};

// The steps whose reads can run ahead. When the store qualifies, snapshot readers
// start their reads as the transaction begins, beside the steps before them; a
// step then uses what was read only if nothing it reads changed meanwhile (no row
// of its tables, no schema change), and otherwise runs as usual.
class ReadAhead {
 public:
  explicit ReadAhead(Db& db) : db_(db) {
    const std::size_t count = snapshot_reader_count();
    if (count < 2 || !worth_snapshot_readers(db)) return;
    std::vector<std::string_view> tables(kRetryTables.begin(), kRetryTables.end());
    tables.insert(tables.end(), kFocusTables.begin(), kFocusTables.end());
    const auto rebuild = stream_session_rebuild_tables();
    tables.insert(tables.end(), rebuild.begin(), rebuild.end());
    readers_ = SnapshotReaders::open(db, tables, count);
    if (!readers_) return;

    // The longest chain first: the rebuild reads with all readers helping.
    rebuild_.ticket = readers_->post({[this](Db& r) { session_plan_ = plan_stream_sessions(r, *readers_); }});
    rebuild_.apply = [this] { apply_stream_sessions(db_, *session_plan_); };
    rebuild_.tables = rebuild;

    retries_.ticket = readers_->post({[this](Db& r) { retry_rows_ = transcript_quality_retry_rows(r); }});
    retries_.apply = [this] { block_transcript_quality_retries(db_, retry_rows_); };
    retries_.tables = kRetryTables;

    // Proposals carry large records: their probe is cut into rowid ranges.
    const Value lo = db.query_value("SELECT MIN(rowid) FROM proposals");
    const Value hi = db.query_value("SELECT MAX(rowid) FROM proposals");
    std::vector<SnapshotTask> focus_tasks;
    if (lo.is_integer() && hi.is_integer()) {
      focus_ranges_ = rowid_ranges(lo.as_int(), hi.as_int(), 4);
      focus_parts_.resize(focus_ranges_.size());
      for (std::size_t i = 0; i < focus_ranges_.size(); ++i) {
        focus_tasks.emplace_back(
            [this, i](Db& r) { focus_parts_[i] = proposal_experiment_focus_changes(r, focus_ranges_[i]); });
      }
    }
    focus_.ticket = readers_->post(std::move(focus_tasks));
    focus_.apply = [this] {
      std::vector<std::pair<std::int64_t, std::string>> changes;
      for (auto& part : focus_parts_) std::move(part.begin(), part.end(), std::back_inserter(changes));
      backfill_proposal_experiment_focus(db_, changes);
    };
    focus_.tables = kFocusTables;

    marks_.ticket = readers_->post({[this](Db& r) { ownership_marks_ = verified_ownership_marks(r); }});
    marks_.apply = [this] { backfill_verified_local_ownership(db_, ownership_marks_); };
    marks_.tables = kOwnershipTables;
  }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // Runs the step from what was read ahead; false when the step must run itself.
  bool run(std::string_view step) {
    Planned* planned = step == "block_transcript_quality_retries"     ? &retries_
                       : step == "backfill_proposal_experiment_focus" ? &focus_
                       : step == "mark_verified_ownership"            ? &marks_
                       : step == "rebuild_stream_sessions"            ? &rebuild_
                                                                      : nullptr;
    if (!readers_ || planned == nullptr || !planned->ticket) return false;
    const SnapshotReaders::Ticket ticket = std::exchange(planned->ticket, nullptr);
    const TableWriteWatch* watch = TableWriteWatch::of(db_);
    if (watch == nullptr || !watch->untouched(planned->tables)) return false;
    if (db_.query_value("PRAGMA schema_version").as_int() != readers_->schema_version()) return false;
    if (!readers_->wait(ticket)) return false;
    planned->apply();
    return true;
  }

 private:
  static constexpr std::array<std::string_view, 1> kRetryTables = {"short_candidates"};
  static constexpr std::array<std::string_view, 1> kFocusTables = {"proposals"};
  static constexpr std::array<std::string_view, 2> kOwnershipTables = {"streams", "settings"};

  struct Planned {
    SnapshotReaders::Ticket ticket;
    std::function<void()> apply;
    std::span<const std::string_view> tables;
  };

  Db& db_;
  Planned retries_, focus_, marks_, rebuild_;
  std::vector<std::int64_t> retry_rows_;
  std::vector<std::pair<std::int64_t, std::int64_t>> focus_ranges_;
  std::vector<std::vector<std::pair<std::int64_t, std::string>>> focus_parts_;
  std::vector<std::pair<std::string, std::string>> ownership_marks_;
  std::shared_ptr<const SessionRebuild> session_plan_;
  std::unique_ptr<SnapshotReaders> readers_;  // last: its tasks fill the members above
};

}  // namespace

std::span<const SchemaStep> schema_finishing_steps() { return kFinishingSteps; }

std::int64_t source_external_duplicate_count(Db& db, std::string_view table) {
  if (!is_sql_identifier(table)) throw corvane::ValueError("Invalid table name: " + std::string(table));
  const std::string sql =
      "SELECT COUNT(*) FROM (SELECT source_name, external_id FROM \"" + std::string(table) +
      "\" WHERE external_id IS NOT NULL GROUP BY source_name, external_id HAVING COUNT(*) > 1)";
  return db.query_value(sql).as_int();
}

void init_db(Db& db) {
  db.commit();
  // Lets the steps that read much read the committed snapshot on other
  // connections when nothing before them changed the tables they read.
  const TableWriteWatch watch(db);
  try {
    db.exec_script("BEGIN EXCLUSIVE;\n" + schema_tables_script());
    {
      ReadAhead ahead(db);
      for (const SchemaStep& step : schema_finishing_steps()) {
        if (!ahead.run(step.name)) step.run(db);
      }
    }
    db.commit();
  } catch (...) {
    try {
      db.rollback();
    } catch (...) {
    }
    throw;
  }
}

}  // namespace corvane::store
