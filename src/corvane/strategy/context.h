#pragma once
// The strategy context (the one map every proposal builder, the AI prompt and the
// trend-topic builder work from), the next-stream premise and the channel's own
// performance prior. Everything reads through the caller's connection and returns
// plain records; only the session rebuild (and its commit) writes. Odd or missing
// data never fails: unreadable times count as absent, unreadable JSON gives an empty
// map or list. Store errors pass on unchanged.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "corvane/store/db.h"
#include "corvane/store/quality.h"
#include "corvane/store/sessions.h"
#include "corvane/store/timeutil.h"

namespace corvane::strategy {

inline constexpr int JST_OFFSET_SECONDS = 9 * 3600;
inline constexpr double LIVE_CONTEXT_MAX_AGE_SECONDS = 300;
inline constexpr double LIVE_CONTEXT_MAX_AHEAD_SECONDS = 120;
inline constexpr double LIVE_CONTEXT_CONFIDENCE = 0.95;
inline constexpr double OFFLINE_CHANNEL_CONTEXT_CONFIDENCE = 0.7;
inline constexpr double HISTORICAL_CONTEXT_CONFIDENCE = 0.3;
inline constexpr double MIN_SNAPSHOT_CONTEXT_CONFIDENCE = 0.4;
inline constexpr double MIN_SESSION_CONTEXT_CONFIDENCE = 0.15;
inline constexpr std::array<std::string_view, 1> STRATEGY_IRRELEVANT_MISSING_DATA_PREFIXES = {"shorts_"};
inline constexpr std::array<std::string_view, 1> STRATEGY_IRRELEVANT_MISSING_DATA_NAMES = {"youtube_account_identity"};
inline constexpr int STRATEGY_CONTEXT_MISSING_DATA_LIMIT = 20;

// Evidence labels: the dashboard translates them by exact match (the snapshot label
// by its leading words), so they are written here only.
inline constexpr std::string_view LIVE_STREAM_LABEL = "currently open own-channel stream";
inline constexpr std::string_view SNAPSHOT_LABEL_PREFIX = "latest content-bearing channel snapshot (";
inline constexpr std::string_view RESIDUAL_SNAPSHOT_LABEL =
    "offline channel metadata already observed during the most recent completed stream; treated as history, not a "
    "confirmed next plan";
inline constexpr std::string_view SESSION_HISTORY_LABEL = "most recent own-channel session with a known category";
inline constexpr std::string_view STALE_CONTEXT_LABEL =
    "Stored channel context is too old to constrain today's proposals.";
inline constexpr std::string_view UNKNOWN_CONTEXT_LABEL = "No current stream premise could be inferred.";

// ---- next-stream premise ----------------------------------------------------------

struct NextStreamContextArgs {
  nlohmann::json category;     // text or null
  nlohmann::json category_id;  // text, number or null
  nlohmann::json title;
  std::string source = "unknown";
  nlohmann::json source_id;
  nlohmann::json observed_at;
  std::optional<double> freshness;
  std::optional<double> confidence;  // nothing counts as 0
  std::optional<std::string> evidence_type;
  std::optional<std::string> evidence_note;
  bool is_live = false;
};

// The next-stream context map; its `evidence_label` is the evidence note.
nlohmann::json next_stream_context_payload(const NextStreamContextArgs& args);

// The premise of the stream live now or likely next; reads only.
nlohmann::json infer_next_stream_context(store::Db& db, std::optional<store::Instant> reference = std::nullopt);

// Whether a snapshot only repeats the title and category of the last completed own
// stream before it.
bool channel_snapshot_is_completed_stream_residue(store::Db& db, const nlohmann::json& snapshot,
                                                  const store::SqlCondition& own_stream_condition);

// (title, category) as text, NFKC-normalized, trimmed and casefolded.
std::pair<std::string, std::string> normalized_stream_context(const nlohmann::json& title,
                                                              const nlohmann::json& category);

// ---- existing data insights ---------------------------------------------------------

nlohmann::json existing_data_insights(store::Db& db, bool sync = true);
nlohmann::json stream_performance_rows(store::Db& db, long long limit = 100);
nlohmann::json notification_performance_rows(store::Db& db, long long limit = 100);
std::string judgement_level(long long stream_count, long long notification_count);
nlohmann::json top_stream(const nlohmann::json& rows);
// The group of rows with the highest mean average viewers (then the larger group,
// then the group whose first row comes first); {<key>, count, avg_viewers} or null.
nlohmann::json best_group(const nlohmann::json& rows, std::string_view key);
nlohmann::json best_hour_jst(const nlohmann::json& rows);
nlohmann::json notification_benchmark(const nlohmann::json& rows);
double metric_rank_value(const nlohmann::json& row, std::string_view key);
// Rounded to 4 decimals (the binary value, ties to even); null stays null.
nlohmann::json round_metric(const nlohmann::json& value);

// ---- lists of the context -----------------------------------------------------------

nlohmann::json recent_streams(store::Db& db, long long limit = 10);
nlohmann::json recent_channel_snapshots(store::Db& db, long long limit = 10);
nlohmann::json recent_trend_topics(store::Db& db, long long limit = 15);
nlohmann::json recent_clips(store::Db& db, long long limit = 10,
                            double max_age_days = store::DAILY_TOPIC_CLIP_MAX_AGE_DAYS);
nlohmann::json proposal_history(store::Db& db, long long limit = 10);
bool strategy_relevant_missing_data(const nlohmann::json& row);
// Open missing-data items, "high" first, then "medium", then the rest, each newest seen first.
nlohmann::json open_missing_data(store::Db& db);

// ---- the context ----------------------------------------------------------------------

// Rebuilds all stream sessions and commits, then assembles the context; needs a
// writable connection.
nlohmann::json build_strategy_context(store::Db& db);

}  // namespace corvane::strategy
