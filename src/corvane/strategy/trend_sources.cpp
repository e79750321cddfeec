// What the trend-topic builder reads: article rows of feeds, X and imports, their
// keywords and keys, and the Twitch category and cross-stream signals.
#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "corvane/platform/endpoints.h"
#include "corvane/platform/regex.h"
#include "corvane/platform/unicode.h"
#include "corvane/signals/keywords.h"
#include "corvane/store/json.h"
#include "corvane/store/quality.h"
#include "corvane/store/schema.h"
#include "corvane/store/values.h"
#include "corvane/strategy/trend_topics.h"

namespace corvane::strategy {

using nlohmann::json;

namespace {

constexpr double kMaxAgeDays = 3.0;
constexpr double kFutureHours = 12.0;

std::string text_of(const store::Value& value) {
  if (value.is_text()) return value.as_text();
  if (value.is_integer()) return std::to_string(value.as_int());
  if (value.is_real()) return store::json_dumps(value.as_double());
  return {};
}

std::optional<std::string> utc_text(const store::Value& value) {
  if (!value.is_text()) return std::nullopt;
  return store::to_utc_iso(value.as_text());
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The host of the news-search endpoint, without scheme, port or path.
std::string google_news_host() {
  std::string base = platform::endpoint(platform::endpoints::GOOGLE_NEWS);
  if (const auto scheme = base.find("://"); scheme != std::string::npos) base.erase(0, scheme + 3);
  if (const auto slash = base.find('/'); slash != std::string::npos) base.erase(slash);
  if (const auto at = base.rfind('@'); at != std::string::npos) base.erase(0, at + 1);
  if (!base.empty() && base.front() != '[') {
    if (const auto colon = base.find(':'); colon != std::string::npos) base.erase(colon);
  }
  return platform::lower(base);
}

bool is_editorial_label(std::string_view subject) {
  static const std::set<std::string> labels = {"pr", "広告", "特集", "速報", "ニュース", "レビュー", "インタビュー"};
  return labels.count(platform::casefold(subject)) != 0;
}

// 100 x ln(1 + score) / ln(1 + largest): viewer counts compressed to a 0..100 scale.
double log_scaled(double score, double largest) {
  const double denominator = std::log1p(std::max(largest, 0.0));
  if (denominator <= 0.0) return 0.0;
  return 100.0 * std::log1p(std::max(score, 0.0)) / denominator;
}

}  // namespace

void TopicBucket::add_id(const std::string& id) {
  if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
}

void TopicBucket::widen(const std::string& observed_at) {
  if (first_seen_at.empty() || observed_at < first_seen_at) first_seen_at = observed_at;
  if (last_seen_at.empty() || observed_at > last_seen_at) last_seen_at = observed_at;
}

std::string trend_source_family(std::string_view source_name, std::string_view url) {
  const std::string name = platform::lower(platform::strip(source_name));
  const std::string host = google_news_host();
  if (name.find("google_news") != std::string::npos || name.find("google-news") != std::string::npos ||
      (!host.empty() && platform::lower(url).find(host) != std::string::npos)) {
    return "google_news";
  }
  const std::string raw(source_name);
  if (starts_with(raw, "x_trends:")) return "x_trends";
  if (starts_with(raw, "x_news:")) return "x_news";
  return name.empty() ? "unknown" : name;
}

std::pair<std::string, std::string> trend_article_key(std::string_view id, std::string_view title,
                                                      std::string_view observed_at) {
  std::string normalized;
  for (char32_t cp : platform::to_code_points(platform::lower(title))) {
    const bool keep = (cp >= U'a' && cp <= U'z') || (cp >= U'0' && cp <= U'9') || (cp >= 0x3040 && cp <= 0x30FF) ||
                      (cp >= 0x3400 && cp <= 0x9FFF);
    if (keep) platform::append_utf8(normalized, cp);
  }
  if (normalized.empty()) normalized = std::string(id);
  return {normalized, std::string(observed_at.substr(0, 10))};
}

std::vector<std::string> quoted_topic_matches(std::string_view title) {
  std::vector<std::pair<std::size_t, std::string>> found;
  for (const platform::Regex* re : {&signals::CORNER_QUOTED_TOPIC_RE(), &signals::DOUBLE_CORNER_QUOTED_TOPIC_RE(),
                                    &signals::SQUARE_BRACKET_TOPIC_RE()}) {
    for (const platform::Match& m : re->find_all(title)) {
      std::string subject(platform::strip(m.group()));
      bool nested = false;
      for (std::string_view mark : {"「", "」", "『", "』"}) nested = nested || subject.find(mark) != std::string::npos;
      if (nested || is_editorial_label(subject)) continue;
      found.emplace_back(m.start(), std::move(subject));
    }
  }
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> subjects;
  for (auto& entry : found) subjects.push_back(std::move(entry.second));
  return subjects;
}

std::optional<std::string> quoted_topic_display_name(std::string_view title, std::string_view keyword) {
  const std::string wanted = store::normalize_keyword(keyword);
  for (const std::string& subject : quoted_topic_matches(title)) {
    if (store::normalize_keyword(subject) == wanted) return signals::clean_text(subject);
  }
  return std::nullopt;
}

std::vector<std::string> trend_item_keywords(std::string_view title, std::string_view /*body_text*/,
                                             std::size_t limit) {
  // Bodies of feeds repeat boilerplate; only the headline names the subject.
  const std::vector<std::string> subjects = quoted_topic_matches(title);
  if (!subjects.empty()) {
    for (const std::string& subject : subjects) {
      std::string keyword = store::normalize_keyword(subject);
      if (!keyword.empty() && !store::is_low_information_keyword(keyword)) return {keyword};
    }
    return {};
  }
  return signals::extract_keywords({std::string(title)}, limit);
}

json trend_source_rows(store::Db& db, long long limit, const store::Instant& reference) {
  const std::string oldest = store::utc_iso(store::add_seconds(reference, -kMaxAgeDays * 86400.0));
  const std::string newest = store::utc_iso(store::add_seconds(reference, kFutureHours * 3600.0));
  std::string excluded = "'twitch_followers', 'twitch_chatters'";
  for (std::string_view name : signals::TREND_TOPIC_EXCLUDED_SOURCES) {
    excluded += ", '";
    excluded += name;
    excluded += "'";
  }
  std::string sql =
      "SELECT e.id, e.source_name, e.url, e.title, e.body_text, e.category, e.published_at, e.fetched_at, e.score,"
      " COALESCE(ds.reliability, 0.8) AS source_reliability"
      " FROM external_items e LEFT JOIN data_sources ds ON ds.name = e.source_name"
      " WHERE COALESCE(e.category, '') != 'audience' AND COALESCE(ds.enabled, 1) != 0"
      " AND e.source_name NOT IN (";
  sql += excluded;
  sql += ") AND ";
  sql += store::EXTERNAL_ITEM_OBSERVED_AT_SQL;
  sql += " BETWEEN ?1 AND ?2 ORDER BY (e.score IS NULL), e.score DESC, e.fetched_at DESC LIMIT ?3";

  json rows = json::array();
  std::set<std::pair<std::string, std::string>> taken;
  for (const store::Row& row : db.query(sql, {oldest, newest, std::max<long long>(0, limit)})) {
    const std::string id = text_of(row["id"]);
    const auto published = utc_text(row["published_at"]);
    const auto fetched = utc_text(row["fetched_at"]);
    const std::optional<std::string> observed = published ? published : fetched;
    if (!observed || !store::is_recent_timestamp(*observed, kMaxAgeDays, reference)) continue;
    const std::string title = text_of(row["title"]);
    const auto key = trend_article_key(id, title, *observed);
    if (!taken.insert(key).second) continue;
    json article = row.to_json();
    article["publication_known"] = published.has_value();
    article["observed_at"] = *observed;
    article["article_key"] = json::array({key.first, key.second});
    rows.push_back(std::move(article));
  }
  return rows;
}

void add_twitch_category_signals(store::Db& db, TopicBuckets& buckets, const store::Instant& reference) {
  const std::vector<store::Row> rows = db.query(
      "SELECT id, source_name, title, category, fetched_at, score FROM external_items"
      " WHERE source_name IN ('twitch_streams', 'twitch_top_games') ORDER BY fetched_at DESC LIMIT 300");
  std::vector<const store::Row*> recent;
  double largest = 0.0;
  for (const store::Row& row : rows) {
    if (!store::is_recent_timestamp(text_of(row["fetched_at"]), kMaxAgeDays, reference)) continue;
    recent.push_back(&row);
    const auto score = row["score"].double_or_null();
    if (text_of(row["source_name"]) == "twitch_streams" && score && *score > largest) largest = *score;
  }
  if (largest <= 0.0) largest = 1.0;
  for (const store::Row* row : recent) {
    const std::string source = text_of((*row)["source_name"]);
    const bool top_game = source == "twitch_top_games";
    const std::string keyword(platform::strip(text_of((*row)[top_game ? "title" : "category"])));
    if (keyword.empty() || store::is_low_information_keyword(keyword)) continue;
    const auto fetched = utc_text((*row)["fetched_at"]);
    if (!fetched) continue;
    auto [it, created] = buckets.try_emplace(keyword);
    TopicBucket& bucket = it->second;
    if (created) {
      bucket.category = "twitch_category";
      bucket.first_seen_at = *fetched;
      bucket.last_seen_at = *fetched;
    }
    bucket.source_names.insert(source);
    bucket.article_keys.emplace(source, platform::lower(keyword));
    bucket.add_id(text_of((*row)["id"]));
    const auto score = (*row)["score"].double_or_null();
    if (!score) continue;
    const double normalized = top_game ? std::clamp(*score, 0.0, 100.0) : log_scaled(*score, largest);
    bucket.score_values.push_back(0.8 * normalized);
    bucket.reliability_values.push_back(0.8);
    bucket.widen(*fetched);
  }
}

namespace {

struct CrossStreamMention {
  std::string row_id;
  std::string observed_at;
  std::optional<double> score;
};

struct CrossStreamGroup {
  std::string category;  // as first seen
  std::string term;
  std::map<std::string, CrossStreamMention> streams;  // by stream key
  std::vector<std::string> order;                     // stream keys in first-seen order
};

bool is_counter_word(std::string_view term) {
  for (std::string_view prefix : {"day", "week"}) {
    if (term.size() > prefix.size() && term.substr(0, prefix.size()) == prefix &&
        std::all_of(term.begin() + static_cast<std::ptrdiff_t>(prefix.size()), term.end(),
                    [](char c) { return c >= '0' && c <= '9'; })) {
      return true;
    }
  }
  return false;
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

void add_twitch_cross_stream_topics(store::Db& db, TopicBuckets& buckets, const store::Instant& reference,
                                    std::size_t min_streams) {
  min_streams = std::max<std::size_t>(min_streams, 2);
  const std::vector<store::Row> rows = db.query(
      "SELECT id, external_id, title, category, published_at, fetched_at, score, raw_json FROM external_items"
      " WHERE source_name = 'twitch_streams' ORDER BY fetched_at DESC LIMIT 500");
  struct Kept {
    const store::Row* row;
    std::optional<std::string> observed_at;
  };
  std::vector<Kept> kept;
  std::set<std::string> broadcasters;
  double largest = 0.0;
  for (const store::Row& row : rows) {
    auto observed = utc_text(row["published_at"]);
    if (!observed) observed = utc_text(row["fetched_at"]);
    if (!observed || !store::is_recent_timestamp(*observed, kMaxAgeDays, reference)) continue;
    const json raw = store::json_object(row["raw_json"].is_text() ? json(row["raw_json"].as_text()) : json());
    std::string broadcaster(platform::strip(store::value_text(store::json_member(raw, "user_id"))));
    if (broadcaster.empty()) {
      broadcaster = std::string(platform::strip(store::value_text(store::json_member(raw, "broadcaster_user_id"))));
    }
    if (broadcaster.empty() || !broadcasters.insert(broadcaster).second) continue;
    kept.push_back({&row, observed});
    const auto score = row["score"].double_or_null();
    if (score && *score > largest) largest = *score;
  }
  if (kept.empty()) return;
  if (largest <= 0.0) largest = 1.0;

  std::map<std::pair<std::string, std::string>, CrossStreamGroup> groups;
  std::vector<std::pair<std::string, std::string>> group_order;
  for (const Kept& entry : kept) {
    const store::Row& row = *entry.row;
    const std::string category(platform::strip(text_of(row["category"])));
    const std::string title = text_of(row["title"]);
    if (category.empty() || platform::strip(title).empty() || !entry.observed_at) continue;
    std::set<std::string> category_terms;
    for (const std::string& word : signals::extract_keywords({category}, 10)) {
      category_terms.insert(store::normalize_keyword(word));
    }
    std::string stream_key = text_of(row["external_id"]);
    if (stream_key.empty()) stream_key = text_of(row["id"]);
    for (const std::string& word : signals::extract_keywords({title}, 20)) {
      const std::string term = store::normalize_keyword(word);
      if (term.empty() || category_terms.count(term) || signals::is_stop_word(term) ||
          std::find(signals::CROSS_STREAM_EVENT_STOP_WORDS.begin(), signals::CROSS_STREAM_EVENT_STOP_WORDS.end(),
                    term) != signals::CROSS_STREAM_EVENT_STOP_WORDS.end() ||
          store::is_low_information_keyword(term) || platform::is_digit(term) || is_counter_word(term)) {
        continue;
      }
      const std::pair<std::string, std::string> key{platform::casefold(category), term};
      auto [it, created] = groups.try_emplace(key);
      if (created) {
        it->second.category = category;
        it->second.term = term;
        group_order.push_back(key);
      }
      if (it->second.streams.count(stream_key) == 0) {
        it->second.streams[stream_key] = {text_of(row["id"]), *entry.observed_at, row["score"].double_or_null()};
        it->second.order.push_back(stream_key);
      }
    }
  }

  for (const auto& key : group_order) {
    const CrossStreamGroup& group = groups[key];
    if (group.streams.size() < min_streams) continue;
    const bool short_ascii = is_ascii(group.term) && platform::code_point_length(group.term) <= 6;
    std::string name = short_ascii ? platform::upper(group.term) : group.term;
    name += " ";
    name += group.category;
    name = std::string(platform::strip(name));
    if (store::is_low_information_keyword(name)) continue;
    TopicBucket bucket;
    bucket.source_names.insert("twitch_streams");
    bucket.category = "twitch_cross_stream_event";
    bucket.related_category = group.category;
    for (const std::string& stream_key : group.order) {
      const CrossStreamMention& mention = group.streams.at(stream_key);
      bucket.add_id(mention.row_id);
      bucket.article_keys.emplace("twitch_streams", stream_key);
      bucket.widen(mention.observed_at);
      if (mention.score && *mention.score > 0) {
        bucket.score_values.push_back(0.7 * log_scaled(*mention.score, largest));
        bucket.reliability_values.push_back(0.7);
      }
    }
    buckets[name] = std::move(bucket);
  }
}

}  // namespace corvane::strategy
