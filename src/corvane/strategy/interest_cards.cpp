// The interest-profile conversation card: recent articles that match the streamer's
// interest terms, merged by article, ranked, chosen for variety and written as cards.
#include <algorithm>
#include <map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "corvane/platform/endpoints.h"
#include "corvane/platform/regex.h"
#include "corvane/platform/unicode.h"
#include "corvane/store/quality.h"
#include "corvane/store/values.h"
#include "corvane/strategy/channel_fit.h"
#include "corvane/strategy/proposal_record.h"
#include "corvane/strategy/rule_builders.h"
#include "corvane/strategy/validation.h"

namespace corvane::strategy {

using nlohmann::json;
using store::json_member;

namespace {

constexpr std::size_t kSummaryLimit = 320;
constexpr double kArticleMaxAgeDays = 2;

std::string trimmed(std::string_view text) { return std::string(platform::strip(text)); }
std::string trimmed_field(const json& record, std::string_view key) { return trimmed(fit_field_text(record, key)); }

const json& list_member(const json& record, std::string_view key) {
  static const json empty = json::array();
  const json& value = json_member(record, key);
  return value.is_array() ? value : empty;
}

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_scheme_char(char c) {
  return is_ascii_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

struct UrlParts {
  std::string scheme;    // lower-cased
  std::string netloc;
  std::string hostname;  // lower-cased, without user, port or brackets
};

// The scheme, network location and host of an address, split as a general URL parser does.
UrlParts split_url(std::string_view url) {
  UrlParts parts;
  std::string_view rest = url;
  const std::size_t colon = rest.find(':');
  if (colon != std::string_view::npos && colon > 0 && is_ascii_alpha(rest[0]) &&
      std::all_of(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(colon), is_scheme_char)) {
    parts.scheme = platform::lower(rest.substr(0, colon));
    rest.remove_prefix(colon + 1);
  }
  if (!rest.starts_with("//")) return parts;
  rest.remove_prefix(2);
  parts.netloc = std::string(rest.substr(0, rest.find_first_of("/?#")));
  std::string_view host = parts.netloc;
  if (const std::size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    host = host.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  parts.hostname = platform::lower(host);
  return parts;
}

const std::string& google_news_host() {
  static const std::string host = split_url(platform::endpoint(platform::endpoints::GOOGLE_NEWS)).hostname;
  return host;
}

// Interest terms (trimmed text, weight), first spelling of each case-folded term kept.
std::vector<std::pair<std::string, double>> interest_terms(const json& context) {
  std::vector<std::pair<std::string, double>> terms;
  std::vector<std::string> seen;
  for (const json& entry : list_member(context, "watchlist_terms")) {
    if (!entry.is_object() || platform::casefold(trimmed_field(entry, "kind")) != "profile_interest") continue;
    const double weight = number_value(json_member(entry, "weight")).value_or(1.0);
    std::string term = trimmed_field(entry, "term");
    if (weight <= 0 || term.empty()) continue;
    std::string key = platform::casefold(term);
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(std::move(key));
    terms.emplace_back(std::move(term), weight);
  }
  return terms;
}

std::vector<std::string> matched_terms(const json& item) {
  std::vector<std::string> out;
  for (const json& term : list_member(item, "matched_interests")) out.push_back(store::value_text(term));
  return out;
}

double item_score(const json& item) { return number_value(json_member(item, "score")).value_or(0); }

}  // namespace

std::vector<std::string> profile_interest_matches(const json& item, const std::vector<std::string>& terms) {
  std::string text = fit_field_text(item, "title");
  for (std::string_view key : {"summary", "body_text", "category"}) {
    text += ' ';
    text += fit_field_text(item, key);
  }
  for (const json& tag : list_member(item, "tags")) {
    text += ' ';
    text += store::value_text(tag);
  }
  text = platform::lower(text);
  std::vector<std::string> matches;
  for (const std::string& raw : terms) {
    std::string term = trimmed(raw);
    if (term.empty() || std::find(matches.begin(), matches.end(), term) != matches.end()) continue;
    if (watchlist_term_matches(item, platform::lower(term), text)) matches.push_back(std::move(term));
  }
  return matches;
}

std::string conversation_card_article_key(std::string_view title) {
  static const platform::Regex publisher_suffix(R"(\s-\s[^-]{2,80}\Z)");
  const std::string without = publisher_suffix.replace_all(title, "");
  return semantic_text_key(platform::strip(without));
}

std::tuple<int, std::size_t, double> conversation_card_source_quality(const json& item) {
  const std::string host = split_url(trimmed_field(item, "url")).hostname;
  const int direct = !host.empty() && host != google_news_host() ? 1 : 0;
  const std::size_t length = std::max(platform::code_point_length(trimmed_field(item, "summary")),
                                      platform::code_point_length(trimmed_field(item, "body_text")));
  return {direct, length, item_score(item)};
}

bool conversation_card_source_url_is_valid(std::string_view url) {
  const UrlParts parts = split_url(platform::strip(url));
  return (parts.scheme == "http" || parts.scheme == "https") && !parts.netloc.empty();
}

std::string conversation_card_source_name(const json& item) {
  std::string author = trimmed_field(item, "author");
  if (!author.empty()) return author;
  const std::string host = split_url(trimmed_field(item, "url")).hostname;
  if (!host.empty()) {
    if (host == google_news_host()) return "Google News";
    return host.starts_with("www.") ? host.substr(4) : host;
  }
  std::string source = trimmed_field(item, "source_name");
  if (source.starts_with("rss:")) source = trimmed(std::string_view(source).substr(4));
  return source.empty() ? std::string("外部記事") : source;
}

std::string conversation_card_summary(const json& item) {
  const std::string title = platform::collapse_whitespace(fit_field_text(item, "title"));
  const std::string folded_title = platform::casefold(title);
  std::string summary;
  for (std::string_view key : {"summary", "body_text"}) {
    std::string text = platform::collapse_whitespace(fit_field_text(item, key));
    if (!text.empty() && platform::casefold(text) != folded_title) {
      summary = std::move(text);
      break;
    }
  }
  if (summary.empty()) summary = fmt::format("出典では「{}」と報じられている。詳細はリンク先を確認してから話す。", title);
  if (platform::code_point_length(summary) > kSummaryLimit) {
    summary = std::string(platform::rstrip(platform::substr_code_points(summary, 0, kSummaryLimit - 3))) + "...";
  }
  return summary;
}

std::vector<json> interest_profile_article_candidates(const json& context) {
  const json& profile = json_member(context, "interest_profile");
  if (!profile.is_object() || !store::json_truthy(json_member(profile, "configured"))) return {};
  const auto terms = interest_terms(context);
  if (terms.empty()) return {};
  std::vector<std::string> term_texts;
  std::map<std::string, double> weights;
  for (const auto& [term, weight] : terms) {
    term_texts.push_back(term);
    weights.emplace(platform::casefold(term), weight);
  }

  std::vector<std::string> keys;  // first-seen order
  std::map<std::string, json> best;
  for (const json& item : list_member(context, "external_items")) {
    if (!item.is_object()) continue;
    const std::string url = trimmed_field(item, "url");
    const std::string published = trimmed_field(item, "published_at");
    if (trimmed_field(item, "id").empty() || trimmed_field(item, "title").empty() || url.empty() || published.empty()) {
      continue;
    }
    if (!conversation_card_source_url_is_valid(url)) continue;
    if (platform::lower(fit_field_text(item, "source_name")).starts_with("twitch_")) continue;
    if (!store::is_recent_timestamp(json(published), kArticleMaxAgeDays)) continue;
    if (!store::is_actionable_external_item(item, context)) continue;
    const auto matches = profile_interest_matches(item, term_texts);
    if (matches.empty()) continue;
    const auto watch = watchlist_match_score(item, context);
    if (watch && *watch == 0) continue;

    json candidate = item;
    candidate["matched_interests"] = matches;
    const std::string key = conversation_card_article_key(fit_field_text(item, "title"));
    auto found = best.find(key);
    if (found == best.end()) {
      keys.push_back(key);
      best.emplace(key, std::move(candidate));
    } else if (conversation_card_source_quality(candidate) > conversation_card_source_quality(found->second)) {
      found->second = std::move(candidate);
    }
  }

  struct Ranked {
    double weight;
    std::size_t matches;
    double score;
    std::string published;
    json item;
  };
  std::vector<Ranked> ranked;
  for (const std::string& key : keys) {
    json& item = best.at(key);
    const auto matches = matched_terms(item);
    double weight = 0;
    bool any = false;
    for (const std::string& term : matches) {
      const auto w = weights.find(platform::casefold(trimmed(term)));
      const double value = w == weights.end() ? 0 : w->second;
      weight = any ? std::max(weight, value) : value;
      any = true;
    }
    ranked.push_back({weight, matches.size(), item_score(item), fit_field_text(item, "published_at"), std::move(item)});
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    return std::tie(a.weight, a.matches, a.score, a.published) > std::tie(b.weight, b.matches, b.score, b.published);
  });
  std::vector<json> out;
  out.reserve(ranked.size());
  for (Ranked& r : ranked) out.push_back(std::move(r.item));
  return out;
}

std::vector<json> select_diverse_interest_articles(const std::vector<json>& candidates, std::size_t limit) {
  std::vector<json> chosen;
  std::map<std::string, int> counts;
  for (const json& candidate : candidates) {
    if (chosen.size() >= limit) break;
    std::vector<std::string> keys;
    for (const std::string& term : matched_terms(candidate)) {
      std::string key = platform::casefold(trimmed(term));
      if (!key.empty()) keys.push_back(std::move(key));
    }
    if (std::any_of(keys.begin(), keys.end(), [&](const std::string& k) { return counts[k] >= 2; })) continue;
    for (const std::string& key : keys) ++counts[key];
    chosen.push_back(candidate);
  }
  return chosen;
}

json proposal_from_interest_profile_articles(const json& context) {
  const std::vector<json> articles =
      select_diverse_interest_articles(interest_profile_article_candidates(context), INTEREST_ARTICLE_LIMIT);
  if (articles.empty()) return nullptr;
  const std::string current_title = next_stream_confidence(context) >= MIN_INTENT_CONFIDENCE
                                        ? trimmed_field(next_stream_context(context), "title")
                                        : std::string();

  json cards = json::array();
  json evidence = json::array();
  std::vector<std::string> topics;
  std::vector<std::string> bodies;
  for (std::size_t i = 0; i < articles.size(); ++i) {
    const json& article = articles[i];
    const std::string topic = trimmed_field(article, "title");
    const std::vector<std::string> matches = matched_terms(article);
    const std::string joined = fmt::format("{}", fmt::join(matches, "、"));
    const std::string summary = conversation_card_summary(article);
    const std::string source_name = conversation_card_source_name(article);
    const std::string transition = i == 0 ? fmt::format("まず今日公開された「{}」から話す。", topic)
                                          : fmt::format("「{}」の次に、同じく今日の新着として「{}」へ移る。", topics.back(), topic);
    cards.push_back({
        {"order", i + 1},
        {"topic", topic},
        {"source_title", topic},
        {"topic_type", "興味に合う新着記事"},
        {"summary", summary},
        {"talking_angle",
         fmt::format("出典の内容を先に説明し、興味設定「{}」の観点から自分が気になった点と配信で触れたい理由を話す。", joined)},
        {"transition", transition},
        {"viewer_question", fmt::format("「{}」で、いちばん気になった点はどこ？", topic)},
        {"interest_reason", fmt::format("興味設定「{}」に一致", joined)},
        {"matched_interests", matches},
        {"source_name", source_name},
        {"source_url", trimmed_field(article, "url")},
        {"published_at", trimmed_field(article, "published_at")},
        {"social_heat_status", "unobserved"},
        {"social_heat_note", nullptr},
        {"evidence_id", trimmed_field(article, "id")},
    });
    evidence.push_back(evidence_item("external_item", trimmed_field(article, "id"), source_name));
    bodies.push_back(fmt::format("{}: {}", topic, summary));
    topics.push_back(topic);
  }

  json proposal = {
      {"kind", "strategy"},
      {"role", "daily_talk_flow"},
      {"candidate_lane", "daily_talk"},
      {"experiment_format", "open_question"},
      {"focus", fmt::format("{}", fmt::join(topics, " / "))},
      {"title", fmt::format("今日の会話カード: 出典付き新着{}件", articles.size())},
      {"body", fmt::format("{}", fmt::join(bodies, " / "))},
      {"hypothesis", "設定した趣味嗜好に合う新着記事なら、事実を確認しながら自然に会話へ広げられる。"},
      {"talk_flow", cards},
      {"viewer_question", cards[0]["viewer_question"]},
      {"stop_rule", "話しにくい記事は無理に使わず、次のカードか通常の配信内容へ戻る。"},
      {"target_reaction", "記事の内容に対する具体的な感想や体験談。"},
      {"expected_effect", "手動でニュースを探す時間を減らしつつ、本人の関心から外れない話題を用意する。"},
      {"success_metric", "会話カードを使用したかと、具体的なコメントが得られたかを記録する。"},
      {"success_metrics", json::array()},
      {"risk", "見出しだけで詳細を断定しない。話す前に表示した出典を確認する。"},
      {"evidence", evidence},
  };
  if (!current_title.empty()) proposal["stream_title"] = current_title;
  return proposal;
}

}  // namespace corvane::strategy
