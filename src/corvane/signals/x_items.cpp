// X payloads into external items: where the lists stand in a payload, the trend
// and story columns, and the social score.
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "corvane/platform/regex.h"
#include "corvane/platform/unicode.h"
#include "corvane/platform/url.h"
#include "corvane/signals/keywords.h"
#include "corvane/signals/x_api.h"

#include <charconv>
#include "corvane/store/ids.h"
#include "corvane/store/json.h"
#include "corvane/store/schema.h"
#include "corvane/store/timeutil.h"

namespace corvane::signals {
namespace {

using nlohmann::json;

constexpr std::string_view kExternalItemPrefix = "ext";
constexpr std::size_t kMaxNewsTags = 20;

// Order matters here: find_list stops at the first key that holds an array. The same keys are
// tried again inside a map, so {"data": {"trends": [...]}} is found as well as {"trends": [...]}.
const std::vector<std::string_view> kTrendListKeys = {"data", "trends", "topics", "items", "results"};
const std::vector<std::string_view> kNewsListKeys = {"data", "news", "stories", "items", "results"};

// A field as text: texts trimmed, numbers written out; nothing for the rest.
std::string field_text(const json& item, std::string_view key) {
  // A null, a boolean or a nested value ends as empty text, just like a missing key, so callers
  // need a single test for "nothing there".
  const auto it = item.find(key);
  if (it == item.end()) return {};
  if (it->is_string()) return std::string(platform::strip(it->get_ref<const std::string&>()));
  // Numbers take their JSON form, so an id sent as 42 and one sent as "42" give the same text and
  // the same external id.
  if (it->is_number()) return store::json_dumps(*it);
  return {};
}

// Keys are tried in the order given. A value that is blank after trimming counts as absent, so
// {"name": " ", "topic": "AI"} yields "AI" when name comes before topic.
std::string first_text(const json& item, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    std::string text = field_text(item, key);
    if (!text.empty()) return text;
  }
  return {};
}

// A list under the first key holding one (even empty); a map under a key is
// searched the same way and gives its list when not empty.
std::optional<json> find_list(const json& payload, const std::vector<std::string_view>& keys) {
  if (payload.is_array()) return payload;
  if (!payload.is_object()) return std::nullopt;
  for (std::string_view key : keys) {
    const auto it = payload.find(key);
    if (it == payload.end()) continue;
    // An empty array directly under a key ends the search: {"data": [], "trends": [{...}]} gives
    // the empty list.
    if (it->is_array()) return *it;
    if (it->is_object()) {
      auto nested = find_list(*it, keys);
      // An empty nested list does not end it: with {"data": {"items": []}, "trends": [{...}]} the
      // loop moves on and returns the trends.
      if (nested && !nested->empty()) return nested;
    }
  }
  return std::nullopt;
}

// Entries that are not objects are dropped here, because the scoring and storing code looks up
// fields by key on each item.
std::vector<json> objects_of(const json& list) {
  std::vector<json> out;
  for (const json& entry : list) {
    if (entry.is_object()) out.push_back(entry);
  }
  return out;
}

// The title must not be empty when neither link field is filled, since it becomes the search
// query. Both store functions skip untitled items before they call this.
std::string item_url(const json& item, const std::string& title) {
  std::string url = first_text(item, {"url", "link"});
  if (!url.empty()) return url;
  return platform::build_url(X_WEB_SEARCH_URL, {{"q", title}});
}

// The statement has 13 placeholders; source_type, author and language are fixed in the text. Both
// store functions bind their values by position, so a change to the column order has to be made in
// both calls too.
std::string external_item_sql() {
  return std::string(
             "INSERT INTO external_items (id, source_type, source_name, external_id, category, title, url, author,"
             " published_at, fetched_at, language, body_text, summary, tags_json, score, raw_json)"
             " VALUES (?, 'auto', ?, ?, ?, ?, ?, NULL, ?, ?, 'ja', ?, ?, ?, ?, ?)") +
         store::EXTERNAL_ITEM_UPSERT;
}

// Keywords go behind the tags already present. In store_x_news the list is later cut at the end,
// so keywords are the first to be lost when there are too many tags.
void append_keywords(std::vector<std::string>& tags, const std::string& title, const std::string& body) {
  for (std::string& keyword : extract_keywords({title, body}, 8)) tags.push_back(std::move(keyword));
}

// Every non-blank text inside the value, depth first in document order.
void collect_texts(const json& value, std::vector<std::string>& out) {
  if (value.is_string()) {
    std::string text(platform::strip(value.get_ref<const std::string&>()));
    if (!text.empty()) out.push_back(std::move(text));
  } else if (value.is_array() || value.is_object()) {
    // Iterating over a map visits its values, so key names do not become tags: {"topic": {"name":
    // " AI "}} adds just "AI". Numbers, booleans and nulls are passed over.
    for (const json& child : value) collect_texts(child, out);
  }
}

std::vector<std::string> context_tags(const json& item) {
  std::vector<std::string> tags;
  if (const auto keywords = item.find("keywords"); keywords != item.end() && keywords->is_array()) {
    for (const json& entry : *keywords) {
      // Strings are used as written, and null becomes empty text and is dropped below. Other
      // values are kept in their JSON form, so 7 becomes the tag "7".
      std::string text = entry.is_string() ? entry.get<std::string>()
                         : entry.is_null() ? std::string()
                                           : store::json_dumps(entry);
      if (!text.empty()) tags.push_back(std::move(text));
    }
  }
  if (const auto contexts = item.find("contexts"); contexts != item.end() && contexts->is_object()) {
    collect_texts(*contexts, tags);
  }
  if (tags.size() > kMaxNewsTags) tags.resize(kMaxNewsTags);
  return tags;
}

// updated_at as a date text, else last_updated_at_ms as milliseconds since the
// epoch (a number, or digits as text).
std::optional<std::string> story_published_at(const json& item) {
  // An updated_at that is missing or cannot be read as a date falls through to the milliseconds
  // field.
  if (auto updated = store::to_utc_iso(field_text(item, "updated_at"))) return updated;
  const std::string text = field_text(item, "last_updated_at_ms");
  // The limit of 15 digits keeps std::stod well inside its range, but 15 digits can still pass the
  // year 9999, hence the check below. The optional fraction accepts numbers that JSON writes as
  // 1700000000000.0.
  static const platform::Regex milliseconds(R"([0-9]{1,15}(?:\.[0-9]+)?)");
  if (milliseconds.full_match(text)) {
    const double ms = std::stod(text);
    // Up to the end of year 9999.
    if (ms < 253402300800000.0) {
      // Milliseconds become microseconds: 1700000000000 turns into 1700000000000000, which is
      // 2023-11-14 22:13:20 UTC. Below the limit the product stays under 2.6e17 and fits in 64
      // bits.
      return store::utc_iso(store::from_epoch_micros(static_cast<std::int64_t>(ms * 1000.0)));
    }
    return std::nullopt;
  }
  // Text that is not a plain figure gets a last try as a date.
  return store::to_utc_iso(text);
}

}  // namespace

