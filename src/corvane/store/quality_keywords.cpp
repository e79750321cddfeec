// Keyword rules: cleaning, normalization and the tests that tell an informative
// keyword from filler, announcement grammar and editorial noise.
#include <string>
#include <unordered_set>

#include "corvane/platform/regex.h"
#include "corvane/platform/unicode.h"
#include "corvane/store/quality.h"
#include "corvane/store/quality_text.h"

namespace corvane::store {
namespace {

using platform::CodePoints;
using platform::Regex;
using platform::RegexFlags;

// Characters that clean_keyword_source turns into blanks.
constexpr std::string_view kKeywordBrackets = "【】「」『』（）()[]<>＜＞";
// Punctuation stripped from both ends of a normalized keyword.
constexpr std::u32string_view kKeywordEdgeChars = U"、。.!！?？:：;；-_ \t\r\n";
// One of these leading filler words is removed, the first that matches.
constexpr std::array<std::string_view, 9> kLeadingFillers = {"また", "では", "なお", "そして", "さらに",
                                                             "本作は", "本作", "今回", "本日"};

// Generic news grammar, matched against a whole compact keyword (lower-cased,
// white space removed).
constexpr std::array<std::string_view, 5> kNewsGrammarPatterns = {
    "(?:を|が|は|で|にて|日に|日|に|の)?(?:配信|発表|公開|発売|開始|開催|リリース|実装|決定)"
    "(?:予定|開始|へ|中|した|すると発表|すると発表した)?",
    "(?:ストアページ|公式サイト|ティザーサイト|動画|pv|cm|番組)を?(?:公開|配信|発表)(?:した)?",
    "(?:新作|新作タイトル|最新作|無料|最大|詳細|後日|ver)",
    ".+(?:は本日|氏は|用ソフト)",
    "(?:を|で|にて|日に|日|に|の).*(?:配信|発表|公開|発売|開始|リリース|アップデート|情報番組).*",
};

// Editorial noise, matched against a whole normalized keyword, ignoring case.
constexpr std::array<std::string_view, 8> kEditorialNoisePatterns = {
    R"(weekly\s+(?:4gamer|gamer|automaton|gamespark|game\s*watch|ign|ign\s+japan))",
    R"(\d*円(?:ぽっきり|均一|以下|台))",
    "(?:今週|今月|本日|今回)の(?:高|大)?(?:割引率|セール|値引き)(?:pc)?(?:ゲーム)?",
    ".+(?:アクション|ゲーム|rpg|adv|シミュレーション|タイトル|作品|番組|動画)[がをはでにへとも]",
    "(?:最近|現在|いま|今)の(?:状況|事情|動向|様子)(?:は)?(?:どう|とは|について)?",
    "(?:ちょっと|かなり|けっこう|結構|なかなか|どうやら|わりと).{1,16}(?:そう|らしい|かも)",
    ".+(?:エージェント|担当者|専門家|識者)に?(?:訊いた|聞いた|聞いてみた)",
    "(?:(?:圧倒的|非常|やや|概ね)に)?(?:大好評|好評|不評|高評価|低評価|賛否両論)",
};

// One expression that matches a whole text when any of the patterns does. Anchors
// inside the pattern keep it on the engine's compiled fast path.
template <std::size_t N>
std::string whole_text_alternation(const std::array<std::string_view, N>& patterns) {
  std::string out = R"(\A(?:)";
  for (std::size_t i = 0; i < N; ++i) {
    if (i > 0) out += '|';
    out += "(?:";
    out += patterns[i];
    out += ')';
  }
  out += R"()\Z)";
  return out;
}

bool matches_news_grammar(std::string_view compact) {
  static const Regex re(whole_text_alternation(kNewsGrammarPatterns));
  return re.contains(compact);
}

bool matches_editorial_noise(std::string_view keyword) {
  static const Regex re(whole_text_alternation(kEditorialNoisePatterns), RegexFlags::ignore_case);
  return re.contains(keyword);
}

const Regex& connector_regex() {
  static const Regex re([] {
    std::string pattern;
    for (std::string_view connector : GENERIC_CONNECTORS) {
      if (!pattern.empty()) pattern += '|';
      pattern += Regex::escape(connector);
    }
    return pattern;
  }());
  return re;
}

bool is_hiragana(char32_t cp) { return cp >= 0x3040 && cp <= 0x309F; }
bool is_kana_or_cjk(char32_t cp) { return (cp >= 0x3040 && cp <= 0x30FF) || (cp >= 0x3400 && cp <= 0x9FFF); }

// 1 to 4 hiragana.
bool is_short_hiragana(std::string_view text) {
  std::size_t count = 0;
  for (char32_t cp : CodePoints(text)) {
    if (!is_hiragana(cp) || ++count > 4) return false;
  }
  return count >= 1;
}

// Two or more kana or CJK characters, the last of them "は", "で" or "の": a
// fragment that ends in a particle.
bool is_kana_run_ending_in_particle(std::string_view text) {
  std::size_t count = 0;
  char32_t last = 0;
  for (char32_t cp : CodePoints(text)) {
    if (!is_kana_or_cjk(cp)) return false;
    last = cp;
    ++count;
  }
  return count >= 2 && (last == U'は' || last == U'で' || last == U'の');
}

// One or two letters a-z.
bool is_one_or_two_ascii_letters(std::string_view text) {
  if (text.empty() || text.size() > 2) return false;
  for (char c : text) {
    if (c < 'a' || c > 'z') return false;
  }
  return true;
}

// Normalization after lower-casing (which gives the same text when repeated).
std::string normalize_lowered(std::string_view lowered) {
  std::string_view text = quality_detail::strip_set(lowered, kKeywordEdgeChars);
  for (std::string_view filler : kLeadingFillers) {
    if (text.substr(0, filler.size()) == filler) {
      text = platform::lstrip(text.substr(filler.size()));
      break;
    }
  }
  return std::string(quality_detail::strip_set(text, kKeywordEdgeChars));
}

// Normalizing a normalized keyword again: only a filler at its start or white space
// that the edge strip leaves (such as U+3000) can still go.
std::string renormalized(const std::string& keyword) {
  bool changes = keyword.empty() || quality_detail::trim_space(keyword).size() != keyword.size();
  for (std::string_view filler : kLeadingFillers) {
    changes = changes || keyword.compare(0, filler.size(), filler) == 0;
  }
  return changes ? normalize_lowered(quality_detail::trim_space(keyword)) : keyword;
}

bool news_grammar_of_normalized(std::string_view keyword) {
  const std::string compact = quality_detail::without_white_space(keyword);
  return compact.empty() || is_generic_topic_word(compact) || matches_news_grammar(compact);
}

}  // namespace

bool is_generic_topic_word(std::string_view word) {
  static const std::unordered_set<std::string_view> words(GENERIC_TOPIC_WORDS.begin(), GENERIC_TOPIC_WORDS.end());
  return words.count(word) != 0;
}

std::string clean_keyword_source(std::string_view text) {
  std::string spaced;
  spaced.reserve(text.size());
  for (auto it = CodePoints(text).begin(), end = CodePoints(text).end(); it != end; ++it) {
    auto next = it;
    ++next;
    const std::string_view ch = text.substr(it.offset(), next.offset() - it.offset());
    if (kKeywordBrackets.find(ch) != std::string_view::npos) {
      spaced += ' ';
    } else {
      spaced.append(ch);
    }
  }
  return platform::collapse_whitespace(spaced);
}

std::string normalize_keyword(std::string_view value) {
  return normalize_lowered(platform::lower(quality_detail::trim_space(value)));
}

std::vector<std::string> keyword_candidates(std::string_view text) {
  std::vector<std::string> keywords;
  for (const std::string& piece : connector_regex().split(clean_keyword_source(text))) {
    std::string keyword = normalize_keyword(piece);
    if (!keyword.empty() && !is_low_information_keyword(keyword)) keywords.push_back(std::move(keyword));
  }
  return keywords;
}

// Both tests fold width forms first, so "ＤＬＣ" is as generic as "DLC".
bool is_generic_news_grammar_keyword(std::string_view value) {
  return news_grammar_of_normalized(normalize_keyword(platform::nfkc(value)));
}

bool is_low_information_keyword(std::string_view value) {
  const std::string keyword = normalize_keyword(platform::nfkc(value));
  if (keyword.empty() || is_generic_topic_word(keyword)) return true;
  // The news-grammar test normalizes once more: "また本日発表" becomes "本日発表",
  // then "発表". The text is lower-cased already.
  if (news_grammar_of_normalized(renormalized(keyword))) return true;
  if (matches_editorial_noise(keyword)) return true;
  if (platform::is_digit(keyword)) return true;
  if (platform::code_point_length(keyword) == 1) return true;
  return is_short_hiragana(keyword) || is_kana_run_ending_in_particle(keyword) ||
         is_one_or_two_ascii_letters(keyword);
}

}  // namespace corvane::store
