#include "corvane/shorts/candidate_ranking.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <utility>

#include "corvane/platform/unicode.h"
#include "corvane/shorts/candidate_signals.h"
#include "corvane/shorts/review_score.h"
#include "corvane/store/timeutil.h"
#include "corvane/store/values.h"

namespace corvane::shorts {
namespace {

using nlohmann::json;
using store::json_member;
using store::round_to;

constexpr int MIN_HISTORY_SAMPLES = 3;
constexpr double MIN_HOURS_AFTER_PUBLISH = 6.0;
constexpr double MAX_RATE_HOURS = 168.0;

std::string text_of(const store::Value& value) { return value.is_text() ? value.as_text() : std::string(); }
std::string text_of(const json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

std::string folded(std::string_view text) { return platform::casefold(platform::strip(text)); }

double number_or(const json& value, double fallback) {
  if (value.is_number() && std::isfinite(value.get<double>())) return value.get<double>();
  return fallback;
}

std::optional<double> view_count_of(const store::Value& value) {
  if (value.is_integer()) return static_cast<double>(value.as_int());
  if (value.is_real() && std::isfinite(value.as_double()) && std::trunc(value.as_double()) == value.as_double()) {
    return value.as_double();
  }
  return std::nullopt;
}

double relative_score(double cohort_median, double channel_median) {
  return round_to(clamp(0.5 + 0.2 * std::log2((cohort_median + 1.0) / (channel_median + 1.0)), 0.0, 1.0), 4);
}

bool history_counts(const json& history) {
  return json_member(history, "status") == "available" && json_member(history, "score").is_number();
}

}  // namespace

std::vector<PublishedShortSample> published_short_samples(store::Db& db) {
  std::vector<PublishedShortSample> out;
  const auto rows = db.query(
      "SELECT c.id AS candidate_id, c.source_kind, s.category, j.published_at, m.captured_at, m.view_count "
      "FROM short_publish_jobs j "
      "JOIN short_projects p ON p.id = j.project_id "
      "JOIN short_candidates c ON c.id = p.candidate_id "
      "LEFT JOIN streams s ON s.id = c.stream_id "
      "JOIN short_publish_metrics m ON m.id = (SELECT m2.id FROM short_publish_metrics m2 "
      "  WHERE m2.publish_job_id = j.id ORDER BY m2.captured_at DESC, m2.id DESC LIMIT 1) "
      "WHERE j.status = 'published' AND j.published_at IS NOT NULL AND TRIM(j.published_at) != '' "
      "ORDER BY j.published_at, j.id");
  for (const auto& row : rows) {
    const auto published = store::parse_datetime(text_of(row["published_at"]));
    const auto captured = store::parse_datetime(text_of(row["captured_at"]));
    const auto views = view_count_of(row["view_count"]);
    if (!published || !captured || !views) continue;
    const double hours = store::seconds_between(*published, *captured) / 3600.0;
    if (hours < MIN_HOURS_AFTER_PUBLISH) continue;
    out.push_back({text_of(row["candidate_id"]), text_of(row["source_kind"]), text_of(row["category"]),
                   *views / std::min(hours, MAX_RATE_HOURS)});
  }
  return out;
}

json short_outcome_history(store::Db& db, std::string_view source_kind, std::string_view category) {
  const auto samples = published_short_samples(db);
  std::vector<double> all;
  std::vector<const PublishedShortSample*> cohort;
  for (const auto& sample : samples) {
    all.push_back(sample.rate);
    if (source_kind.empty() || sample.source_kind == source_kind) cohort.push_back(&sample);
  }
  const std::string wanted = folded(category);
  if (!wanted.empty()) {
    std::vector<const PublishedShortSample*> narrowed;
    for (const auto* sample : cohort) {
      if (folded(sample->category) == wanted) narrowed.push_back(sample);
    }
    if (narrowed.size() >= MIN_HISTORY_SAMPLES) cohort = std::move(narrowed);
  }
  json record = {
      {"sample_size", cohort.size()},
      {"minimum_sample_size", MIN_HISTORY_SAMPLES},
      {"metric", "views_per_hour_after_6h"},
  };
  if (cohort.size() < MIN_HISTORY_SAMPLES) {
    record["status"] = "insufficient_data";
    record["score"] = nullptr;
    return record;
  }
  std::vector<double> rates;
  for (const auto* sample : cohort) rates.push_back(sample->rate);
  const double cohort_median = median_of(rates);
  const double channel_median = all.size() >= MIN_HISTORY_SAMPLES ? median_of(all) : cohort_median;
  record["status"] = "available";
  record["score"] = relative_score(cohort_median, channel_median);
  record["cohort_median"] = round_to(cohort_median, 3);
  record["channel_median"] = round_to(channel_median, 3);
  return record;
}

json short_rejection_history(store::Db& db, std::string_view source_kind, std::string_view category) {
  struct Reviewed {
    bool rejected;
    std::string reason;
    std::string category;
  };
  std::vector<Reviewed> rows;
  for (const auto& row : db.query(
           "SELECT c.status, c.rejection_reason, s.category FROM short_candidates c "
           "LEFT JOIN streams s ON s.id = c.stream_id "
           "WHERE c.source_kind = ? AND c.status IN ('rejected', 'selected', 'rendered', 'published')",
           {std::string(source_kind)})) {
    rows.push_back({text_of(row["status"]) == "rejected", text_of(row["rejection_reason"]),
                    folded(text_of(row["category"]))});
  }
  const std::string wanted = folded(category);
  if (!wanted.empty()) {
    std::vector<Reviewed> narrowed;
    std::copy_if(rows.begin(), rows.end(), std::back_inserter(narrowed),
                 [&](const Reviewed& r) { return r.category == wanted; });
    if (narrowed.size() >= MIN_HISTORY_SAMPLES) rows = std::move(narrowed);
  }
  std::int64_t rejected = 0;
  json reasons = json::object();
  for (const auto& row : rows) {
    if (!row.rejected) continue;
    ++rejected;
    const std::string reason = row.reason.empty() ? std::string("not_selected") : row.reason;
    reasons[reason] = reasons.value(reason, 0) + 1;
  }
  json record = {
      {"sample_size", rows.size()},
      {"minimum_sample_size", MIN_HISTORY_SAMPLES},
      {"rejected_count", rejected},
      {"reason_counts", reasons},
  };
  if (rows.size() < MIN_HISTORY_SAMPLES) {
    record["status"] = "insufficient_data";
    record["score"] = nullptr;
    return record;
  }
  const double rate = static_cast<double>(rejected) / static_cast<double>(rows.size());
  record["status"] = "available";
  record["rejection_rate"] = round_to(rate, 4);
  record["score"] = round_to(1.0 - rate, 4);
  return record;
}

void apply_short_outcome_history(store::Db& db, std::vector<json>& candidates, std::string_view category) {
  std::map<std::string, std::pair<json, json>> cache;
  for (auto& candidate : candidates) {
    const std::string kind = text_of(json_member(candidate, "source_kind"));
    auto it = cache.find(kind);
    if (it == cache.end()) {
      it = cache.emplace(kind, std::make_pair(short_outcome_history(db, kind, category),
                                              short_rejection_history(db, kind, category)))
               .first;
    }
    const json& outcome = it->second.first;
    const json& rejection = it->second.second;
    const bool outcome_counts = history_counts(outcome);
    const bool rejection_counts = history_counts(rejection);
    double signal_weight = 1.0, outcome_weight = 0.0, rejection_weight = 0.0;
    if (outcome_counts && rejection_counts) {
      signal_weight = 0.75, outcome_weight = 0.15, rejection_weight = 0.10;
    } else if (outcome_counts) {
      signal_weight = 0.85, outcome_weight = 0.15;
    } else if (rejection_counts) {
      signal_weight = 0.90, rejection_weight = 0.10;
    }
    const double signal = number_or(json_member(candidate, "score"), 0.0);
    json& evidence = candidate["evidence"];
    if (!evidence.is_object()) evidence = json::object();
    json& sources = evidence["sources"];
    if (!sources.is_array()) sources = json::array();
    if (outcome_counts || rejection_counts) {
      double blended = signal_weight * signal;
      if (outcome_counts) blended += outcome_weight * outcome["score"].get<double>();
      if (rejection_counts) blended += rejection_weight * rejection["score"].get<double>();
      candidate["score"] = round_to(blended, 4);
      candidate["confidence"] =
          round_to(std::min(0.95, number_or(json_member(candidate, "confidence"), 0.0) + 0.05), 2);
      for (const char* name : {"short_outcome_history", "short_rejection_history"}) {
        const bool counts = std::string_view(name) == "short_outcome_history" ? outcome_counts : rejection_counts;
        if (counts && std::find(sources.begin(), sources.end(), json(name)) == sources.end()) {
          sources.push_back(name);
        }
      }
    }
    evidence["outcome_history"] = outcome;
    evidence["rejection_history"] = rejection;
    evidence["score_components"] = {
        {"signal_score", signal},
        {"outcome_history_score", json_member(outcome, "score")},
        {"outcome_history_sample_size", store::safe_int(json_member(outcome, "sample_size")).value_or(0)},
        {"signal_weight", signal_weight},
        {"outcome_history_weight", outcome_weight},
        {"rejection_history_score", json_member(rejection, "score")},
        {"rejection_history_sample_size", store::safe_int(json_member(rejection, "sample_size")).value_or(0)},
        {"rejection_history_weight", rejection_weight},
    };
  }
}

namespace {

double start_of(const json& c) { return number_or(json_member(c, "start_offset_seconds"), 0.0); }
double end_of(const json& c) { return number_or(json_member(c, "end_offset_seconds"), 0.0); }
double score_of(const json& c) { return number_or(json_member(c, "score"), 0.0); }
bool is_viewer_clip(const json& c) { return json_member(c, "source_kind") == "viewer_clip"; }

double overlap_ratio(const json& a, const json& b) {
  const double shorter = std::min(end_of(a) - start_of(a), end_of(b) - start_of(b));
  if (!(shorter > 0)) return 0.0;
  const double shared = std::min(end_of(a), end_of(b)) - std::max(start_of(a), start_of(b));
  return std::max(0.0, shared) / shorter;
}

void sort_by_score(std::vector<json>& items) {
  std::stable_sort(items.begin(), items.end(), [](const json& a, const json& b) { return score_of(a) > score_of(b); });
}

}  // namespace

std::vector<json> merge_overlapping_candidates(const std::vector<json>& candidates) {
  std::vector<json> ordered = candidates;
  std::stable_sort(ordered.begin(), ordered.end(), [](const json& a, const json& b) {
    if (score_of(a) != score_of(b)) return score_of(a) > score_of(b);
    return is_viewer_clip(a) && !is_viewer_clip(b);
  });
  std::vector<json> kept;
  for (auto& incoming : ordered) {
    json* target = nullptr;
    for (auto& existing : kept) {
      if (is_viewer_clip(existing) && is_viewer_clip(incoming)) continue;
      if (overlap_ratio(existing, incoming) >= 0.55) {
        target = &existing;
        break;
      }
    }
    if (!target) {
      kept.push_back(std::move(incoming));
      continue;
    }
    json& evidence = (*target)["evidence"];
    if (!evidence.is_object()) evidence = json::object();
    json& sources = evidence["sources"];
    if (!sources.is_array()) sources = json::array();
    const json& incoming_evidence = json_member(incoming, "evidence");
    const json& incoming_sources = json_member(incoming_evidence, "sources");
    if (incoming_sources.is_array()) {
      for (const auto& source : incoming_sources) {
        if (std::find(sources.begin(), sources.end(), source) == sources.end()) sources.push_back(source);
      }
    }
    json& overlaps = evidence["overlap_signals"];
    if (!overlaps.is_array()) overlaps = json::array();
    overlaps.push_back(incoming_evidence.is_null() ? json::object() : incoming_evidence);
    (*target)["score"] = round_to(std::min(0.99, std::max(score_of(*target), score_of(incoming)) + 0.05), 4);
    (*target)["confidence"] = round_to(std::min(0.95, std::max(number_or(json_member(*target, "confidence"), 0.0),
                                                               number_or(json_member(incoming, "confidence"), 0.0)) +
                                                          0.04),
                                       2);
    const json& kept_preview = json_member(*target, "transcript_preview");
    if (!kept_preview.is_string() || kept_preview.get_ref<const std::string&>().empty()) {
      (*target)["transcript_preview"] = json_member(incoming, "transcript_preview");
    }
    std::string reason = text_of(json_member(*target, "reason")) + " 複数シグナルが同じ時間帯で一致。";
    (*target)["reason"] = std::string(platform::strip(reason));
  }
  sort_by_score(kept);
  return kept;
}

json candidate_stream_clip_popularity(const json& candidate) {
  std::vector<const json*> maps;
  const json& evidence = json_member(candidate, "evidence");
  if (evidence.is_object()) maps.push_back(&evidence);
  const json& overlaps = json_member(evidence, "overlap_signals");
  if (overlaps.is_array()) {
    for (const auto& item : overlaps) {
      if (item.is_object()) maps.push_back(&item);
    }
  }
  const json* best = nullptr;
  std::int64_t best_rank = 0;
  for (const json* map : maps) {
    const auto rank = store::safe_int(json_member(*map, "stream_clip_rank"));
    if (!rank || *rank < 1) continue;
    if (!best) {
      best = map, best_rank = *rank;
      continue;
    }
    const auto views = store::safe_int(json_member(*map, "view_count"));
    const auto best_views = store::safe_int(json_member(*best, "view_count"));
    bool better = *rank < best_rank;
    if (*rank == best_rank) {
      if (views && !best_views) better = true;
      if (views && best_views && *views > *best_views) better = true;
    }
    if (better) best = map, best_rank = *rank;
  }
  if (!best) return {{"rank", nullptr}, {"observed_count", nullptr}, {"view_count", nullptr}};
  return {{"rank", best_rank},
          {"observed_count", json_member(*best, "stream_clip_observed_count")},
          {"view_count", json_member(*best, "view_count")}};
}

std::vector<json> select_per_video_candidates(const std::vector<json>& candidates, int per_video) {
  const std::size_t limit = static_cast<std::size_t>(std::max(1, per_video));
  std::vector<std::pair<std::int64_t, std::size_t>> ranked;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const auto rank = store::safe_int(candidate_stream_clip_popularity(candidates[i])["rank"]);
    if (rank && *rank >= 1 && *rank <= TOP_STREAM_CLIP_GUARANTEE) ranked.emplace_back(*rank, i);
  }
  std::stable_sort(ranked.begin(), ranked.end(), [&](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return score_of(candidates[a.second]) > score_of(candidates[b.second]);
  });
  std::vector<bool> chosen(candidates.size(), false);
  std::vector<json> out;
  const std::size_t guaranteed = std::min<std::size_t>(TOP_STREAM_CLIP_GUARANTEE, limit);
  std::int64_t last_rank = 0;
  for (const auto& [rank, index] : ranked) {
    if (out.size() >= guaranteed) break;
    if (rank == last_rank) continue;
    last_rank = rank;
    chosen[index] = true;
    out.push_back(candidates[index]);
  }
  std::vector<std::size_t> rest;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (!chosen[i]) rest.push_back(i);
  }
  std::stable_sort(rest.begin(), rest.end(),
                   [&](std::size_t a, std::size_t b) { return score_of(candidates[a]) > score_of(candidates[b]); });
  for (std::size_t index : rest) {
    if (out.size() >= limit) break;
    out.push_back(candidates[index]);
  }
  sort_by_score(out);
  return out;
}

}  // namespace corvane::shorts
