#include "corvane/shorts/chat_phrases.h"

#include <algorithm>
#include <functional>
#include <set>

#include "corvane/platform/regex.h"
#include "corvane/platform/unicode.h"
#include "corvane/shorts/chat_text.h"
#include "corvane/shorts/review_score.h"

namespace corvane::shorts {
namespace {

using platform::Regex;
using platform::RegexFlags;

const Regex& reaction_re() {
  static const Regex re("[wｗ]{2,}|草|笑|lol|lmao|nice|ナイス|うま|上手|やば|ヤバ|神|えぐ|エグ|すご|凄", RegexFlags::ignore_case);
  return re;
}

bool is_kana_or_kanji(char32_t c) {
  return (c >= 0x3041 && c <= 0x3093) || (c >= 0x30A1 && c <= 0x30F6) || (c >= 0x4E00 && c <= 0x9FAF);
}

std::size_t kana_kanji_count(std::string_view text) {
  std::size_t n = 0;
  for (char32_t c : platform::to_code_points(text)) n += is_kana_or_kanji(c) ? 1 : 0;
  return n;
}

bool has_url(std::string_view text) {
  const std::string folded = platform::lower(text);
  return folded.find("http://") != std::string::npos || folded.find("https://") != std::string::npos ||
         folded.find("www.") != std::string::npos;
}

std::size_t count_of(std::string_view text, std::string_view needle) {
  std::size_t count = 0;
  for (std::size_t pos = text.find(needle); pos != std::string_view::npos; pos = text.find(needle, pos + needle.size())) {
    ++count;
  }
  return count;
}

bool has_question(std::string_view text) {
  return text.find('?') != std::string_view::npos || text.find("？") != std::string_view::npos;
}

// What is left of a message once reaction words and quoting punctuation go.
std::string content_remainder(std::string_view text) {
  static const Regex punctuation(R"([!！?？。、・…\s]+)");
  return punctuation.replace_all(reaction_re().replace_all(text, ""), "");
}

bool long_dash_run(std::string_view text, std::size_t length) {
  const std::size_t dashes = count_of(text, "ー");
  return dashes >= 5 && static_cast<double>(dashes) >= 0.2 * static_cast<double>(length);
}

// The rules shared by chat-peak titles and quoted messages; the remainder's length
// when the text is worth using, else -1.
long usable_remainder(const std::string& text, std::size_t min_len, std::size_t max_len, bool check_word_repeats) {
  const std::size_t length = platform::code_point_length(text);
  if (length < min_len || length > max_len || has_url(text)) return -1;
  if (kana_kanji_count(text) < 3) return -1;
  if (check_word_repeats) {
    static const Regex word("[A-Za-z0-9_]+");
    std::vector<std::string> runs = word.find_all_text(text);
    std::set<std::string> distinct;
    for (auto& r : runs) distinct.insert(platform::casefold(r));
    if (runs.size() >= 3 && distinct.size() <= std::max<std::size_t>(1, runs.size() / 3)) return -1;
  }
  if (is_pure_reaction(text) || is_generic_outro(text) || is_chat_title_noise(text) || long_dash_run(text, length)) {
    return -1;
  }
  const std::string remainder = content_remainder(text);
  if (kana_kanji_count(remainder) < 3) return -1;
  return static_cast<long>(platform::code_point_length(remainder));
}

}  // namespace

bool has_reaction_word(std::string_view text) { return reaction_re().contains(text); }

bool is_generic_outro(std::string_view text) {
  static const Regex re(
      R"((?:おつ(?:かれさま|かれ|でした)?|お疲れ(?:さまでした|さま|様)?|おやすみ(?:なさい)?|またね|ばいばい|バイバイ|配信ありがとう(?:ございました)?)[!！?？ー～~。\s]*)",
      RegexFlags::ignore_case);
  return re.full_match(text).has_value();
}

bool is_generic_greeting(std::string_view text) {
  static const Regex re(
      R"((?:(?:おはよう(?:ございます)?|こんにちは|こんばんは|やあ|やぁ|初見(?:です)?|きた|来た)[!！?？ー～~。\s]*)+)",
      RegexFlags::ignore_case);
  return re.full_match(text).has_value();
}

bool is_pure_reaction(std::string_view text) {
  static const Regex re(R"((?:[wｗ]+|草+|笑+|ナイス|nice|lol|lmao|(?:すご|やば)い*)[!！?？\s]*)", RegexFlags::ignore_case);
  return re.full_match(text).has_value();
}

bool is_chat_title_noise(std::string_view raw) {
  const std::string text = platform::collapse_whitespace(raw);
  if (text.empty() || is_generic_greeting(text)) return true;
  static const Regex repeated_char(R"(([\x{3041}-\x{3093}\x{30A1}-\x{30F6}\x{4E00}-\x{9FAF}])\1{3,})");
  if (repeated_char.contains(text)) return true;
  static const Regex soft(R"([!！?？。、・…ー～~\s]+)");
  const std::string compact = soft.replace_all(text, "");
  static const Regex repeated_unit(R"((.{2,20})\1+)", RegexFlags::dotall);
  if (platform::code_point_length(compact) >= 8 && repeated_unit.full_match(compact)) return true;
  const std::string_view trimmed = platform::strip_chars(text, "!！?？。、・…ー～~ \t");
  std::size_t symbols = 0, length = 0;
  for (char32_t c : platform::to_code_points(trimmed)) {
    ++length;
    const std::string_view category = platform::general_category(c);
    if (!category.empty() && (category[0] == 'P' || category[0] == 'S')) ++symbols;
  }
  return symbols >= 3 && static_cast<double>(symbols) >= 0.18 * static_cast<double>(length);
}

std::string chat_peak_title(const std::vector<std::string>& texts, double centre_seconds) {
  const std::string* best = nullptr;
  double best_score = 0.0;
  const std::vector<std::string> candidates = unique_texts(texts);
  for (const auto& text : candidates) {
    const long remainder = usable_remainder(text, 4, 80, true);
    if (remainder < 0) continue;
    const std::size_t length = platform::code_point_length(text);
    double score = static_cast<double>(std::min(remainder, 24L)) / 12.0;
    if (has_reaction_word(text)) score += 1.5;
    if (has_question(text)) score += 0.4;
    if (length >= 6 && length <= 32) score += 0.8;
    if (!best || score > best_score) best = &text, best_score = score;
  }
  if (!best) return "チャット反応ピーク " + format_offset(centre_seconds);
  std::string shown = *best;
  if (platform::code_point_length(shown) > 32) {
    shown = std::string(platform::substr_code_points(shown, 0, 29)) + "...";
  }
  return "「" + shown + "」で反応が集中";
}

std::string chat_peak_title_message(std::string_view title) {
  static const Regex re("「(.{4,80})」で反応が集中", RegexFlags::dotall);
  const std::string_view trimmed = platform::strip(title);
  auto match = re.full_match(trimmed);
  if (!match) return {};
  return std::string(platform::strip(match->group(1)));
}

std::vector<std::string> summary_context_messages(std::string_view text, int limit) {
  std::vector<std::string> parts;
  std::size_t pos = 0;
  while (true) {
    std::size_t hit = text.find(" / ", pos);
    parts.emplace_back(text.substr(pos, hit == std::string_view::npos ? std::string_view::npos : hit - pos));
    if (hit == std::string_view::npos) break;
    pos = hit + 3;
  }
  std::vector<std::pair<double, std::string>> scored;
  for (auto& message : unique_texts(parts)) {
    const long remainder = usable_remainder(message, 4, 64, false);
    if (remainder < 0) continue;
    const std::size_t length = platform::code_point_length(message);
    double score = static_cast<double>(std::min(remainder, 32L)) / 16.0;
    if (has_question(message)) score += 0.5;
    if (length >= 6 && length <= 36) score += 0.8;
    scored.emplace_back(score, std::move(message));
  }
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::string> out;
  for (std::size_t i = 0; i < scored.size() && i < static_cast<std::size_t>(std::max(1, limit)); ++i) {
    out.push_back(scored[i].second);
  }
  return out;
}

}  // namespace corvane::shorts
