#pragma once
// The dashboard's own queries: recent sessions, outcomes, notifications, trend
// topics and the health of every collected source; and a proposal's talk flow.
// Each reads only.
#include <cstdint>

#include <nlohmann/json.hpp>

#include "corvane/store/db.h"

namespace corvane::dashboard {

inline constexpr int DEFAULT_SHORTS_CANDIDATE_LIMIT = 8;
inline constexpr int EXPANDED_SHORTS_CANDIDATE_LIMIT = 50;
inline constexpr double FETCH_RUN_STALE_AFTER_SECONDS = 900;
inline constexpr std::string_view INTERRUPTED_FETCH_ERROR =
    "開始から15分以上完了記録がありません。取得処理が中断した可能性があります。";

nlohmann::json recent_sessions(store::Db& db, long long limit = 8);
nlohmann::json recent_outcomes(store::Db& db, long long limit = 8);
nlohmann::json recent_notifications(store::Db& db, long long limit = 6);
nlohmann::json recent_topics(store::Db& db, long long limit = 8);
// The limit is clamped to 1..100.
nlohmann::json source_collection_status(store::Db& db, long long limit = 40);

// The proposal's conversation cards: its own `talk_flow` list, else that of its
// experiment_json, else of its response_json; map items only.
nlohmann::json proposal_talk_flow(const nlohmann::json& proposal);

}  // namespace corvane::dashboard
