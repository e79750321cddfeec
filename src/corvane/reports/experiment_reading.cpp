#include "corvane/reports/experiment_reading.h"

#include <algorithm>
#include <string>

#include "corvane/store/timeutil.h"
#include "corvane/strategy/context.h"
#include "corvane/strategy/recommendations.h"

namespace corvane::reports {

using nlohmann::json;

namespace {

bool present_text(const json& value) { return value.is_string() && !value.get<std::string>().empty(); }

}  // namespace

json read_active_experiments(store::Db& db, long long limit) {
  const long long wanted = std::max(0LL, limit);
  const long long scan = std::max(20 * wanted, 50LL);
  const auto rows = db.query(
      "SELECT p.id, p.kind, p.title, p.expected_effect, p.success_metric, p.risk, p.confidence, p.final_score,"
      " p.data_quality, p.status, p.proposal_date, p.created_at, p.response_json, p.experiment_json,"
      " p.target_stream_id, p.experiment_bound_at, p.experiment_binding_source,"
      " (SELECT d.decided_at FROM decisions d WHERE d.proposal_id = p.id"
      "   AND d.status IN ('accepted', 'partially_accepted') ORDER BY d.decided_at DESC, d.id DESC LIMIT 1)"
      "   AS decided_at"
      " FROM proposals p"
      " WHERE p.status IN ('accepted', 'partially_accepted')"
      " AND NOT EXISTS (SELECT 1 FROM outcomes o WHERE o.proposal_id = p.id AND o.stream_id = p.target_stream_id)"
      " ORDER BY COALESCE(decided_at, p.created_at) DESC, p.id DESC LIMIT ?1",
      {scan});
  json records = json::array();
  if (rows.empty()) return records;

  const json context = strategy::infer_next_stream_context(db);
  const store::Instant now = store::now_utc();
  for (const store::Row& row : rows) {
    if (static_cast<long long>(records.size()) >= wanted) break;
    json record = row.to_json();
    const bool matches = strategy::is_current_proposal_context(db, record, context);
    const bool bound = present_text(record["target_stream_id"]);
    record["context_matches"] = matches;
    record["context_status"] = bound ? "bound" : (matches ? "current" : "mismatch");
    record["current_context_category"] = context.value("category", json(nullptr));
    record["current_context_observed_at"] = context.value("observed_at", json(nullptr));
    record["reservation_expires_at"] = nullptr;
    const auto accepted =
        record["decided_at"].is_string() ? store::parse_datetime(record["decided_at"].get<std::string>()) : std::nullopt;
    if (bound) {
      record["reservation_status"] = "bound";
    } else if (!accepted) {
      record["reservation_status"] = "timing_unknown";
    } else {
      const store::Instant expires = store::add_seconds(*accepted, EXPERIMENT_RESERVATION_MAX_AGE_SECONDS);
      store::Instant shown = expires;
      shown.micros -= shown.micros % 1'000'000;
      record["reservation_expires_at"] = store::isoformat(shown);
      if (store::seconds_between(expires, now) > 0) {
        record["reservation_status"] = "expired";
      } else if (!matches) {
        record["reservation_status"] = "context_mismatch";
      } else {
        record["reservation_status"] = "ready";
      }
    }
    records.push_back(std::move(record));
  }
  return records;
}

}  // namespace corvane::reports
