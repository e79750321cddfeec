// The trend-topic build: buckets from the signals, their scores and lane, the
// selection of at most 50 and the rows with their texts.
#include "corvane/strategy/trend_topics.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "corvane/platform/error.h"
#include "corvane/platform/regex.h"
#include "corvane/platform/unicode.h"
#include "corvane/signals/external_sources.h"
#include "corvane/signals/keywords.h"
#include "corvane/store/json.h"
#include "corvane/store/missing_data.h"
#include "corvane/store/quality.h"
#include "corvane/store/values.h"
#include "corvane/strategy/channel_fit.h"
#include "corvane/strategy/context.h"

namespace corvane::strategy {

using nlohmann::json;

namespace {

constexpr double kDefaultReliability = 0.8;

const std::map<std::string, double>& component_weights() {
  static const std::map<std::string, double> weights = {
      {"market_score", 0.45}, {"channel_fit_score", 0.25}, {"freshness_score", 0.15}, {"feasibility_score", 0.15}};
  return weights;
}

std::optional<double> mean(const std::vector<double>& values) {
  if (values.empty()) return std::nullopt;
  return std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
}

std::optional<double> market_of(const TopicBucket& bucket) {
  const auto average = mean(bucket.score_values);
  if (!average) return std::nullopt;
  return std::clamp(*average / 100.0, 0.0, 1.0);
}

std::optional<double> freshness_of(const TopicBucket& bucket, const store::Instant& reference) {
  return store::recency_score(bucket.last_seen_at, reference);
}

ObservedComponents bucket_components(const TopicBucket& bucket, const store::Instant& reference) {
  return score_observed_components({{"market_score", market_of(bucket)},
                                    {"channel_fit_score", bucket.channel_fit_score},
                                    {"freshness_score", freshness_of(bucket, reference)},
                                    {"feasibility_score", TREND_FEASIBILITY_PRIOR}},
                                   component_weights());
}

json nullable(const std::optional<double>& value) { return value ? json(*value) : json(nullptr); }
json nullable(const std::optional<std::string>& value) { return value ? json(*value) : json(nullptr); }

std::string text_or_empty(const json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

// The lane's inputs in the keys the content rules read.
json lane_record(const TopicBucket& bucket, const store::Instant& reference) {
  json names = json::array();
  for (const std::string& name : bucket.source_names) names.push_back(name);
  return {{"category", nullable(bucket.category)},
          {"channel_fit_score", nullable(bucket.channel_fit_score)},
          {"freshness_score", nullable(freshness_of(bucket, reference))},
          {"market_score", nullable(market_of(bucket))},
          {"primary_mention_count", bucket.primary_article_keys.size()},
          {"published_mention_count", bucket.published_article_keys.size()},
          {"explicit_subject_mention_count", bucket.explicit_subject_article_keys.size()},
          {"source_count", bucket.source_names.size()},
          {"source_names", names}};
}

void add_article(TopicBuckets& buckets, const json& article) {
  const std::string id = text_or_empty(article["id"]);
  const std::string title = text_or_empty(article["title"]);
  const std::string observed = article["observed_at"].get<std::string>();
  const std::pair<std::string, std::string> key{article["article_key"][0].get<std::string>(),
                                                article["article_key"][1].get<std::string>()};
  const bool explicit_subject = !quoted_topic_matches(title).empty();
  const std::string family = trend_source_family(text_or_empty(article["source_name"]), text_or_empty(article["url"]));
  const auto score = store::numeric_or_none(article["score"]);
  const std::vector<std::string> keywords = trend_item_keywords(title, text_or_empty(article["body_text"]));
  for (std::size_t i = 0; i < keywords.size(); ++i) {
    const std::string& keyword = keywords[i];
    if (store::is_low_information_keyword(keyword)) continue;
    const std::optional<std::string> display = quoted_topic_display_name(title, keyword);
    auto [it, created] = buckets.try_emplace(keyword);
    TopicBucket& bucket = it->second;
    if (created) {
      bucket.category = article["category"].is_string() ? std::optional(article["category"].get<std::string>())
                                                        : std::nullopt;
      bucket.first_seen_at = observed;
      bucket.last_seen_at = observed;
      bucket.representative_at = observed;
      bucket.representative_title = title;
      bucket.display_keyword = display ? *display : keyword;
    }
    bucket.source_names.insert(family);
    bucket.article_keys.insert(key);
    if (i == 0) {
      bucket.primary_article_keys.insert(key);
      if (article["publication_known"].get<bool>()) bucket.published_article_keys.insert(key);
      if (explicit_subject) bucket.explicit_subject_article_keys.insert(key);
    }
    bucket.add_id(id);
    if (score) {
      double reliability = store::numeric_or_none(article["source_reliability"]).value_or(0.0);
      if (reliability == 0.0 || std::isnan(reliability)) reliability = kDefaultReliability;
      reliability = std::clamp(reliability, 0.0, 1.0);
      bucket.score_values.push_back(*score * reliability);
      bucket.reliability_values.push_back(reliability);
    }
    bucket.widen(observed);
    if (observed >= bucket.representative_at) {
      bucket.representative_at = observed;
      bucket.representative_title = title;
      if (display) bucket.display_keyword = *display;
    }
  }
}

std::string representative_title_of(const TopicBucket& bucket) {
  return bucket.representative_title ? std::string(platform::strip(*bucket.representative_title)) : std::string();
}

struct RowTexts {
  std::string why_now, why_for_this_channel, risk_reason, suggested_test;
};

RowTexts row_texts(const TopicBucket& bucket, const std::string& keyword, long long history_count) {
  const std::size_t sources = bucket.source_names.size();
  const std::size_t mentions = bucket.article_keys.size();
  const std::string display = bucket.display_keyword.value_or(keyword);
  const std::string title = representative_title_of(bucket);
  RowTexts texts;
  const auto& fit = bucket.channel_fit_score;
  if (!fit) {
    texts.why_for_this_channel = "このチャンネルとの相性は未検証。市場候補としてのみ扱う。";
  } else if (*fit >= 0.8) {
    texts.why_for_this_channel = fmt::format(
        "保存済み配信{}件のカテゴリ・タイトル傾向と強く一致。実績件数が増えるまでは暫定評価として扱う。", history_count);
  } else if (*fit >= 0.7) {
    texts.why_for_this_channel =
        fmt::format("保存済み配信{}件のカテゴリ・タイトル傾向と一致。小さな実験で反応を確認する。", history_count);
  } else {
    texts.why_for_this_channel =
        fmt::format("保存済み配信{}件との一致は弱い。市場スコアだけを理由に採用しない。", history_count);
  }
  const std::string thin_history = fmt::format("配信実績は{}件のため、相性評価の確度はまだ低い。", history_count);
  const std::string category = bucket.category.value_or("");
  if (category == "twitch_cross_stream_event") {
    texts.why_now = fmt::format("Twitchで異なる配信者{}件のタイトルに共通して出現。", mentions);
    texts.risk_reason =
        "複数配信の共通語であり、自分の視聴者需要はまだ未検証。特定配信者のタイトル模倣には使わない。";
    texts.suggested_test = fmt::format(
        "{}を配信する日に限り、冒頭15分で「{}で今日やること」を1つ宣言し、コメント反応を通常回と比較する。",
        bucket.related_category.value_or(keyword), display);
  } else if (category == "twitch_category") {
    texts.why_now =
        fmt::format("Twitchのカテゴリ順位・配信状況を{}系統で確認。重複除外後{}件。", sources, mentions);
    texts.risk_reason = history_count < 3
                            ? thin_history
                            : "カテゴリ人気だけでは内容の差別化にならない。タイトルには具体的な目的を追加する。";
    texts.suggested_test = fmt::format(
        "次回カテゴリが{}なら、冒頭15分の目標を1つ宣言し、開始15分のコメント速度を同カテゴリ基準と比較する。", display);
  } else {
    if (!title.empty()) texts.why_now = fmt::format("新着記事「{}」を確認。", title);
    texts.why_now += fmt::format("{}系統の取得元で、重複除外後{}件。", sources, mentions);
    if (bucket.candidate_lane == "exploratory") {
      texts.risk_reason =
          "自チャンネルとの相性は未検証。市場情報だけで配信タイトルには使わず、短い補助話題として試す。";
    } else if (history_count < 3) {
      texts.risk_reason = thin_history;
    } else {
      texts.risk_reason = "配信の普段の形式に結び付かない場合は、話題が広すぎる可能性がある。";
    }
    texts.suggested_test = editorial_topic_test(display, title);
  }
  return texts;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool contains_any(std::string_view text, std::initializer_list<std::string_view> parts) {
  return std::any_of(parts.begin(), parts.end(), [&](std::string_view part) { return contains(text, part); });
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string without_whitespace(std::string_view text) {
  std::string out;
  for (char32_t cp : platform::to_code_points(text)) {
    if (!platform::is_space(cp)) platform::append_utf8(out, cp);
  }
  return out;
}

}  // namespace

ObservedComponents score_observed_components(const std::map<std::string, std::optional<double>>& components,
                                             const std::map<std::string, double>& weights) {
  double total = 0.0, observed = 0.0, weighted = 0.0;
  for (const auto& [name, raw_weight] : weights) {
    const double weight = std::max(raw_weight, 0.0);
    total += weight;
    const auto it = components.find(name);
    if (it == components.end() || !it->second) continue;
    observed += weight;
    weighted += weight * *it->second;
  }
  ObservedComponents result;
  const double coverage = total > 0.0 ? std::clamp(observed / total, 0.0, 1.0) : 0.0;
  result.coverage = store::round_to(coverage, 4);
  result.multiplier = store::round_to(0.5 + 0.5 * coverage, 4);
  if (observed > 0.0) result.score = store::round_to(weighted / observed, 4);
  return result;
}

double trend_bucket_candidate_rank(const TopicBucket& bucket, const store::Instant& reference) {
  const ObservedComponents observed = bucket_components(bucket, reference);
  return observed.score.value_or(0.0) * observed.multiplier;
}

std::vector<std::string> select_trend_topic_buckets(const TopicBuckets& buckets, const store::Instant& reference,
                                                    std::size_t limit, std::size_t exploratory_limit) {
  struct Ranked {
    const std::string* keyword;
    const TopicBucket* bucket;
    double rank;
  };
  std::vector<Ranked> ranked;
  for (const auto& [keyword, bucket] : buckets) {
    ranked.push_back({&keyword, &bucket, trend_bucket_candidate_rank(bucket, reference)});
  }
  std::sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    if (a.rank != b.rank) return a.rank > b.rank;
    if (a.bucket->source_names.size() != b.bucket->source_names.size()) {
      return a.bucket->source_names.size() > b.bucket->source_names.size();
    }
    if (a.bucket->article_keys.size() != b.bucket->article_keys.size()) {
      return a.bucket->article_keys.size() > b.bucket->article_keys.size();
    }
    return *a.keyword < *b.keyword;
  });
  std::vector<bool> chosen(ranked.size(), false);
  std::size_t count = 0, exploratory = 0;
  for (std::size_t i = 0; i < ranked.size() && exploratory < exploratory_limit && count < limit; ++i) {
    if (ranked[i].bucket->candidate_lane != "exploratory") continue;
    chosen[i] = true;
    ++exploratory;
    ++count;
  }
  for (std::size_t i = 0; i < ranked.size() && count < limit; ++i) {
    if (chosen[i]) continue;
    chosen[i] = true;
    ++count;
  }
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < ranked.size(); ++i) {
    if (chosen[i]) keys.push_back(*ranked[i].keyword);
  }
  return keys;
}

std::string editorial_topic_test(std::string_view topic_name, std::string_view title) {
  const std::string topic(topic_name);
  bool discussion = contains_any(title, {"調査結果", "中央値", "アンケート", "統計"});
  for (std::string_view suffix : {"率", "割合", "比率", "中央値", "平均", "調査", "統計", "傾向"}) {
    discussion = discussion || ends_with(topic_name, suffix);
  }
  if (discussion) {
    static const platform::Regex finding(R"((?:中央値|平均|割合|比率)(?:は|が)?約?\d+(?:\.\d+)?\s*[％%])");
    std::string event;
    if (const auto m = finding.search(title)) {
      event = topic + "の" + without_whitespace(m->group());
    } else {
      event = topic + "に関する調査結果";
    }
    return fmt::format(
        "記事の要点「{}」を30秒だけ紹介し、「この数字は自分の感覚に近い？具体例があれば教えて」と聞く。"
        "3人以上から具体的な体験談が出た場合だけ次回候補に残す。",
        event);
  }
  static const platform::Regex discount(R"(\d{1,3}\s*[％%]\s*オフ)");
  std::string event;
  if (const auto m = discount.search(title)) {
    event = topic + "が" + without_whitespace(m->group()) + "のセール中";
  } else if (contains(title, "体験版")) {
    event = topic + "の体験版が配信中";
  } else if (contains(title, "無料") && contains_any(title, {"公開", "配信", "プレイ", "配布"})) {
    event = topic + "を無料で試せる";
  } else if (contains(title, "コラボ") && contains_any(title, {"追加", "登場", "実装"})) {
    event = topic + "のコラボ・追加内容";
  } else if (contains_any(title, {"アップデート", "アプデ", "新要素", "追加"})) {
    event = topic + "の新しい追加内容";
  } else if (contains_any(title, {"発売", "配信開始", "リリース"})) {
    event = topic + "の発売・配信開始";
  } else {
    event = topic + "の新着情報";
  }
  return fmt::format(
      "記事の要点「{}」を30秒だけ紹介し、「{}を配信で10分試すなら見たい？」と聞く。"
      "3人以上から具体的な反応が出た場合だけ次回候補に残す。",
      event, topic);
}

std::string trend_topic_id(std::string_view keyword) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(keyword.data(), keyword.size(), digest, &length, EVP_sha1(), nullptr) != 1) {
    throw Error("SHA-1 digest failed");
  }
  std::string id = "topic_";
  for (unsigned int i = 0; i < 8 && i < length; ++i) id += fmt::format("{:02x}", digest[i]);
  return id;
}

