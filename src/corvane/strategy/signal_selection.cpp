#include "corvane/strategy/signal_selection.h"

#include <algorithm>
#include <set>
#include <unordered_set>
#include <utility>

#include "corvane/platform/unicode.h"
#include "corvane/store/json.h"
#include "corvane/store/quality.h"
#include "corvane/store/schema.h"
#include "corvane/store/sessions.h"
#include "corvane/store/values.h"

namespace corvane::strategy {

using nlohmann::json;
using store::Value;

namespace {

using store::json_member;

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

std::optional<std::string_view> text_of(const json& value) {
  if (value.is_string()) return value.get_ref<const std::string&>();
  return std::nullopt;
}

bool is_avoid_kind(const json& kind) {
  const std::string k = platform::lower(platform::strip(store::value_text(kind)));
  return std::find(AVOID_WATCHLIST_KINDS.begin(), AVOID_WATCHLIST_KINDS.end(), k) != AVOID_WATCHLIST_KINDS.end();
}

constexpr const char* kItemColumns =
    "id, source_type, source_name, category, title, url, author, published_at, fetched_at, body_text, summary,"
    " score, tags_json";

// The candidate filter shared by every query: no audience rows, observed since the
// cutoff. The cutoff is a bound parameter, so the planner cannot see that it keeps
// only one day of items; likelihood() and +source_name tell it, so every query
// reads the observation-time index instead of walking years of rows in score order.
std::string candidate_sql(std::string_view source_clause) {
  std::string sql = "SELECT ";
  sql += kItemColumns;
  sql += " FROM external_items WHERE (category IS NULL OR category <> 'audience') AND likelihood(";
  sql += store::EXTERNAL_ITEM_OBSERVED_AT_SQL;
  sql += " >= ?1, 0.001) AND ";
  sql += source_clause;
  sql += " ORDER BY score DESC, fetched_at DESC, id DESC LIMIT ?2";
  return sql;
}

json selected_item(const store::Row& row) {
  json item = json::object();
  for (const char* column : {"id", "source_type", "source_name", "category", "title", "url", "author", "published_at",
                             "fetched_at", "body_text", "summary", "score"}) {
    item[column] = row[column].to_json();
  }
  const json tags = store::json_loads(row["tags_json"].text_or_null(), json::array());
  item["tags"] = tags.is_array() ? tags : json::array();
  return item;
}

std::string category_key(const json& value) {
  const std::string text = store::value_text(value);
  return text.empty() ? "unknown" : text;
}

}  // namespace

std::string external_item_lane(std::string_view source_name) {
  const std::string name = platform::lower(source_name);
  if (starts_with(name, "rss:") || starts_with(name, "x_")) return "news";
  if (starts_with(name, "twitch_")) return "twitch";
  return "other";
}

json recent_stream_sessions(store::Db& db, long long limit) {
  const store::SqlCondition own = store::own_stream_session_filter(db, "s");
  std::vector<Value> params = own.params;
  params.emplace_back(std::max(0LL, limit));
  const std::string sql =
      "SELECT ss.id, ss.stream_id, ss.session_date, ss.title, ss.category, ss.started_at, ss.ended_at,"
      " ss.duration_seconds, ss.avg_viewers, ss.peak_viewers, ss.chat_count, ss.unique_chatters,"
      " ss.messages_per_minute, ss.first_15min_chat_count, ss.first_15min_unique_chatters,"
      " ss.first_15min_coverage_status, ss.source_type, ss.source_name"
      " FROM stream_sessions ss CROSS JOIN streams s ON s.id = ss.stream_id WHERE " +
      own.sql + " ORDER BY COALESCE(ss.started_at, ss.session_date, ss.updated_at) DESC LIMIT ?";
  return store::rows_to_dicts(db.query(sql, store::Params(params)));
}

json enabled_watchlist_terms(store::Db& db, long long limit) {
  return store::rows_to_dicts(
      db.query("SELECT id, term, kind, weight, enabled, created_at FROM watchlist_terms WHERE enabled = 1"
               " ORDER BY weight DESC, created_at DESC LIMIT ?1",
               {Value(std::max(0LL, limit))}));
}

json external_item_observed_at(const json& item) {
  for (const char* key : {"published_at", "fetched_at"}) {
    if (auto converted = store::to_utc_iso(text_of(json_member(item, key)))) return *converted;
  }
  return nullptr;
}

bool is_recent_daily_external_item(const json& item, std::optional<store::Instant> reference) {
  const json observed = external_item_observed_at(item);
  if (observed.is_null()) return false;
  return store::is_recent_timestamp(observed, store::DAILY_EVIDENCE_MAX_AGE_DAYS, reference);
}

json filter_recent_daily_external_items(const json& items, std::optional<store::Instant> reference) {
  json kept = json::array();
  if (!items.is_array()) return kept;
  const store::Instant at = reference ? *reference : store::now_utc();
  for (const json& item : items) {
    if (is_recent_daily_external_item(item, at)) kept.push_back(item);
  }
  return kept;
}

bool matches_avoided_watchlist_term(const json& item, const json& watchlist_terms) {
  if (!watchlist_terms.is_array()) return false;
  std::string text;
  bool first = true;
  for (const char* key : {"title", "summary", "body_text", "category"}) {
    if (!first) text += ' ';
    first = false;
    text += store::value_text(json_member(item, key));
  }
  std::optional<std::string> folded;
  for (const json& row : watchlist_terms) {
    if (!is_avoid_kind(json_member(row, "kind"))) continue;
    const std::string term_text = store::value_text(json_member(row, "term"));
    const std::string_view term = platform::strip(term_text);
    if (term.empty()) continue;
    if (!folded) folded = platform::casefold(text);
    if (folded->find(platform::casefold(term)) != std::string::npos) return true;
  }
  return false;
}

json external_item_fit_context(store::Db& db) {
  json terms = json::array();
  std::unordered_set<std::string> remembered;
  for (const json& row : enabled_watchlist_terms(db, 100)) {
    const auto weight = store::numeric_or_none(json_member(row, "weight"));
    if (!weight || *weight <= 0 || is_avoid_kind(json_member(row, "kind"))) continue;
    remembered.insert(platform::lower(platform::strip(store::value_text(json_member(row, "term")))));
    terms.push_back(row);
  }
  std::vector<std::string> categories;
  for (const json& session : recent_stream_sessions(db, 30)) categories.push_back(store::value_text(session["category"]));
  for (const store::Row& row :
       db.query("SELECT category FROM channel_snapshots WHERE category IS NOT NULL AND category <> ''"
                " ORDER BY captured_at DESC LIMIT 30")) {
    categories.push_back(row[0].is_text() ? row[0].as_text() : store::value_text(row[0].to_json()));
  }
  for (const std::string& raw : categories) {
    const std::string category(platform::strip(raw));
    if (category.empty()) continue;
    const std::string lowered = platform::lower(category);
    if (lowered == "unknown" || lowered == "just chatting" || remembered.contains(lowered)) continue;
    terms.push_back({{"term", category}, {"kind", "derived_category"}, {"weight", 1.0}});
    remembered.insert(lowered);
  }
  return {{"watchlist_terms", std::move(terms)}};
}

std::optional<double> optional_float(const json& value) { return store::numeric_or_none(value); }

double topic_signal_rank(const json& item) {
  const auto score = optional_float(json_member(item, "score"));
  if (!score) return -1.0;
  const double s = *score;
  const std::string name = store::value_text(json_member(item, "source_name"));
  if (starts_with(name, "rss:") || starts_with(name, "x_")) return 100.0 + std::min(100.0, s);
  if (name == "twitch_clips") return 40.0 + std::min(80.0, s / 250.0);
  if (name == "twitch_streams") return 20.0 + std::min(70.0, s / 1000.0);
  if (name == "twitch_top_games") return 10.0 + std::min(35.0, s);
  return std::min(50.0, s);
}

json rank_external_items(const json& items) {
  json ranked = json::array();
  if (!items.is_array()) return ranked;
  for (const json& item : items) {
    json copy = item;
    if (copy.is_object()) copy["signal_rank"] = topic_signal_rank(item);
    ranked.push_back(std::move(copy));
  }
  std::vector<std::size_t> order(ranked.size());
  std::vector<std::pair<double, std::string>> keys;
  keys.reserve(ranked.size());
  for (std::size_t i = 0; i < ranked.size(); ++i) {
    order[i] = i;
    keys.emplace_back(topic_signal_rank(ranked[i]), store::value_text(json_member(ranked[i], "fetched_at")));
  }
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] > keys[b]; });
  json sorted = json::array();
  for (std::size_t i : order) sorted.push_back(std::move(ranked[i]));
  return sorted;
}

