#pragma once
// One read-only summary of the shorts pipeline for the dashboard and the
// `shorts status` command: counts, tool and account readiness, candidates worth
// reviewing, recent projects with their jobs and newest metrics, the schedule,
// the publish jobs that wait for the operator.
#include <nlohmann/json.hpp>

#include "corvane/store/db.h"

namespace corvane::shorts {

inline constexpr double STATUS_MINIMUM_REVIEW_SCORE = 0.55;

nlohmann::json shorts_status(store::Db& db, int candidate_limit = 8, bool include_quality_rejected = false);
nlohmann::json recent_projects(store::Db& db, int limit = 20);
nlohmann::json scheduled_publish_jobs(store::Db& db, int limit = 20);
// Jobs that wait for the operator ("failed", "blocked", "remote_state_unknown"),
// newest change first, each with whether it keeps a YouTube upload session.
nlohmann::json publish_jobs_needing_attention(store::Db& db, int limit = 20);
// Projects that wait for the operator's retry ("failed", "blocked"), newest change first.
nlohmann::json projects_needing_attention(store::Db& db, int limit = 20);

}  // namespace corvane::shorts
