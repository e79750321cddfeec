#include "corvane/strategy/scoring.h"

#include <algorithm>
#include <cmath>

#include "corvane/platform/unicode.h"
#include "corvane/store/quality.h"
#include "corvane/store/values.h"
#include "corvane/strategy/channel_fit.h"
#include "corvane/strategy/validation.h"

namespace corvane::strategy {

using nlohmann::json;
using store::json_member;

namespace {

constexpr std::array<std::string_view, 4> kQualityScale = {"blocked", "low", "medium", "high"};

std::string trimmed_field(const json& record, std::string_view key) {
  return std::string(platform::strip(fit_field_text(record, key)));
}

const json& list_member(const json& record, std::string_view key) {
  static const json empty = json::array();
  const json& value = json_member(record, key);
  return value.is_array() ? value : empty;
}

json opt(Component value) { return value ? json(*value) : json(); }

double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

long long count_value(const json& value) { return store::safe_int(value).value_or(0); }

int quality_rank(std::string_view level) {
  for (std::size_t i = 0; i < kQualityScale.size(); ++i) {
    if (kQualityScale[i] == level) return static_cast<int>(i);
  }
  return 1;
}

bool is_daily_talk_flow(const json& proposal) { return trimmed_field(proposal, "role") == "daily_talk_flow"; }

bool daily_talk_without_social_heat(const json& proposal) {
  if (!is_daily_talk_flow(proposal)) return false;
  const json& cards = json_member(proposal, "talk_flow");
  if (!cards.is_array() || cards.empty()) return false;
  return std::none_of(cards.begin(), cards.end(), [](const json& card) {
    return card.is_object() && fit_field_text(card, "social_heat_status") == "observed";
  });
}

bool is_exploratory(const json& proposal) { return trimmed_field(proposal, "candidate_lane") == "exploratory"; }

// A context entry of the evidence's type with this id.
const json* find_signal(const json& context, std::string_view type, std::string_view id) {
  std::string_view key;
  if (type == "external_item") key = "external_items";
  else if (type == "clip") key = "clips";
  else if (type == "trend_topic") key = "trend_topics";
  else return nullptr;
  for (const json& entry : list_member(context, key)) {
    if (entry.is_object() && platform::strip(fit_field_text(entry, "id")) == id) return &entry;
  }
  return nullptr;
}

json signal_components(std::string_view type, const json& entry, const json& context) {
  if (type == "external_item") return score_external_item(entry, context);
  if (type == "clip") return score_clip_signal(entry, context);
  return score_trend_topic(entry, context);
}

json components(Component market, Component fit, Component freshness, Component feasibility) {
  return json{{"market_score", opt(market)},
              {"channel_fit_score", opt(fit)},
              {"freshness_score", opt(freshness)},
              {"feasibility_score", opt(feasibility)}};
}

bool has_value(const json& record, std::string_view key) {
  return record.is_object() && record.contains(key) && !record.at(std::string(key)).is_null();
}

}  // namespace

// ---- formulas ----

Component component_value(const json& value) {
  Component v = number_value(value);
  if (v && !std::isfinite(*v)) return std::nullopt;
  return v;
}

Component normalize_score(const json& value, double scale) {
  const Component v = component_value(value);
  if (!v || scale == 0) return std::nullopt;
  return clamp01(*v / scale);
}

Component channel_fit_prior(const json& context) {
  const std::string level =
      fit_field_text(json_member(context, "existing_data_insights"), "judgement_level");
  if (level == "strong") return 0.8;
  if (level == "usable") return 0.62;
  if (level == "weak") return 0.35;
  return std::nullopt;
}

Component feasibility_score_for_category(const json& category) {
  if (category.is_null()) return std::nullopt;
  const std::string text = platform::lower(store::value_text(category));
  if (contains(text, "general") || contains(text, "tech") || contains(text, "ai_")) return 0.45;
  if (contains(text, "game") || contains(text, "stream") || contains(text, "clip")) return 0.75;
  return 0.6;
}

Component freshness_score(const json& time) { return store::recency_score(time); }

Component weighted_component_score(const json& comps, Weights weights) {
  double total = 0;
  double weight_sum = 0;
  bool any = false;
  for (const ScoreWeight& w : weights) {
    const Component v = component_value(json_member(comps, w.component));
    if (!v) continue;
    const double weight = std::max(w.weight, 0.0);
    total += *v * weight;
    weight_sum += weight;
    any = true;
  }
  if (!any || weight_sum <= 0) return std::nullopt;
  return total / weight_sum;
}

double score_component_coverage(const json& comps, Weights weights) {
  double known = 0;
  double all = 0;
  for (const ScoreWeight& w : weights) {
    const double weight = std::max(w.weight, 0.0);
    all += weight;
    if (component_value(json_member(comps, w.component))) known += weight;
  }
  if (all <= 0) return 0;
  return store::round_to(known / all, 4);
}

double uncertainty_multiplier_for_coverage(double coverage) {
  return store::round_to(0.5 + 0.5 * std::clamp(coverage, 0.0, 1.0), 4);
}

double data_quality_cap(std::string_view level) {
  if (level == "high") return 0.85;
  if (level == "medium") return 0.7;
  if (level == "blocked") return 0.25;
  return 0.55;
}

double confidence_from_score(Component score, std::string_view data_quality, double fallback) {
  const double base = score ? *score : fallback;
  const double capped = std::max(0.1, std::min(base, data_quality_cap(data_quality)));
  return store::round_to(capped, 2);
}

double apply_market_fit_cap(double confidence, const json& comps) {
  if (!component_value(json_member(comps, "market_score"))) return confidence;
  const Component fit = component_value(json_member(comps, "channel_fit_score"));
  if (!fit || *fit < 0.6) return std::min(confidence, 0.55);
  return confidence;
}

json round_components(const json& comps) {
  if (!comps.is_object()) return json::object();
  json out = json::object();
  for (const auto& [key, value] : comps.items()) {
    if (value.is_number() && !value.is_number_integer() && !value.is_number_unsigned()) {
      out[key] = store::round_to(value.get<double>(), 4);
    } else if (value.is_number()) {
      out[key] = value.get<double>();
    } else {
      out[key] = value;
    }
  }
  return out;
}

Component max_optional(Component left, Component right) {
  if (!left) return right;
  if (!right) return left;
  return std::max(*left, *right);
}

// ---- signal components ----

json score_external_item(const json& item, const json& context) {
  const json& fetched = json_member(item, "fetched_at");
  const json& time = store::json_truthy(fetched) ? fetched : json_member(item, "published_at");
  return components(normalize_score(json_member(item, "score")), channel_fit_for_item(item, context),
                    freshness_score(time), feasibility_score_for_category(json_member(item, "category")));
}

json score_clip_signal(const json& clip, const json& context) {
  return components(normalize_score(json_member(clip, "view_count"), 500), max_optional(channel_fit_prior(context), 0.7),
                    freshness_score(json_member(clip, "created_at")), 0.85);
}

json score_trend_topic(const json& topic, const json& context) {
  Component market = component_value(json_member(topic, "market_score"));
  if (!market) market = normalize_score(json_member(topic, "volume_score"), 1);
  return components(market, channel_fit_for_topic(topic, context),
                    component_value(json_member(topic, "freshness_score")), 0.65);
}

json score_channel_history(const json& context) {
  return components(std::nullopt, channel_fit_prior(context), std::nullopt, 0.75);
}

json infer_components_from_evidence(const json& proposal, const json& context) {
  const json& evidence = list_member(proposal, "evidence");
  if (trimmed_field(proposal, "role") == "target_category") {
    for (const json& item : evidence) {
      if (!item.is_object()) continue;
      const std::string type = trimmed_field(item, "type");
      if (const json* entry = find_signal(context, type, trimmed_field(item, "id"))) {
        return signal_components(type, *entry, context);
      }
    }
    return components(std::nullopt, channel_fit_prior(context),
                      component_value(json_member(next_stream_context(context), "freshness")), 0.9);
  }
  for (const json& item : evidence) {
    if (!item.is_object()) continue;
    const std::string type = trimmed_field(item, "type");
    if (type == "stream") return score_channel_history(context);
    if (const json* entry = find_signal(context, type, trimmed_field(item, "id"))) {
      return signal_components(type, *entry, context);
    }
  }
  return components(std::nullopt, channel_fit_prior(context), std::nullopt, 0.5);
}

// ---- availability and data quality ----

json source_availability_from_context(const json& context) {
  const json& insights = json_member(context, "existing_data_insights");
  auto listed = [&](std::string_view key) {
    const std::size_t count = list_member(context, key).size();
    return json{{"available", count > 0}, {"count", count}};
  };
  auto counted = [](long long count) { return json{{"available", count > 0}, {"count", count}}; };

  json availability = json::object();
  availability["external_items"] = listed("external_items");
  availability["trend_topics"] = listed("trend_topics");
  availability["stream_history"] = counted(count_value(json_member(insights, "stream_count")));
  availability["content_history"] = counted(static_cast<long long>(list_member(context, "stream_sessions").size()));
  availability["notifications"] = counted(count_value(json_member(insights, "notification_count")));
  availability["chat_metrics"] = {{"available", !json_member(insights, "baseline_chat_count").is_null()}};
  availability["clips"] = listed("clips");

  long long high = 0;
  long long total = 0;
  std::vector<std::string> names;
  for (const json& item : list_member(context, "missing_data")) {
    if (!item.is_object()) continue;
    ++total;
    if (fit_field_text(item, "priority") == "high") ++high;
    std::string name(platform::strip(fit_field_text(item, "data_name")));
    if (!name.empty()) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  availability["missing_open"] = {{"high", high}, {"total", total}, {"data_names", names}};

  json premise = compact_next_stream_context(context);
  premise["available"] = !platform::strip(fit_field_text(next_stream_context(context), "category")).empty() &&
                         next_stream_confidence(context) >= MIN_INTENT_CONFIDENCE;
  availability["next_stream_context"] = std::move(premise);
  return availability;
}

json market_signal_usage(const json& proposal, const json& context, const json& comps) {
  long long market_evidence = 0;
  for (const json& item : list_member(proposal, "evidence")) {
    if (!item.is_object()) continue;
    const std::string type = fit_field_text(item, "type");
    if (type == "trend_topic" || type == "external_item") ++market_evidence;
  }
  if (component_value(json_member(comps, "market_score")) && market_evidence > 0) {
    return json{{"status", "used"}, {"evidence_count", market_evidence}, {"reason", nullptr}};
  }
  const bool any_market_source =
      !list_member(context, "external_items").empty() || !list_member(context, "trend_topics").empty();
  return json{{"status", "not_used"},
              {"evidence_count", 0},
              {"reason", any_market_source ? "no_compatible_market_signal" : "market_sources_unavailable"}};
}

std::string data_quality_from_context(const json&, const json& availability) {
  const long long streams = count_value(json_member(json_member(availability, "stream_history"), "count"));
  const bool chat = store::json_truthy(json_member(json_member(availability, "chat_metrics"), "available"));
  const long long notifications = count_value(json_member(json_member(availability, "notifications"), "count"));
  const long long high_missing = count_value(json_member(json_member(availability, "missing_open"), "high"));
  const bool external = store::json_truthy(json_member(json_member(availability, "external_items"), "available"));
  if (streams >= 5 && chat && notifications >= 1 && high_missing == 0) return "high";
  if (streams >= 2 && chat) return "medium";
  if (streams >= 1 || external) return "low";
  return "blocked";
}

std::string proposal_data_quality(const json& proposal, const json& context, const json& availability,
                                  double coverage) {
  int rank = quality_rank(data_quality_from_context(context, availability));
  if (coverage < 0.75) rank = std::min(rank, 1);
  else if (coverage < 1) rank = std::min(rank, 2);
  auto available = [&](std::string_view key) {
    return store::json_truthy(json_member(json_member(availability, key), "available"));
  };
  for (const std::string& name : success_metrics_from_text(fit_field_text(proposal, "success_metric"))) {
    const bool chat_metric =
        name.starts_with("first_15min_") || name == "unique_chatters" || name == "messages_per_minute";
    if ((chat_metric && !available("chat_metrics")) || (name.starts_with("notification_") && !available("notifications")) ||
        (name.starts_with("clip_") && !available("clips"))) {
      rank = std::min(rank, 1);
    }
  }
  return std::string(kQualityScale[static_cast<std::size_t>(rank)]);
}

// ---- texts ----

std::string hypothesis_from_proposal(const json& proposal) {
  for (std::string_view key : {"body", "expected_effect"}) {
    const json& value = json_member(proposal, key);
    if (store::json_truthy(value)) return store::value_text(value);
  }
  return "";
}

std::vector<std::string> success_metrics_from_text(std::string_view text) {
  const std::string lowered = platform::lower(text);
  std::vector<std::string> names;
  auto listed = [&](std::string_view name) { return std::find(names.begin(), names.end(), name) != names.end(); };
  auto add = [&](std::string_view name) {
    if (!listed(name)) names.emplace_back(name);
  };
  for (std::string_view name : OUTCOME_METRIC_NAMES) {
    if (contains(lowered, name)) add(name);
  }
  const bool first_listed = std::any_of(names.begin(), names.end(),
                                        [](const std::string& n) { return n.starts_with("first_15min_"); });
  if ((contains(lowered, "15") || contains(lowered, "first") || contains(lowered, "冒頭")) && !first_listed) {
    add("first_15min_messages_per_minute");
    add("first_15min_unique_chatters");
  }
  if (contains(lowered, "viewer") || contains(lowered, "avg") || contains(lowered, "平均視聴")) add("avg_viewers");
  if (contains(lowered, "clip") || contains(lowered, "クリップ")) add("clip_count");
  if (contains(lowered, "follower") || contains(lowered, "フォロワー")) add("follower_delta");
  if (contains(lowered, "ctr") || contains(lowered, "クリック率")) add("notification_click_through_rate");
  if (names.empty()) names.emplace_back("messages_per_minute");
  return names;
}

// ---- whole proposals ----

json apply_scoring_metadata(const json& proposal, const json& context, const json& given) {
  json p = add_operational_specificity(proposal, context);
  json availability = source_availability_from_context(context);

  json comps = given.is_object() ? given : json::object();
  const Component affinity = component_value(json_member(comps, "channel_fit_score"));
  const Component intent = intent_fit_for_proposal(p, context);
  comps["channel_affinity_score"] = opt(affinity);
  comps["intent_fit_score"] = opt(intent);
  comps["channel_fit_score"] = opt(combine_channel_affinity_and_intent(affinity, intent, next_stream_confidence(context)));

  const Component observed = weighted_component_score(comps);
  const double coverage = score_component_coverage(comps);
  const double multiplier = uncertainty_multiplier_for_coverage(coverage);
  const Component final_score = observed ? Component(*observed * multiplier) : std::nullopt;
  comps["observed_component_score"] = opt(observed);
  comps["component_coverage"] = coverage;
  comps["uncertainty_multiplier"] = multiplier;
  comps["experiment_score"] = opt(final_score);
  comps["final_score"] = opt(final_score);

  availability["market_signal"] = market_signal_usage(p, context, comps);
  const bool without_heat = daily_talk_without_social_heat(p);
  if (is_daily_talk_flow(p)) {
    availability["social_heat"] = {{"available", !without_heat}, {"status", without_heat ? "unobserved" : "observed"}};
  }

  std::string quality = proposal_data_quality(p, context, availability, coverage);
  p["score_components"] = round_components(comps);
  p["source_availability"] = std::move(availability);
  if (is_exploratory(p)) quality = "low";
  else if (without_heat && quality == "high") quality = "medium";
  p["data_quality"] = quality;

  double confidence = apply_market_fit_cap(confidence_from_score(final_score, quality), comps);
  if (is_exploratory(p)) confidence = std::min(confidence, 0.45);
  if (without_heat) confidence = std::min(confidence, 0.6);
  p["confidence"] = confidence;

  if (!has_value(p, "hypothesis")) p["hypothesis"] = hypothesis_from_proposal(p);
  if (!has_value(p, "success_metrics")) p["success_metrics"] = success_metrics_from_text(fit_field_text(p, "success_metric"));

  p["inferred_context"] = compact_next_stream_context(context);
  p["role"] = proposal_role(p, context);

  if (!store::json_truthy(json_member(p, "semantic_review_source"))) {
    std::string subject = trimmed_field(p, "focus");
    if (subject.empty()) subject = platform::strip(store::actionable_title_subject(fit_field_text(p, "title")));
    if (subject.empty()) subject = trimmed_field(p, "title");
    p["semantic_interpretation"] = subject.empty() ? std::string() : "ルールで抽出した題材: " + subject;
    std::string why = trimmed_field(p, "expected_effect");
    if (why.empty()) why = trimmed_field(p, "body");
    p["why_actionable_for_channel"] = why;
    p["semantic_risk"] = "not_ai_reviewed";
    p["execution_readiness"] = store::json_truthy(json_member(p, "target_category")) ? "ready" : "reference_only";
    p["semantic_review_source"] = "rules";
  }
  return p;
}

json ensure_proposal_metadata(const json& proposal, const json& context) {
  return apply_scoring_metadata(proposal, context, infer_components_from_evidence(proposal, context));
}

}  // namespace corvane::strategy