std::string normalized_external_title(const json& value) {
  return platform::collapse_whitespace(platform::casefold(platform::nfkc(store::value_text(value))));
}

json diversify_external_items(const json& ranked_items, long long limit) {
  const long long m = std::max(0LL, limit);
  json result = json::array();
  if (m == 0 || !ranked_items.is_array()) return result;

  const std::size_t count = ranked_items.size();
  std::vector<std::string> pair_keys(count), sources(count), titles(count), lanes(count);
  for (std::size_t i = 0; i < count; ++i) {
    const json& item = ranked_items[i];
    const json& source = json_member(item, "source_name");
    sources[i] = store::json_dumps(source);
    pair_keys[i] = store::json_dumps(json::array({source, json_member(item, "category")}));
    titles[i] = normalized_external_title(json_member(item, "title"));
    lanes[i] = external_item_lane(store::value_text(source));
  }

  std::vector<bool> selected(count, false);
  std::size_t selected_count = 0;
  std::set<std::string> seen_pairs, seen_sources, seen_titles;

  auto take_from = [&](const std::vector<std::size_t>& pool, long long quota) {
    long long taken = 0;
    for (int pass = 1; pass <= 3 && taken < quota; ++pass) {
      for (std::size_t i : pool) {
        if (taken >= quota) break;
        if (selected[i] || (!titles[i].empty() && seen_titles.contains(titles[i]))) continue;
        if (pass == 1 && seen_pairs.contains(pair_keys[i])) continue;
        if (pass == 2 && seen_sources.contains(sources[i])) continue;
        selected[i] = true;
        ++selected_count;
        seen_pairs.insert(pair_keys[i]);
        seen_sources.insert(sources[i]);
        if (!titles[i].empty()) seen_titles.insert(titles[i]);
        ++taken;
      }
    }
  };

  std::vector<std::size_t> news, twitch, all(count);
  for (std::size_t i = 0; i < count; ++i) {
    all[i] = i;
    if (lanes[i] == "news") news.push_back(i);
    if (lanes[i] == "twitch") twitch.push_back(i);
  }
  take_from(news, m / 2);
  take_from(twitch, m / 2);
  take_from(all, m - static_cast<long long>(selected_count));

  for (std::size_t i = 0; i < count && static_cast<long long>(result.size()) < m; ++i) {
    if (selected[i]) result.push_back(ranked_items[i]);
  }
  return result;
}

