#pragma once
// Small readers shared by the baseline source files.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/store/db.h"
#include "corvane/store/values.h"
#include "corvane/strategy/baselines.h"

namespace corvane::strategy::detail {

using store::json_member;
std::optional<double> number(const nlohmann::json& value);
std::optional<std::string> text_of(const nlohmann::json& value);
// Whether the end parses (a naive time read as UTC) and is not after `now_micros`.
bool ended_by_now(const std::optional<std::string>& ended_at, std::int64_t now_micros);
std::int64_t now_micros();

// The ids as one JSON array text, for `IN (SELECT value FROM json_each(?))`.
std::string id_array(const std::vector<std::string>& ids);
// The five auxiliary metrics of one stream.
struct AuxiliaryMetrics {
  nlohmann::json follower_delta, clip_count, clip_views, notification_engagement_rate,
      notification_click_through_rate;
  // As stream_auxiliary_metrics gives them.
  nlohmann::json to_json() const;
};
using AuxiliaryMetricsById = std::unordered_map<std::string, AuxiliaryMetrics>;
// Stream id -> its auxiliary metrics, as stream_auxiliary_metrics gives them, for
// every given id (blank ones all null). Each figure is read for the whole set in
// one statement: a baseline needs them for every earlier session.
AuxiliaryMetricsById auxiliary_metrics_of_streams(store::Db& db, const std::vector<std::string>& stream_ids);
// session_outcome_values with the stream's auxiliary metrics already read.
nlohmann::json session_outcome_values_with(const nlohmann::json& session, const nlohmann::json& auxiliary);
// The session's stream id as session_outcome_values reads it ("" when absent).
std::string session_stream_id(const nlohmann::json& session);

// The outcome metrics of one row, in OUTCOME_METRIC_PRIORITY order; only numbers count.
using FigureRow = std::array<std::optional<double>, OUTCOME_METRIC_PRIORITY.size()>;
// Where a session query's columns are (those session_outcome_values reads).
struct SessionFigureColumns {
  explicit SessionFigureColumns(const std::vector<std::string>& columns);
  std::size_t stream_id = 0, raw_json = 0, viewer_coverage = 0, chat_coverage = 0, first_15min_coverage = 0;
  std::vector<std::pair<std::size_t, std::size_t>> figures;  // (metric index, column)
};
// The figures session_outcome_values gives a session row read from the store,
// without building the row as JSON: the session's own, then its stream's
// auxiliary metrics added.
FigureRow session_figures(const store::Row& session, const SessionFigureColumns& columns);
void add_auxiliary_figures(FigureRow& row, const AuxiliaryMetrics& auxiliary);
// summarize_baseline_rows over figure rows.
nlohmann::json summarize_figure_rows(const std::vector<FigureRow>& rows);

}  // namespace corvane::strategy::detail
