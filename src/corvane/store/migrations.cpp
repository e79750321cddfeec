/*
 * Brings the tables of an existing store up to the columns the code expects, adding what is
 * missing and leaving present columns as they are. A table's name selects its list of additions,
 * the table's present columns are read from SQLite, and one ALTER TABLE runs for each listed
 * column not found. The lists are compile-time constants, so the only state is the database
 * itself, and repeating the step on an updated table changes nothing.
 */
#include "corvane/store/migrations.h"

#include <array>
#include <string>
#include <unordered_set>

#include "corvane/platform/error.h"
#include "corvane/store/db.h"

namespace corvane::store {

namespace {

// Events stored before projection existed get null, not the "pending" of a new
// table, so the doctor can tell them apart.
constexpr std::array<ColumnAddition, 3> kEventsubEvents{{
    {"projection_status", "TEXT"},
    {"projected_at", "TEXT"},
    {"projection_error", "TEXT"},
}};

constexpr std::array<ColumnAddition, 1> kFetchRuns{{{"parent_run_id", "TEXT"}}};

// None of these has a default, so rows stored earlier read null in them, which keeps a figure that
// was never recorded apart from a real 0.
constexpr std::array<ColumnAddition, 16> kNotifications{{
    {"stream_id", "TEXT"},
    {"external_id", "TEXT"},
    {"notification_text", "TEXT"},
    {"sent_at", "TEXT"},
    {"stream_title", "TEXT"},
    {"stream_started_at", "TEXT"},
    {"sent_count", "INTEGER"},
    {"open_count", "INTEGER"},
    {"click_count", "INTEGER"},
    {"engaged_count", "INTEGER"},
    {"engagement_rate", "REAL"},
    {"open_rate", "REAL"},
    {"click_through_rate", "REAL"},
    {"followers_notifications_on", "INTEGER"},
    {"total_followers", "INTEGER"},
    {"notification_reach_rate", "REAL"},
}};

constexpr std::array<ColumnAddition, 1> kChannelSnapshots{{{"fetch_run_id", "TEXT"}}};

constexpr std::array<ColumnAddition, 5> kStreams{{
    {"opening_title", "TEXT"},
    {"opening_category", "TEXT"},
    {"opening_category_id", "TEXT"},
    {"opening_context_observed_at", "TEXT"},
    {"opening_context_source", "TEXT"},
}};

constexpr std::array<ColumnAddition, 1> kStreamMetrics{{{"external_id", "TEXT"}}};

constexpr std::array<ColumnAddition, 11> kProposals{{
    {"experiment_bound_at", "TEXT"},
    {"experiment_binding_source", "TEXT"},
    {"market_score", "REAL"},
    {"channel_fit_score", "REAL"},
    {"freshness_score", "REAL"},
    {"experiment_score", "REAL"},
    {"final_score", "REAL"},
    {"data_quality", "TEXT"},
    {"source_availability_json", "TEXT"},
    {"score_components_json", "TEXT"},
    {"experiment_json", "TEXT"},
}};

// SQLite adds a NOT NULL column only with a default that is not null; outcomes stored earlier
// therefore read 'unknown', while the two confirmation columns read null.
constexpr std::array<ColumnAddition, 3> kOutcomes{{
    {"execution_status", "TEXT NOT NULL DEFAULT 'unknown'"},
    {"execution_confirmed_at", "TEXT"},
    {"execution_confirmation_source", "TEXT"},
}};

constexpr std::array<ColumnAddition, 3> kShortCandidates{{
    {"rejection_reason", "TEXT"},
    {"rejection_note", "TEXT"},
    {"rejected_at", "TEXT"},
}};

constexpr std::array<ColumnAddition, 2> kShortProjects{{
    {"layout_mode", "TEXT NOT NULL DEFAULT 'fit_blur'"},
    {"subtitle_override_text", "TEXT"},
}};

constexpr std::array<ColumnAddition, 1> kShortPublishJobs{{{"scheduled_for", "TEXT"}}};

constexpr std::array<ColumnAddition, 1> kOauthStates{{{"code_verifier", "TEXT"}}};

// mention_count alone has a default, so earlier topics read 0 there and null in the other columns.
constexpr std::array<ColumnAddition, 11> kTrendTopics{{
    {"market_score", "REAL"},
    {"mention_count", "INTEGER NOT NULL DEFAULT 0"},
    {"channel_fit_score", "REAL"},
    {"experiment_score", "REAL"},
    {"confidence", "REAL"},
    {"source_availability_json", "TEXT"},
    {"why_now", "TEXT"},
    {"why_for_this_channel", "TEXT"},
    {"risk_reason", "TEXT"},
    {"suggested_test", "TEXT"},
    {"score_components_json", "TEXT"},
}};

// An added stream_id cannot carry the unique constraint of a new table (SQLite
// adds no constrained column), so the rebuild must not rely on it.
constexpr std::array<ColumnAddition, 34> kStreamSessions{{
    {"stream_id", "TEXT"},
    {"session_date", "TEXT"},
    {"title", "TEXT"},
    {"category", "TEXT"},
    {"started_at", "TEXT"},
    {"ended_at", "TEXT"},
    {"duration_seconds", "INTEGER"},
    {"avg_viewers", "REAL"},
    {"peak_viewers", "REAL"},
    {"chat_count", "REAL"},
    {"unique_chatters", "INTEGER"},
    {"messages_per_minute", "REAL"},
    {"first_15min_chat_count", "INTEGER"},
    {"first_15min_unique_chatters", "INTEGER"},
    {"sampled_viewer_mean", "REAL"},
    {"sampled_peak_viewers", "REAL"},
    {"viewer_sample_count", "INTEGER"},
    {"viewer_sample_started_at", "TEXT"},
    {"viewer_sample_ended_at", "TEXT"},
    {"viewer_coverage_ratio", "REAL"},
    {"viewer_coverage_status", "TEXT"},
    {"observed_chat_count", "INTEGER"},
    {"observed_unique_chatters", "INTEGER"},
    {"observed_messages_per_minute", "REAL"},
    {"observed_first_15min_chat_count", "INTEGER"},
    {"observed_first_15min_unique_chatters", "INTEGER"},
    {"chat_capture_started_at", "TEXT"},
    {"chat_capture_ended_at", "TEXT"},
    {"chat_coverage_status", "TEXT"},
    {"first_15min_coverage_status", "TEXT"},
    {"source_type", "TEXT NOT NULL DEFAULT 'auto'"},
    {"source_name", "TEXT NOT NULL DEFAULT 'stream_sync'"},
    {"raw_json", "TEXT"},
    {"updated_at", "TEXT NOT NULL DEFAULT ''"},
}};

// Runs stored earlier read null in both. has_fresh_live_capture takes a null heartbeat as not
// fresh, and skips the process check when only owner_pid is null.
constexpr std::array<ColumnAddition, 2> kLiveCaptureRuns{{
    {"heartbeat_at", "TEXT"},
    {"owner_pid", "INTEGER"},
}};

// Earlier videos read an empty string, not null, in fetched_at, so a test for null does not find
// them.
constexpr std::array<ColumnAddition, 16> kTwitchVideos{{
    {"stream_id", "TEXT"},
    {"local_stream_id", "TEXT"},
    {"broadcaster_id", "TEXT"},
    {"broadcaster_login", "TEXT"},
    {"title", "TEXT"},
    {"url", "TEXT"},
    {"created_at", "TEXT"},
    {"published_at", "TEXT"},
    {"language", "TEXT"},
    {"video_type", "TEXT"},
    {"duration_seconds", "INTEGER"},
    {"view_count", "INTEGER"},
    {"fetched_at", "TEXT NOT NULL DEFAULT ''"},
    {"source_type", "TEXT NOT NULL DEFAULT 'auto'"},
    {"source_name", "TEXT NOT NULL DEFAULT 'twitch_videos'"},
    {"raw_json", "TEXT"},
}};

// Both members are views that own nothing; what they refer to must outlive the entry, as the
// constant arrays and literals here do.
struct TableColumns {
  std::string_view table;
  std::span<const ColumnAddition> columns;
};

// A list takes effect only through its entry here. The order of entries does not matter as long as
// each table appears once, since the lookup stops at the first match.
constexpr std::array<TableColumns, 16> kAddedColumns{{
    {"eventsub_events", kEventsubEvents},
    {"fetch_runs", kFetchRuns},
    {"notifications", kNotifications},
    {"channel_snapshots", kChannelSnapshots},
    {"streams", kStreams},
    {"stream_metrics", kStreamMetrics},
    {"proposals", kProposals},
    {"outcomes", kOutcomes},
    {"short_candidates", kShortCandidates},
    {"short_projects", kShortProjects},
    {"short_publish_jobs", kShortPublishJobs},
    {"oauth_states", kOauthStates},
    {"trend_topics", kTrendTopics},
    {"stream_sessions", kStreamSessions},
    {"live_capture_runs", kLiveCaptureRuns},
    {"twitch_videos", kTwitchVideos},
}};

}  // namespace

// Adds the listed columns the table lacks, in list order, and returns how many it added. It opens
// no transaction of its own; a run that stopped midway can be repeated, because columns already
// added are then found and skipped.
std::int64_t ensure_columns(Db& db, std::string_view table, std::span<const ColumnAddition> columns) {
  // Identifiers cannot be bound as parameters in ALTER TABLE and are joined into its text, so
  // every name is checked before the first change; one bad name leaves the table untouched.
  if (!is_sql_identifier(table)) throw corvane::ValueError("Invalid table name: " + std::string(table));
  for (const ColumnAddition& column : columns) {
    if (!is_sql_identifier(column.name)) throw corvane::ValueError("Invalid column name: " + std::string(column.name));
  }
  std::unordered_set<std::string> present;
  db.each("SELECT name FROM pragma_table_info(?)", {table},
          [&](const Row& row) { present.insert(row[0].as_text()); });
  std::int64_t added = 0;
  for (const ColumnAddition& column : columns) {
    // This comparison is case-sensitive although SQLite's column names are not, so a listed name
    // must be spelled as in the table.
    if (present.contains(std::string(column.name))) continue;
    std::string sql = "ALTER TABLE \"";
    // The definition is appended as written, so it must be a valid SQL type with any constraints,
    // such as "REAL" or "INTEGER NOT NULL DEFAULT 0".
    sql.append(table).append("\" ADD COLUMN \"").append(column.name).append("\" ").append(column.definition);
    db.exec_script(sql);
    // A name listed twice is added once: the second finds it here instead of failing as a
    // duplicate column.
    present.insert(std::string(column.name));
    ++added;
  }
  return added;
}

// The span views constant data and stays valid for the whole program. An unlisted table gives an
// empty span, which means nothing to add and is no error.
std::span<const ColumnAddition> added_columns(std::string_view table) {
  for (const TableColumns& entry : kAddedColumns) {
    if (entry.table == table) return entry.columns;
  }
  return {};
}

// For a live_capture_runs table with heartbeat_at but no owner_pid, the first call adds one column
// and returns 1, and the next returns 0. An unlisted table also gives 0, but its name must still
// be a valid identifier.
std::int64_t migrate_columns(Db& db, std::string_view table) { return ensure_columns(db, table, added_columns(table)); }

}  // namespace corvane::store