json recent_external_items(store::Db& db, long long limit) {
  const long long n = std::max(1LL, limit);
  const long long news_limit = std::max(100LL, std::min(500LL, 10 * n));
  const long long twitch_limit = std::max(20LL, std::min(200LL, 3 * n));
  const std::string cutoff = store::utc_iso(store::add_seconds(store::now_utc(), -86400.0 * store::DAILY_EVIDENCE_MAX_AGE_DAYS));

  static const std::string news_sql = candidate_sql("(+source_name GLOB 'rss:*' OR +source_name GLOB 'x_*')");
  static const std::string named_sql = candidate_sql("+source_name = ?3");
  static const std::string rest_sql = candidate_sql(
      "NOT (+source_name GLOB 'rss:*' OR +source_name GLOB 'x_*') AND +source_name NOT IN ('twitch_clips',"
      " 'twitch_streams', 'twitch_top_games', 'twitch_followers', 'twitch_chatters', 'twitch_channel_info')");

  std::vector<json> merged;
  std::unordered_set<std::string> ids;
  auto add_rows = [&](const std::vector<store::Row>& rows) {
    for (const store::Row& row : rows) {
      const std::string id = row["id"].is_text() ? row["id"].as_text() : store::value_text(row["id"].to_json());
      if (ids.insert(id).second) merged.push_back(selected_item(row));
    }
  };
  add_rows(db.query(news_sql, {Value(cutoff), Value(news_limit)}));
  for (const char* name : {"twitch_clips", "twitch_streams", "twitch_top_games"}) {
    add_rows(db.query(named_sql, {Value(cutoff), Value(twitch_limit), Value(name)}));
  }
  add_rows(db.query(rest_sql, {Value(cutoff), Value(twitch_limit)}));

  std::unordered_set<std::string> disabled;
  for (const store::Row& row : db.query("SELECT name FROM data_sources WHERE enabled = 0")) {
    if (row[0].is_text()) disabled.insert(row[0].as_text());
  }
  const json watchlist = enabled_watchlist_terms(db, 100);
  const json fit_context = external_item_fit_context(db);
  const store::Instant now = store::now_utc();

  json kept = json::array();
  for (json& item : merged) {
    const json& source = item["source_name"];
    if (source.is_string() && disabled.contains(source.get<std::string>())) continue;
    if (!is_recent_daily_external_item(item, now)) continue;
    if (matches_avoided_watchlist_term(item, watchlist)) continue;
    if (!store::is_actionable_external_item(item, fit_context)) continue;
    kept.push_back(std::move(item));
  }
  return diversify_external_items(rank_external_items(kept), n);
}