std::size_t build_trend_topics(store::Db& db, long long limit) {
  const store::Instant reference = store::now_utc();
  TopicBuckets buckets;
  const std::set<std::string> disabled = signals::disabled_external_sources(db);
  for (const json& article : trend_source_rows(db, limit, reference)) {
    const std::string source = signals::canonical_source_name(text_or_empty(article["source_name"]));
    if (disabled.count(source) || store::is_broadcast_schedule_title(text_or_empty(article["title"]))) continue;
    add_article(buckets, article);
  }
  add_twitch_category_signals(db, buckets, reference);
  add_twitch_cross_stream_topics(db, buckets, reference);

  if (buckets.empty()) {
    store::MissingOptions options;
    options.possible_workaround = "Run fetch twitch, fetch rss, or import external trend files.";
    options.priority = "high";
    store::upsert_missing(db, TREND_MISSING_DATA_NAME, "AI title and topic proposals need current external trend items.",
                          "trend_builder", "No current actionable external or Twitch category signals are available.",
                          options);
    return 0;
  }
  store::resolve_missing(db, TREND_MISSING_DATA_NAME, "trend_builder", "Current actionable trend candidates were built.");

  const json context = build_strategy_context(db);
  const long long history_count =
      store::safe_int(store::json_member(store::json_member(context, "existing_data_insights"), "stream_count"), 0)
          .value_or(0);
  for (auto& [keyword, bucket] : buckets) {
    const json topic = {{"topic_name", keyword}, {"category", nullable(bucket.category)}, {"keywords", json::array({keyword})}};
    bucket.channel_fit_score = channel_fit_for_topic(topic, context);
    bucket.candidate_lane = store::classify_trend_topic_lane(lane_record(bucket, reference));
  }

  db.execute("DELETE FROM trend_topics");
  const std::vector<std::string> selected = select_trend_topic_buckets(buckets, reference);
  for (const std::string& keyword : selected) {
    const TopicBucket& bucket = buckets.at(keyword);
    const std::size_t sources = bucket.source_names.size();
    const std::size_t mentions = bucket.article_keys.size();
    const double volume =
        std::min(1.0, 0.25 * static_cast<double>(sources) + 0.08 * static_cast<double>(std::min<std::size_t>(mentions, 5)));
    const auto freshness = freshness_of(bucket, reference);
    const auto market = market_of(bucket);
    const ObservedComponents observed = bucket_components(bucket, reference);
    const double experiment = store::round_to(observed.score.value_or(0.0) * observed.multiplier, 4);
    const double confidence = std::min(experiment, bucket.candidate_lane == "exploratory" ? 0.45 : 0.65);
    const RowTexts texts = row_texts(bucket, keyword, history_count);

    const json components = {{"market_score", nullable(market)},
                             {"channel_fit_score", nullable(bucket.channel_fit_score)},
                             {"feasibility_prior", TREND_FEASIBILITY_PRIOR},
                             {"feasibility_score", TREND_FEASIBILITY_PRIOR},
                             {"freshness_score", nullable(freshness)},
                             {"source_count", sources},
                             {"mention_count", mentions},
                             {"volume_score", volume},
                             {"observed_component_score", nullable(observed.score)},
                             {"component_coverage", observed.coverage},
                             {"uncertainty_multiplier", observed.multiplier},
                             {"experiment_score", experiment},
                             {"channel_history_sample_count", history_count}};
    json names = json::array();
    for (const std::string& name : bucket.source_names) names.push_back(name);
    const std::string title = representative_title_of(bucket);
    const json availability = {
        {"external_item_count", mentions},
        {"source_count", sources},
        {"source_names", names},
        {"average_reliability", nullable(mean(bucket.reliability_values))},
        {"channel_history_count", history_count},
        {"channel_fit_available", bucket.channel_fit_score.has_value()},
        {"related_category", nullable(bucket.related_category)},
        {"candidate_lane", bucket.candidate_lane},
        {"primary_mention_count", bucket.primary_article_keys.size()},
        {"published_mention_count", bucket.published_article_keys.size()},
        {"explicit_subject_mention_count", bucket.explicit_subject_article_keys.size()},
        {"representative_item_id", bucket.ids.empty() ? json(nullptr) : json(bucket.ids.front())},
        {"representative_title", bucket.representative_title ? json(title) : json(nullptr)}};
    json first_ids = json::array();
    for (std::size_t i = 0; i < bucket.ids.size() && i < 10; ++i) first_ids.push_back(bucket.ids[i]);
    const json raw = {{"external_item_ids", first_ids},
                      {"related_category", nullable(bucket.related_category)},
                      {"score_components", components}};

    db.execute(
        "INSERT INTO trend_topics (id, topic_name, category, keywords_json, first_seen_at, last_seen_at,"
        " source_count, mention_count, freshness_score, volume_score, fit_score, market_score, channel_fit_score,"
        " experiment_score, confidence, source_availability_json, why_now, why_for_this_channel, risk_reason,"
        " suggested_test, score_components_json, risk_score, raw_json)"
        " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?11, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20,"
        " NULL, ?21)",
        {trend_topic_id(keyword), bucket.display_keyword.value_or(keyword), store::Value(bucket.category),
         store::json_dumps(json::array({keyword})), bucket.first_seen_at, bucket.last_seen_at,
         static_cast<std::int64_t>(sources), static_cast<std::int64_t>(mentions), store::Value(freshness), volume,
         store::Value(bucket.channel_fit_score), store::Value(market), experiment, confidence,
         store::json_dumps(availability), texts.why_now, texts.why_for_this_channel, texts.risk_reason,
         texts.suggested_test, store::json_dumps(components), store::json_dumps(raw)});
  }
  db.commit();
  return selected.size();
}

}  // namespace corvane::strategy
