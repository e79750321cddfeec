#pragma once
// Content-quality rules: what is fresh enough to show, which keywords and titles
// carry no information, which outside items are actionable, which proposals and
// trend topics may be shown, in which lane a trend topic stands, and whether an
// outcome may be learnt from. Every rule is a pure function of the record it is
// given (and, for freshness, of the current time); none of them throws on missing
// keys, nulls, malformed JSON or unreadable times and numbers.
//
// Records are JSON objects with the keys their writers give them. A proposal's
// title, kind, role, candidate lane, score components and source availability are
// read from the record itself, else from its `experiment_json`, else from its
// `response_json`.
#include <array>
#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/store/timeutil.h"

namespace corvane::store {

// A JSON value given where a text is expected (a record's field): null reads as "".
// Only an exact JSON argument picks these overloads, so texts never go through JSON.
template <typename T>
concept JsonValue = std::same_as<std::remove_cvref_t<T>, nlohmann::json>;

std::string value_text(const nlohmann::json& value);

// ---- freshness constants (days) and score thresholds ------------------------------

inline constexpr double DAILY_TOPIC_CLIP_MAX_AGE_DAYS = 7;
inline constexpr double DAILY_TOPIC_EXTERNAL_MAX_AGE_DAYS = 3;
inline constexpr double DAILY_EVIDENCE_MAX_AGE_DAYS = 1;
inline constexpr double EXPLORATORY_TOPIC_MAX_AGE_DAYS = 1;

inline constexpr double MIN_EXPLORATORY_MARKET_SCORE = 0.5;
inline constexpr double MIN_DISPLAY_MARKET_CHANNEL_FIT = 0.7;

// ---- vocabularies -----------------------------------------------------------------

inline constexpr std::array<std::string_view, 4> EXPLORATORY_TOPIC_CATEGORIES = {
    "game_news", "game_culture", "internet_culture", "streaming_culture"};

// Feed source names of the game press whose single report is enough for an
// exploratory topic.
inline constexpr std::array<std::string_view, 6> TRUSTED_GAME_EDITORIAL_SOURCES = {
    "rss:4gamer", "rss:ign_jp", "rss:automaton", "rss:gamespark", "rss:game_watch", "rss:denfaminico"};

// Source-name prefixes of other channels' stream titles.
inline constexpr std::array<std::string_view, 3> OTHER_STREAM_SOURCE_PREFIXES = {
    "twitch_streams", "twitch_videos", "twitch_top_streams"};

// Lower-case words and phrases that say nothing about a subject by themselves.
inline constexpr auto GENERIC_TOPIC_WORDS = std::to_array<std::string_view>({
    "また", "では", "なお", "ただ", "そして", "さらに", "こちら", "これ", "それ", "あれ", "この", "その",
    "ため", "よう", "こと", "もの", "さん", "ちゃん", "くん", "本作", "本作は", "本稿", "今回", "本日",
    "発表", "公開", "配信", "動画", "番組", "放送", "お知らせ", "知らせ", "告知", "ご報告", "重大発表",
    "ライブ", "ニュース", "ゲーム", "タイトル", "新作", "新作タイトル", "最新作", "最大", "発売", "開始",
    "開催", "予定", "詳細", "後日", "日に", "正式発表", "配信開始", "ストアページ", "ストアページを公開",
    "を配信", "を発表", "を公開", "をリリース", "で配信開始", "でリリース", "にて配信開始", "日配信へ",
    "日に配信すると発表", "アニメ", "用ソフト", "氏は", "を配信した", "を発表した", "を公開した",
    "をリリースした", "で配信開始した", "でリリースした", "で開始した", "ストアページを公開した",
    "日に配信すると発表した", "日に発売すると発表した", "のアップデート", "現在配信中の情報番組",
    "情報番組", "ゲームビズ", "シリーズ", "税込", "価格", "価格は", "版", "版が", "アップデート", "万人",
    "非常に好評", "実況・解説", "順位表", "地上波テレビ放送・中継・ネット配信", "ゲーム実況", "答え",
    "day", "line", "just", "chatting", "just chatting", "league", "counter", "strike", "grand", "theft",
    "ver", "steam", "switch", "nintendo", "playstation", "ps5", "ps4", "xbox", "ios", "android", "pc",
    "rpg", "adv", "mmorpg", "dlc", "studio", "world", "simulator", "star", "vtuber", "ltk",
    "arcsystemworksshowcase", "fps", "spotify", "gamer", "gamebiz", "store", "list", "nintendoswitch",
    "engine", "apple", "itunes", "project", "fox", "dead", "tactics", "legends", "srpg",
});

// Where keyword candidates are cut, tried in this order at each position.
inline constexpr auto GENERIC_CONNECTORS = std::to_array<std::string_view>({
    "からの", "から", "では", "でも", "には", "とは", "について", "という", "として", "まで", "より",
    "など", "および", "または", "そして", "さらに", "なお",
});

bool is_generic_topic_word(std::string_view word);

// ---- freshness ----------------------------------------------------------------------

// Whether the time `value` (text; without offset it is UTC) lies at most
// `max_age_days` before the reference (default now) and at most 12 hours after it.
bool is_recent_timestamp(const nlohmann::json& value, double max_age_days = DAILY_TOPIC_CLIP_MAX_AGE_DAYS,
                         std::optional<Instant> reference = std::nullopt);
// 1.0 for at most 12 hours of age, down to 0.05 past a week; 0.0 for a time more
// than 12 hours ahead; nothing for an empty or unreadable value.
std::optional<double> recency_score(const nlohmann::json& value, std::optional<Instant> reference = std::nullopt);

// ---- keywords -----------------------------------------------------------------------

// Brackets become blanks, white-space runs one blank, ends trimmed.
std::string clean_keyword_source(std::string_view text);
// Trimmed, lower-cased, stripped of punctuation at both ends and of one leading
// filler word ("また", "本日", ...).
std::string normalize_keyword(std::string_view value);
template <JsonValue T>
std::string normalize_keyword(const T& value) {
  return normalize_keyword(std::string_view(value_text(value)));
}
// The informative keywords of a text, cut at the generic connectors, in text order
// (repeats kept).
std::vector<std::string> keyword_candidates(std::string_view text);
bool is_low_information_keyword(std::string_view value);
template <JsonValue T>
bool is_low_information_keyword(const T& value) {
  return is_low_information_keyword(std::string_view(value_text(value)));
}
bool is_generic_news_grammar_keyword(std::string_view value);

// ---- titles and outside items ------------------------------------------------------

// White-space runs become one blank, ends trimmed; null gives an empty text.
std::string clean_title(std::string_view value);
template <JsonValue T>
std::string clean_title(const T& value) {
  return clean_title(std::string_view(value_text(value)));
}
bool is_low_information_title(std::string_view title);
bool is_generic_announcement_title(std::string_view title);
bool is_other_stream_event_title(std::string_view title);
bool is_broadcast_schedule_title(std::string_view title);
// A title that ends in " - YouTube" or " - Twitch", as news aggregators list videos.
bool is_news_aggregator_video_title(std::string_view title);
// A title made by the old built-in rules, which must not be shown again.
bool is_legacy_rule_title(std::string_view title);
// The title's subject (a quoted name, the first clause or the part before the
// announcement verb), at most 36 characters; empty when there is none.
std::string actionable_title_subject(std::string_view title);

struct TitleQualityFlags {
  bool empty = false;
  bool low_information = false;
  bool generic_announcement = false;
  bool other_stream_title = false;
  bool broadcast_schedule = false;
  bool audience_source = false;
  bool other_streamer_announcement = false;
  bool other_stream_event = false;
};
TitleQualityFlags title_quality(std::string_view title, std::string_view source_name = {},
                                std::string_view category = {});
// The same flags as a map of eight booleans under their names.
nlohmann::json title_quality_flags(std::string_view title, std::string_view source_name = {},
                                   std::string_view category = {});
nlohmann::json to_json(const TitleQualityFlags& flags);

// item: {title, source_name, category}; context: {watchlist_terms: [{term}, ...]}.
bool is_actionable_external_item(const nlohmann::json& item,
                                 const nlohmann::json& context = nlohmann::json::object());
bool title_matches_watchlist(const nlohmann::json& item, const nlohmann::json& context);

// ---- proposals and trend topics ----------------------------------------------------

bool is_displayable_proposal(const nlohmann::json& proposal);
bool is_low_fit_market_proposal(const nlohmann::json& proposal);
nlohmann::json proposal_components(const nlohmann::json& proposal);
nlohmann::json proposal_source_availability(const nlohmann::json& proposal);
// The record's own value unless null or empty text, else the first such value
// under `key` in `experiment_json`, then in `response_json`; else null.
nlohmann::json proposal_metadata_value(const nlohmann::json& proposal, std::string_view key);

nlohmann::json trend_topic_source_availability(const nlohmann::json& topic);
// "channel_fit", "exploratory" or "market_only".
std::string trend_topic_lane(const nlohmann::json& topic);
std::string classify_trend_topic_lane(const nlohmann::json& topic);
bool is_exploratory_trend_topic(const nlohmann::json& topic);
bool is_displayable_trend_topic(const nlohmann::json& topic);
// The displayable topics of a ranked list: up to `limit` of them, with up to
// `exploratory_limit` places kept for exploratory topics after the others.
nlohmann::json select_displayable_trend_topics(const nlohmann::json& topics, long long limit,
                                               long long exploratory_limit = 3);

// ---- learning -----------------------------------------------------------------------

// Minutes after a stream's start within which an experiment must be adopted and bound.
inline constexpr int EXPERIMENT_BINDING_DEADLINE_MINUTES = 15;

// "not_applicable", "unbound", "stream_mismatch", "untracked", "timing_unavailable",
// "late_adoption", "late_binding", "bound_before_decision" or "verified".
std::string experiment_binding_status(const nlohmann::json& row);
// "stream_not_ended", "timing_unavailable", "stream_end_in_future",
// "recorded_before_stream_end" or "verified".
std::string outcome_stream_completion_status(const nlohmann::json& row);
bool outcome_is_learning_eligible(const nlohmann::json& row);
// The calculation's evaluation sample count (else its baseline's), never below 0.
long long outcome_evaluation_sample_count(const nlohmann::json& calculation);

// ---- values -------------------------------------------------------------------------

// The value when it is a map; the parsed text when that is a JSON object; else {}.
nlohmann::json json_object(const nlohmann::json& value);
// A number, a boolean (1 or 0) or a text that reads as a decimal number; else nothing.
std::optional<double> numeric_or_none(const nlohmann::json& value);
// The whole number under the map's `count`; 0 when absent, unreadable or not a map.
long long nested_count(const nlohmann::json& value);
// value_text (above): null gives "", texts stay, other values in their JSON form.

}  // namespace corvane::store