std::vector<json> x_trend_items(const json& payload) {
  const auto list = find_list(payload, kTrendListKeys);
  return list ? objects_of(*list) : std::vector<json>{};
}

std::vector<json> x_news_items(const json& payload) {
  const auto list = find_list(payload, kNewsListKeys);
  // A list that was found wins, even an empty one directly under a key. The single story below is
  // considered just when the search found no list at all.
  if (list) return objects_of(*list);
  if (payload.is_object()) {
    const auto data = payload.find("data");
    // A lone story may stand directly under "data". It needs a name, summary or hook, so a map
    // without story text, such as an error object, is not taken for one.
    if (data != payload.end() && data->is_object() && !first_text(*data, {"name", "summary", "hook"}).empty()) {
      return {*data};
    }
  }
  return {};
}

// Reads a count as a payload may write it: "1,234" gives 1234, "12.5K" gives 12500 and "2M" gives
// 2000000. Text with a sign, an exponent or extra words does not match and gives nothing, while a
// JSON number is taken as it is.
std::optional<double> x_number(const json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) return value.get<double>();
  if (!value.is_string()) return std::nullopt;
  std::string text(platform::strip(value.get_ref<const std::string&>()));
  std::erase(text, ',');
  static const platform::Regex number(R"(([0-9]+(?:\.[0-9]+)?)([kKmM]?))");
  const auto match = number.full_match(text);
  if (!match) return std::nullopt;
  // A figure beyond a double's range is no figure (std::stod would throw on it).
  double result = 0;
  const std::string digits = match->str(1);
  if (std::from_chars(digits.data(), digits.data() + digits.size(), result).ec != std::errc()) return std::nullopt;
  const std::string suffix = match->str(2);
  if (suffix == "k" || suffix == "K") result *= 1000.0;
  if (suffix == "m" || suffix == "M") result *= 1000000.0;
  return result;
}

// The score starts at 74, gains up to 24 for volume and gains more for a high rank, with a ceiling
// of 100. A volume of 1000 adds 15 and rank 4 adds 6, which makes 95.
double x_trend_score(const json& item) {
  auto first_number = [&](std::initializer_list<std::string_view> keys) -> std::optional<double> {
    for (std::string_view key : keys) {
      const auto it = item.find(key);
      if (it == item.end()) continue;
      // The first key with a readable number decides, even when that number is 0; a value that
      // cannot be read lets the next key have a turn.
      if (auto number = x_number(*it)) return number;
    }
    return std::nullopt;
  };
  double score = 74.0;
  const auto volume = first_number({"tweet_volume", "tweet_count", "post_count", "volume", "promoted_content"});
  // The logarithm makes ten times the volume worth 5 points, and the cap of 24 is reached at about
  // 63,000. Raising small values to 1 keeps the logarithm from going negative.
  if (volume && *volume != 0) score += std::min(24.0, std::log10(std::max(*volume, 1.0)) * 5.0);
  const auto rank = first_number({"rank", "position"});
  // Rank 1 adds 9 points, and rank 10 or beyond adds none.
  if (rank && *rank != 0) score += std::max(0.0, 10.0 - *rank);
  return std::min(score, 100.0);
}

