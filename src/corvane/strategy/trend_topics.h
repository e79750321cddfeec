#pragma once
// The trend-topic builder: the last three days of outside signals (feed and X
// articles, Twitch top categories and other channels' live streams) grouped by
// keyword into at most 50 `trend_topics` rows, each with its lane, scores and the
// Japanese texts the dashboard and the proposal builders show. A build that finds
// candidates replaces the whole table in one transaction; one that finds none
// leaves it as it was.
#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/store/db.h"
#include "corvane/store/timeutil.h"

namespace corvane::strategy {

inline constexpr std::size_t TREND_TOPIC_LIMIT = 50;
inline constexpr std::size_t TREND_EXPLORATORY_LIMIT = 15;
inline constexpr long long DEFAULT_TREND_ITEM_LIMIT = 500;
inline constexpr double TREND_FEASIBILITY_PRIOR = 0.65;
inline constexpr std::string_view TREND_MISSING_DATA_NAME = "external_trend_items";

// The working record of one keyword while building.
struct TopicBucket {
  std::vector<std::string> ids;  // first-seen order, no repeats
  std::set<std::string> source_names;
  std::set<std::pair<std::string, std::string>> article_keys;
  std::set<std::pair<std::string, std::string>> primary_article_keys;
  std::set<std::pair<std::string, std::string>> published_article_keys;
  std::set<std::pair<std::string, std::string>> explicit_subject_article_keys;
  std::optional<std::string> category;
  std::string first_seen_at;
  std::string last_seen_at;
  std::optional<std::string> representative_title;
  std::string representative_at;
  std::optional<std::string> display_keyword;
  std::vector<double> score_values;
  std::vector<double> reliability_values;
  std::optional<std::string> related_category;
  std::optional<double> channel_fit_score;
  std::string candidate_lane;

  void add_id(const std::string& id);
  void widen(const std::string& observed_at);
};

using TopicBuckets = std::map<std::string, TopicBucket>;

struct ObservedComponents {
  std::optional<double> score;  // null when no component is observed
  double coverage = 0.0;
  double multiplier = 0.5;
};

// Rebuilds `trend_topics` from at most `limit` external items and returns the number
// of rows written (never more than 50). Commits once after the last row.
std::size_t build_trend_topics(store::Db& db, long long limit = DEFAULT_TREND_ITEM_LIMIT);

// ---- steps, exposed for their own tests -----------------------------------------------

// The article rows of the last three days, best scored first, one per article key.
nlohmann::json trend_source_rows(store::Db& db, long long limit, const store::Instant& reference);
// The bracketed subjects of a title in the order of their opening bracket, editorial
// labels and subjects still holding corner brackets dropped.
std::vector<std::string> quoted_topic_matches(std::string_view title);
// The cleaned first bracketed subject whose normalised form is the keyword's.
std::optional<std::string> quoted_topic_display_name(std::string_view title, std::string_view keyword);
// The keywords of an article: its first kept bracketed subject, else the title's keywords.
std::vector<std::string> trend_item_keywords(std::string_view title, std::string_view body_text,
                                             std::size_t limit = 12);
// Articles of one story in one UTC day share a key.
std::pair<std::string, std::string> trend_article_key(std::string_view id, std::string_view title,
                                                      std::string_view observed_at);
std::string trend_source_family(std::string_view source_name, std::string_view url);
void add_twitch_category_signals(store::Db& db, TopicBuckets& buckets, const store::Instant& reference);
void add_twitch_cross_stream_topics(store::Db& db, TopicBuckets& buckets, const store::Instant& reference,
                                    std::size_t min_streams = 3);
// Components and weights by name; a null component is unobserved.
ObservedComponents score_observed_components(const std::map<std::string, std::optional<double>>& components,
                                             const std::map<std::string, double>& weights);
double trend_bucket_candidate_rank(const TopicBucket& bucket, const store::Instant& reference);
// The keys of the selected buckets in rank order.
std::vector<std::string> select_trend_topic_buckets(const TopicBuckets& buckets, const store::Instant& reference,
                                                    std::size_t limit = TREND_TOPIC_LIMIT,
                                                    std::size_t exploratory_limit = TREND_EXPLORATORY_LIMIT);
std::string editorial_topic_test(std::string_view topic_name, std::string_view title);
std::string trend_topic_id(std::string_view keyword);

}  // namespace corvane::strategy
