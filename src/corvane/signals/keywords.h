#pragma once
// Keywords of outside texts (feed titles and descriptions, X texts, stream titles
// and categories), drawn one way everywhere, and the cleaning that feed parsing
// uses. Which fragments are informative is decided by the keyword rules of the
// store's quality module; here texts are cut into fragments, counted and ranked.
// Everything here is a pure function of its input.
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/platform/regex.h"

namespace corvane::signals {

// Latin words of three or more characters, runs of three or more ASCII digits, or
// runs of two or more kana (U+3040..U+30FF) or ideographs (U+3400..U+9FFF); a
// change of kind ends a token.
const platform::Regex& TOKEN_RE();

inline constexpr auto STOP_WORDS = std::to_array<std::string_view>({
    "the",    "and",     "for",      "with",     "from",     "this",   "that",   "into",
    "twitch", "stream",  "live",     "audience", "follower", "followers", "chatter", "chatters",
    "total",  "views",   "nbsp",     "news",     "yahoo",    "youtube", "you",    "times",
    "game",   "games",   "com",      "www",      "http",     "https",  "nhk",    "ign",
    "japan",  "ニュース", "記事",     "動画",     "配信",     "公開",   "発表",   "本日",
    "は本日", "にて",     "より",     "から",     "まで",     "インサイド", "pr",
});
static_assert(STOP_WORDS.size() == 47);

bool is_stop_word(std::string_view word);

// Quoted topic names in titles; the whole match is the inner text (2 to 48
// characters).
const platform::Regex& CORNER_QUOTED_TOPIC_RE();         // 「…」
const platform::Regex& DOUBLE_CORNER_QUOTED_TOPIC_RE();  // 『…』
const platform::Regex& SQUARE_BRACKET_TOPIC_RE();        // 【…】

// External-item sources that are never read as articles.
inline constexpr auto TREND_TOPIC_EXCLUDED_SOURCES = std::to_array<std::string_view>({
    "twitch_clips", "twitch_videos", "twitch_streams", "twitch_top_games", "twitch_channel_info"});

inline constexpr auto CROSS_STREAM_EVENT_STOP_WORDS = std::to_array<std::string_view>({
    "day", "day1", "day2", "girl", "solo", "trip", "group", "stage", "week1", "nonstop", "japanese",
    "ソロ", "今日", "初見", "日目"});
static_assert(CROSS_STREAM_EVENT_STOP_WORDS.size() == 15);

// Character references replaced, tags (after that replacement, so escaped markup
// too) replaced by blanks, white-space runs made one blank, ends trimmed.
std::string clean_text(std::string_view text);

// clean_text, then curly-quoted predicates and slogans (“…できる”) and a trailing
// " - Publisher" suffix removed.
std::string keyword_source_text(std::string_view text);

inline constexpr std::size_t DEFAULT_KEYWORD_LIMIT = 30;

// The keywords of all texts together, most frequent first, ties in code-point
// order; at most `limit`.
std::vector<std::string> extract_keywords(const std::vector<std::string>& texts,
                                          std::size_t limit = DEFAULT_KEYWORD_LIMIT);

// The texts without repeats (exact comparison), each at its first position.
std::vector<std::string> unique_preserve_order(const std::vector<std::string>& values);

}  // namespace corvane::signals
