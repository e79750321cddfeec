#pragma once
// The daily report: one Markdown page of what the data says for one day, and its
// sixteen sections as functions of their input records.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/store/db.h"

namespace corvane::reports {

using ReportLines = std::vector<std::string>;

// The report text of the day (today when absent). With `sync` the stream sessions
// are rebuilt and committed first.
std::string daily_report(store::Db& db, const std::optional<std::string>& day_key = std::nullopt, bool sync = true);

// What the report of the day is made of, read in the report's order: `day`,
// `proposals`, `external_items`, `topics`, `snapshots`, `performance`, `sessions`,
// `clips`, `notifications`, `outcomes`, `missing`, `readiness`, `insights`,
// `review`, `external_summary` and `experiments`. The dashboard's daily page shows
// the same record in Japanese.
nlohmann::json daily_report_inputs(store::Db& db, const std::optional<std::string>& day_key = std::nullopt,
                                   bool sync = true);
// The Markdown report of those inputs.
std::string daily_report_text(const nlohmann::json& inputs);

// The first proposal of each (kind, title, status), compared trimmed, lower-cased and
// with white-space runs collapsed in the title.
nlohmann::json dedupe_proposals(const nlohmann::json& proposals);
nlohmann::json first_non_none(std::initializer_list<nlohmann::json> values);

ReportLines section_existing_data_insights(const nlohmann::json& insights);
ReportLines section_latest_stream_review(const nlohmann::json& review);
ReportLines section_collection_readiness(const nlohmann::json& readiness);
ReportLines section_experiment_loop(const nlohmann::json& experiment_status);
ReportLines section_data_quality(const nlohmann::json& counts);
ReportLines section_external_signal_summary(const nlohmann::json& summary);
ReportLines section_external_items(const nlohmann::json& items);
ReportLines section_topics(const nlohmann::json& topics);
ReportLines section_channel_snapshots(const nlohmann::json& snapshots);
ReportLines section_stream_sessions(const nlohmann::json& sessions);
ReportLines section_streams(const nlohmann::json& sessions);
ReportLines section_clips(const nlohmann::json& clips);
ReportLines section_notifications(const nlohmann::json& notifications);
ReportLines section_proposals(const nlohmann::json& proposals);
ReportLines section_outcomes(const nlohmann::json& outcomes);
ReportLines section_missing(const nlohmann::json& items);

std::string format_external_source_metric(const nlohmann::json& item);
std::string format_external_source_role(const nlohmann::json& item);
std::string format_proposal_evidence(const nlohmann::json& evidence);

}  // namespace corvane::reports
