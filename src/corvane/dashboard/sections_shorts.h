#pragma once
// The shorts section of the dashboard: readiness of the pipeline, the posting
// calendar, candidates to select or pass on, and projects with their publish jobs.
#include <string>

#include <nlohmann/json.hpp>

namespace corvane::dashboard {

std::string short_signal_label(const nlohmann::json& value);
std::string short_summary_basis_label(const nlohmann::json& value);
std::string short_summary_confidence_label(const nlohmann::json& value);
std::string short_review_status_label(const nlohmann::json& value);
std::string short_freshness_label(const nlohmann::json& value);
std::string short_project_status_label(const nlohmann::json& value);
std::string short_publish_status_label(const nlohmann::json& value);

std::string render_short_score_axes(const nlohmann::json& multi_axis_score);
std::string render_short_candidate(const nlohmann::json& candidate, bool youtube_ready, bool tiktok_ready,
                                   const std::string& youtube_privacy);
std::string render_short_publish_job(const nlohmann::json& job);
std::string render_short_project(const nlohmann::json& project, bool youtube_ready, bool tiktok_ready);
// `shorts`: the shorts status record with the worker status as `worker`.
std::string render_shorts(const nlohmann::json& shorts);

}  // namespace corvane::dashboard
