// Ranking, the current-context and freshness tests, active experiments and the
// pending recommendation queue.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <utility>
#include <vector>

#include "corvane/platform/unicode.h"
#include "corvane/store/json.h"
#include "corvane/store/quality.h"
#include "corvane/store/timeutil.h"
#include "corvane/store/values.h"
#include "corvane/strategy/context.h"
#include "corvane/strategy/recommendations.h"
#include "corvane/strategy/recommendations_detail.h"
#include "corvane/strategy/signal_selection.h"

namespace corvane::strategy {

using nlohmann::json;
using store::Value;
using namespace recommendations_detail;

namespace {

// Below this confidence the current context is too uncertain to reject a proposal.
constexpr double kMinContextConfidence = 0.6;

// The provider test comes first, so a rule-made proposal ranks 1 whatever its maps say. Either map
// alone can earn rank 0: a blocked response does not cancel an experiment map that is reviewed and
// not blocked. An absent readiness counts as not blocked.
int semantic_rank(const ProposalMaps& maps) {
  if (json_member(maps.proposal, "ai_provider") == "rules") return 1;
  for (const json* map : {&maps.response, &maps.experiment}) {
    if (json_member(*map, "semantic_review_source") == "ai_provider" && json_member(*map, "execution_readiness") != "blocked") {
      return 0;
    }
  }
  return 1;
}

// Stricter than the semantic rank: readiness must be "ready", not merely unblocked, and category,
// stream title and viewer question must hold text.
bool executable_ai_strategy(const ProposalMaps& maps) {
  if (semantic_rank(maps) != 0) return false;
  if (platform::lower(store::value_text(metadata(maps, "execution_readiness"))) != "ready") return false;
  for (const char* key : {"target_category", "stream_title", "viewer_question"}) {
    if (trimmed_text(metadata(maps, key)).empty()) return false;
  }
  return true;
}

// The executable test comes before the kind, so a ready strategy ranks 0 beside the topics instead
// of 2.
int kind_rank(const ProposalMaps& maps) {
  if (executable_ai_strategy(maps)) return 0;
  const std::string kind = platform::lower(store::value_text(json_member(maps.proposal, "kind")));
  if (kind == "topic") return 0;
  if (kind == "title") return 1;
  if (kind == "strategy") return 2;
  return 3;
}

// Expects the rank semantic_rank gave for the same maps; callers pass it in to save working it out
// twice.
std::string priority(const ProposalMaps& maps, int rank) {
  if (rank == 0) return std::string(RANKING_PRIORITY_AI_REVIEWED);
  if (json_member(maps.proposal, "ai_provider") == "rules") return std::string(RANKING_PRIORITY_RULE_FALLBACK);
  return std::string(RANKING_PRIORITY_UNVERIFIED);
}

RecommendationSortKey sort_key(const ProposalMaps& maps, int rank, const std::optional<double>& score) {
  RecommendationSortKey key;
  key.semantic_rank = rank;
  key.kind_rank = kind_rank(maps);
  // A NaN score would break the ordering the sort needs; it ranks as no score.
  key.negated_score = (score && !std::isnan(*score)) ? -*score : 1.0;
  // Newer proposals come first among equals; an unreadable time counts as the epoch and so falls
  // behind later dates.
  key.negated_created_at = -created_at_timestamp(json_member(maps.proposal, "created_at"));
  return key;
}

// The compact premise the proposal was made under, or an empty map.
json stored_premise(const ProposalMaps& maps) {
  // The experiment's premise wins over the response's, and an empty or unreadable one passes the
  // turn on.
  for (const json* map : {&maps.experiment, &maps.response}) {
    json premise = store::json_object(json_member(*map, "inferred_context"));
    if (!premise.empty()) return premise;
  }
  return json::object();
}

// Rejects only on a clear contradiction; doubt keeps the proposal. Take a premise "Chess" against
// a current "Art": at confidence 0.5 it holds, at 0.8 it fails if the channel is live or the
// current context was observed later than the premise.
bool current_context_holds(store::Db& db, const ProposalMaps& maps, const json& given_context) {
  const json premise = stored_premise(maps);
  const std::string stored_category = trimmed_text(json_member(premise, "category"));
  if (stored_category.empty()) return true;
  // Inferred only when the proposal has a premise to test.
  const json current = given_context.is_null() ? infer_next_stream_context(db) : given_context;
  const std::string current_category = trimmed_text(json_member(current, "category"));
  // A missing confidence reads as 0.0, which is below the minimum, so the premise holds.
  const double confidence = optional_float(json_member(current, "confidence")).value_or(0.0);
  if (current_category.empty() || confidence < kMinContextConfidence) return true;
  if (categories_match(stored_category, current_category)) return true;
  // A live stream in another category settles the matter without comparing times.
  if (store::json_truthy(json_member(current, "is_live"))) return false;
  // Unless both times are texts that parse, no order is known and the premise holds. Equal times
  // hold too, since the current one must be strictly later.
  const json& stored_at = json_member(premise, "observed_at");
  const json& current_at = json_member(current, "observed_at");
  if (stored_at.is_string() && current_at.is_string()) {
    const auto stored_time = store::parse_datetime(stored_at.get_ref<const std::string&>());
    const auto current_time = store::parse_datetime(current_at.get_ref<const std::string&>());
    if (stored_time && current_time && current_time->micros > stored_time->micros) return false;
  }
  return true;
}

// One stale or missing clip, trend topic or outside item rejects the whole proposal. Other
// evidence types, such as streams, pass without an age test.
bool daily_fresh(store::Db& db, const ProposalMaps& maps, const json& context) {
  if (!current_context_holds(db, maps, context)) return false;
  for (const json& ref : proposal_evidence_references(&db, maps.proposal)) {
    const std::string& type = ref["evidence_type"].get_ref<const std::string&>();
    const std::string& id = ref["evidence_id"].get_ref<const std::string&>();
    if (type == "clip" && !is_fresh_clip_evidence(db, id, store::DAILY_EVIDENCE_MAX_AGE_DAYS)) return false;
    if (type == "trend_topic" && !is_fresh_trend_topic_evidence(db, id, store::DAILY_EVIDENCE_MAX_AGE_DAYS)) {
      return false;
    }
    if (type == "external_item" && !is_fresh_external_item_evidence(db, id)) return false;
  }
  return true;
}

}  // namespace

// ---- ranking ----------------------------------------------------------------------

double created_at_timestamp(const json& value) {
  if (!value.is_string()) return 0.0;
  const auto at = store::parse_datetime(value.get_ref<const std::string&>());
  return at ? store::epoch_seconds(*at) : 0.0;
}

int recommendation_semantic_rank(const json& proposal) { return semantic_rank(ProposalMaps(proposal)); }

bool is_executable_ai_strategy(const json& proposal) { return executable_ai_strategy(ProposalMaps(proposal)); }

int recommendation_kind_rank(const json& proposal) { return kind_rank(ProposalMaps(proposal)); }

// The first readable number wins, not the highest: without a final score, a component
// experiment_score of 0.7 is returned even when confidence is 0.9.
std::optional<double> current_recommendation_score(const json& proposal) {
  if (auto score = optional_float(json_member(proposal, "final_score"))) return score;
  const json components = store::json_object(json_member(proposal, "score_components_json"));
  for (const char* key : {"final_score", "experiment_score"}) {
    if (auto score = optional_float(json_member(components, key))) return score;
  }
  return optional_float(json_member(proposal, "confidence"));
}

std::string recommendation_priority(const json& proposal) {
  const ProposalMaps maps(proposal);
  return priority(maps, semantic_rank(maps));
}

RecommendationSortKey recommendation_sort_key(const json& proposal) {
  const ProposalMaps maps(proposal);
  return sort_key(maps, semantic_rank(maps), current_recommendation_score(proposal));
}

// Computes rank and score once per item, then sorts positions instead of the JSON copies, so the
// comparisons never decode a proposal again.
json sort_recommendations(const json& proposals) {
  json result = json::array();
  if (!proposals.is_array()) return result;
  std::vector<json> copies;
  std::vector<RecommendationSortKey> keys;
  copies.reserve(proposals.size());
  keys.reserve(proposals.size());
  for (const json& proposal : proposals) {
    const ProposalMaps maps(proposal);
    const int rank = semantic_rank(maps);
    const std::optional<double> score = current_recommendation_score(proposal);
    keys.push_back(sort_key(maps, rank, score));
    json copy = proposal;
    // An item that is not a map becomes an empty one instead of being skipped, which keeps
    // `copies` and `keys` aligned by position.
    if (!copy.is_object()) copy = json::object();
    if (score) copy["ranking_score"] = *score;
    copy["ranking_priority"] = priority(maps, rank);
    copies.push_back(std::move(copy));
  }
  std::vector<std::size_t> order(copies.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Stability keeps the input order for equal keys, so equal proposals do not swap places between
  // calls.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  for (std::size_t index : order) result.push_back(std::move(copies[index]));
  return result;
}

// ---- freshness and context -----------------------------------------------------------

std::set<IdentityKey> active_experiment_keys(store::Db& db) {
  std::set<IdentityKey> keys;
  // An outcome ends an experiment just when it belongs to the bound stream; an accepted proposal
  // without a bound stream stays active whatever outcomes it has. The two placeholders match the
  // two entries of LEARNING_STATUSES, so a new status needs a placeholder and a bound value here.
  db.each(
      "SELECT p.id, p.kind, p.title, p.response_json, p.experiment_json FROM proposals p"
      " WHERE p.status IN (?1, ?2) AND NOT EXISTS (SELECT 1 FROM outcomes o WHERE o.proposal_id = p.id"
      " AND p.target_stream_id IS NOT NULL AND o.stream_id = p.target_stream_id)",
      {LEARNING_STATUSES[0], LEARNING_STATUSES[1]},
      [&](const store::Row& row) { keys.insert(proposal_identity_key(row.to_json())); });
  return keys;
}

bool is_current_proposal_context(store::Db& db, const json& proposal, const json& current_context) {
  return current_context_holds(db, ProposalMaps(proposal), current_context);
}

// With a null context, a proposal that has a premise category triggers an inference on each call;
// a caller testing many should pass one context, as pending_recommendations does.
bool is_daily_fresh_proposal(store::Db& db, const json& proposal, const json& current_context) {
  return daily_fresh(db, ProposalMaps(proposal), current_context);
}

// ---- the queue ----------------------------------------------------------------------

json pending_recommendations(store::Db& db, long long limit, std::optional<std::string_view> proposal_date) {
  json result = json::array();
  if (limit <= 0) return result;

  std::string sql =
      "SELECT id, kind, title, body, expected_effect, success_metric, risk, confidence, final_score, data_quality,"
      " proposal_date, created_at, ai_provider, response_json, experiment_json, score_components_json,"
      " source_availability_json FROM proposals WHERE status = 'pending'";
  std::vector<Value> params;
  // The day and the row limit are never both bound, which is why each can use ?1.
  if (proposal_date) {
    sql += " AND proposal_date = ?1";
    params.emplace_back(*proposal_date);
  }
  // This order decides which rows survive the row limit; the final order comes from
  // sort_recommendations, which also weighs the AI review.
  sql +=
      " ORDER BY CASE kind WHEN 'topic' THEN 0 WHEN 'title' THEN 1 WHEN 'strategy' THEN 2 ELSE 3 END,"
      " CASE WHEN COALESCE(final_score, experiment_score, confidence) IS NULL THEN 1 ELSE 0 END,"
      " COALESCE(final_score, experiment_score, confidence) DESC, created_at DESC";
  if (!proposal_date) {
    // A day's rows are all examined; without a day the newest best few hundred are.
    constexpr long long kMaxRows = std::numeric_limits<long long>::max() / 50;
    // Fetches 50 rows per wanted result and at least 500, because the later tests drop many: a
    // limit of 5 gives 500, a limit of 20 gives 1000. Capping the limit first keeps the product
    // from overflowing.
    sql += " LIMIT ?1";
    params.emplace_back(std::max(50 * std::min(limit, kMaxRows), 500LL));
  }
  const std::vector<store::Row> rows = db.query(sql, store::Params(params.data(), params.size()));

  // Inferred once and shared, so the candidates are judged against the same context.
  const json context = rows.empty() ? json::object() : infer_next_stream_context(db);
  const std::set<IdentityKey> active = active_experiment_keys(db);
  json candidates = json::array();
  for (const store::Row& row : rows) {
    json proposal = row.to_json();
    // `maps` refers to `proposal`, so the move into `candidates` must stay after its last use.
    const ProposalMaps maps(proposal);
    // The key test needs no query, so it runs before the freshness test, which reads the store.
    if (active.count(identity_key(maps))) continue;
    if (!daily_fresh(db, maps, context)) continue;
    if (!store::is_displayable_proposal(proposal)) continue;
    candidates.push_back(std::move(proposal));
  }

  // The order matters: evidence first, so a dropped proposal cannot displace its repeat; then
  // sorting, so the best of several repeats is the one kept.
  json ranked = dedupe_proposals(sort_recommendations(with_evidence_details(db, candidates)));
  // The limit is applied last, so dropped and repeated proposals do not use up places.
  for (json& item : ranked) {
    if (static_cast<long long>(result.size()) >= limit) break;
    result.push_back(std::move(item));
  }
  return result;
}

}  // namespace corvane::strategy
