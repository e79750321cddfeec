/*
 * Cuts outside texts into ranked keywords and supplies the text cleaning and topic patterns that
 * go with it. A text passes through clean_text, then keyword_source_text, then lower-casing and
 * TOKEN_RE inside extract_keywords, and the store's quality module turns each token into
 * candidates and rejects weak ones. The patterns and the stop-word set are built on first use and
 * then shared.
 */
#include "corvane/signals/keywords.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "corvane/platform/unicode.h"
#include "corvane/signals/html_text.h"
#include "corvane/store/quality.h"

namespace corvane::signals {
namespace {

using platform::Regex;

const Regex& tag_re() {
  static const Regex re("<[^>]+>");
  return re;
}

// A quoted passage that ends in a predicate: a slogan or a claim, not a subject.
const Regex& quoted_predicate_re() {
  // The lookahead limits the quoted text to 2 to 80 characters, while the rest requires one of the
  // listed endings right before the closing quote.
  static const Regex re("“(?=[^”]{2,80}”)[^”]*(?:ない|できる|なる|する|した|だ|です|ます)”");
  return re;
}

const Regex& publisher_suffix_re() {
  // Hyphens are barred from the suffix, so "A - B - Site" loses only " - Site".
  static const Regex re(R"(\s+-\s+[^-]{1,40}\Z)");
  return re;
}

}  // namespace

const Regex& TOKEN_RE() {
  static const Regex re(R"([A-Za-z][A-Za-z0-9_]{2,}|[0-9]{3,}|[\u3040-\u30ff\u3400-\u9fff]{2,})");
  return re;
}

const Regex& CORNER_QUOTED_TOPIC_RE() {
  static const Regex re("(?<=「)[^「」]{2,48}(?=」)");
  return re;
}

const Regex& DOUBLE_CORNER_QUOTED_TOPIC_RE() {
  static const Regex re("(?<=『)[^『』]{2,48}(?=』)");
  return re;
}

const Regex& SQUARE_BRACKET_TOPIC_RE() {
  static const Regex re("(?<=【)[^【】]{2,48}(?=】)");
  return re;
}

bool is_stop_word(std::string_view word) {
  // Matching is exact, so callers pass lower-cased words, as extract_keywords does.
  static const std::unordered_set<std::string_view> words(STOP_WORDS.begin(), STOP_WORDS.end());
  return words.count(word) != 0;
}

std::string clean_text(std::string_view text) {
  const std::string unescaped = unescape_html(text);
  // A blank rather than nothing keeps words apart: "a<br>b" becomes "a b".
  return platform::collapse_whitespace(tag_re().replace_all(unescaped, " "));
}

std::string keyword_source_text(std::string_view text) {
  std::string cleaned = clean_text(text);
  cleaned = quoted_predicate_re().replace_all(cleaned, " ");
  return publisher_suffix_re().replace_all(cleaned, " ");
}

std::vector<std::string> extract_keywords(const std::vector<std::string>& texts, std::size_t limit) {
  std::unordered_map<std::string, std::size_t> counts;
  for (const std::string& text : texts) {
    const std::string lowered = platform::lower(keyword_source_text(text));
    for (const std::string& token : TOKEN_RE().find_all_text(lowered)) {
      for (std::string& candidate : store::keyword_candidates(token)) {
        // The normalised form is tested too, but the candidate is counted as it was produced.
        if (is_stop_word(candidate) || is_stop_word(store::normalize_keyword(candidate)) ||
            store::is_low_information_keyword(candidate)) {
          continue;
        }
        ++counts[std::move(candidate)];
      }
    }
  }
  std::vector<std::pair<std::string, std::size_t>> ranked(counts.begin(), counts.end());
  // The map has no fixed order, so the tie rule makes the result repeatable: b=2, a=2, c=3 gives
  // c, a, b.
  std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    return a.first < b.first;  // UTF-8 byte order is code-point order
  });
  std::vector<std::string> keywords;
  for (auto& entry : ranked) {
    if (keywords.size() >= limit) break;
    keywords.push_back(std::move(entry.first));
  }
  return keywords;
}

std::vector<std::string> unique_preserve_order(const std::vector<std::string>& values) {
  std::unordered_set<std::string_view> seen;
  std::vector<std::string> out;
  for (const std::string& value : values) {
    if (seen.insert(value).second) out.push_back(value);
  }
  return out;
}

}  // namespace corvane::signals