json top_counts(const std::map<std::string, long long>& counts, long long limit) {
  std::vector<std::pair<std::string, long long>> entries(counts.begin(), counts.end());
  // The map is already in name order; a stable sort by count keeps it for ties.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  json result = json::array();
  for (const auto& [name, count] : entries) {
    if (static_cast<long long>(result.size()) >= std::max(0LL, limit)) break;
    result.push_back({{"name", name}, {"count", count}});
  }
  return result;
}

double score_rank(const std::vector<double>& values) {
  if (values.empty()) return -1.0;
  double sum = 0;
  for (double v : values) sum += v;
  return sum / static_cast<double>(values.size());
}

json average_score(const std::vector<double>& values) {
  if (values.empty()) return nullptr;
  return store::round_to(score_rank(values), 4);
}

json external_signal_summary(store::Db& db, long long limit) {
  std::map<std::string, long long> sources, categories;
  std::map<std::string, std::vector<double>> scores;
  long long item_count = 0;
  db.each(
      "SELECT source_name, category, score FROM external_items"
      " WHERE (category IS NULL OR category <> 'audience')"
      " AND source_name NOT IN ('twitch_followers', 'twitch_chatters')"
      " ORDER BY fetched_at DESC LIMIT ?1",
      {Value(std::max(0LL, limit))}, [&](const store::Row& row) {
        ++item_count;
        ++sources[category_key(row[0].to_json())];
        const std::string category = category_key(row[1].to_json());
        ++categories[category];
        std::vector<double>& list = scores[category];
        if (auto score = optional_float(row[2].to_json())) list.push_back(*score);
      });

  std::vector<std::pair<std::string, long long>> ranked(categories.begin(), categories.end());
  std::stable_sort(ranked.begin(), ranked.end(), [&](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    return score_rank(scores[a.first]) > score_rank(scores[b.first]);
  });
  json top_categories = json::array();
  for (const auto& [category, count] : ranked) {
    if (top_categories.size() >= 8) break;
    top_categories.push_back({{"category", category}, {"count", count}, {"score", average_score(scores[category])}});
  }
  return {{"item_count", item_count}, {"top_sources", top_counts(sources, 10)}, {"top_categories", top_categories}};
}

}  // namespace corvane::strategy