std::int64_t store_x_trends(store::Db& db, const std::vector<json>& items, std::string_view label,
                            std::string_view woeid) {
  const std::string now = store::now_iso();
  // The first 13 characters of an ISO time run up to the hour, as in 2024-01-02T03, so ids built
  // from this key change with the hour.
  const std::string hour_key = now.substr(0, 13);
  const std::string source_name = "x_trends:" + std::string(label);
  const std::string sql = external_item_sql();
  std::int64_t count = 0;
  for (std::size_t position = 0; position < items.size(); ++position) {
    const json& item = items[position];
    const std::string title = first_text(item, {"name", "trend_name", "topic", "query", "label"});
    if (title.empty()) continue;
    std::string trend_id = first_text(item, {"id", "trend_id", "rest_id"});
    if (trend_id.empty()) trend_id = title;
    // The position is the index in the given list, counting skipped untitled items. The same trend
    // at another position or in another hour therefore gets another external id.
    const std::string external_id = fmt::format("{}:{}:{}:{}:{}", label, woeid, hour_key, position, trend_id);
    std::string body = field_text(item, "description");
    if (body.empty()) body = field_text(item, "query");
    std::vector<std::string> tags = {"x", "social", "trend", std::string(label)};
    append_keywords(tags, title, body);
    db.execute(sql, {store::new_id(kExternalItemPrefix), source_name, external_id, "social_trend", title,
                     item_url(item, title), nullptr, now, body, title, store::json_dumps(unique_preserve_order(tags)),
                     x_trend_score(item),
                     store::json_dumps({{"item", item}, {"woeid", woeid}, {"label", label}})});
    ++count;
  }
  // One commit covers the whole batch. If a statement throws, this line is not reached and the
  // exception goes to the caller.
  db.commit();
  return count;
}

std::int64_t store_x_news(store::Db& db, const std::vector<json>& items, std::string_view label,
                          std::string_view query, const std::optional<XNewsProfile>& profile) {
  const std::string now = store::now_iso();
  const std::string hour_key = now.substr(0, 13);
  const std::string source_name = "x_news:" + std::string(label);
  const std::string sql = external_item_sql();
  const std::string category = profile && !profile->category.empty() ? profile->category : "x_news";
  const double base_score = profile ? profile->score : 64.0;
  // A profile's tags replace the default pair rather than adding to it, and its score replaces the
  // base of 64. An empty category still falls back to "x_news".
  const std::vector<std::string> base_tags =
      profile ? profile->tags : std::vector<std::string>{"x", "news"};
  const json profile_record = profile ? x_news_profile_json(*profile) : json::object();
  std::int64_t count = 0;
  for (std::size_t position = 0; position < items.size(); ++position) {
    const json& item = items[position];
    const std::string title = first_text(item, {"name", "title", "hook"});
    if (title.empty()) continue;
    const std::string story_id = first_text(item, {"rest_id", "id", "news_id"});
    // With a story id the external id carries no hour, so a later fetch of the same story under
    // this label produces the same id. Without one, hour, position and title stand in for it.
    const std::string external_id = story_id.empty()
                                        ? fmt::format("{}:{}:{}:{}", label, hour_key, position, title)
                                        : fmt::format("{}:{}", label, story_id);
    std::string story_summary = first_text(item, {"summary", "hook"});
    if (story_summary.empty()) story_summary = title;
    // The two texts prefer different fields: the body takes summary, then hook, then title, while
    // the short summary takes hook first and falls back to the body.
    std::string summary = field_text(item, "hook");
    if (summary.empty()) summary = story_summary;
    std::vector<std::string> tags = base_tags;
    for (std::string& tag : context_tags(item)) tags.push_back(std::move(tag));
    append_keywords(tags, title, story_summary);
    // Duplicates go before the cut, so repeated tags do not use up the 20 places.
    tags = unique_preserve_order(tags);
    if (tags.size() > kMaxNewsTags) tags.resize(kMaxNewsTags);
    double addition = 0;
    if (const auto posts = item.find("cluster_posts_results"); posts != item.end() && posts->is_array()) {
      // Half a point per clustered post, up to 20 at 40 posts. From a base of 64, 10 posts give 69
      // and 40 or more give 84.
      addition = std::min(20.0, 0.5 * static_cast<double>(posts->size()));
    }
    db.execute(sql, {store::new_id(kExternalItemPrefix), source_name, external_id, category, title,
                     item_url(item, title), story_published_at(item), now, story_summary, summary,
                     store::json_dumps(tags), std::min(100.0, base_score + addition),
                     store::json_dumps({{"item", item}, {"query", query}, {"profile", profile_record}})});
    ++count;
  }
  db.commit();
  return count;
}

}  // namespace corvane::signals
