// Markup helpers shared by the pages: line-break opportunities for table cells,
// ready-made table cells, outside text and the commands inside a text.
#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uscript.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "corvane/dashboard/rendering.h"

namespace corvane::dashboard {

namespace {

bool ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool joint(char c) { return c == '_' || c == ':' || c == '/' || c == '.' || c == '@'; }

bool japanese_letter(UChar32 c) {
  UErrorCode status = U_ZERO_ERROR;
  const UScriptCode script = uscript_getScript(c, &status);
  return script == USCRIPT_HAN || script == USCRIPT_HIRAGANA || script == USCRIPT_KATAKANA ||
         c == 0x30FC /* ー */ || c == 0x3005 /* 々 */;
}

bool hiragana(UChar32 c) {
  UErrorCode status = U_ZERO_ERROR;
  return uscript_getScript(c, &status) == USCRIPT_HIRAGANA;
}

bool katakana(UChar32 c) {
  UErrorCode status = U_ZERO_ERROR;
  return uscript_getScript(c, &status) == USCRIPT_KATAKANA || c == 0x30FC /* ー */;
}

struct BreakIteratorCloser {
  void operator()(UBreakIterator* it) const { ubrk_close(it); }
};
using BreakIterator = std::unique_ptr<UBreakIterator, BreakIteratorCloser>;

BreakIterator open_iterator(UBreakIteratorType type) {
  UErrorCode status = U_ZERO_ERROR;
  UBreakIterator* it = ubrk_open(type, "ja", nullptr, 0, &status);
  if (U_FAILURE(status)) return nullptr;
  return BreakIterator(it);
}

// Byte offsets where a line may break between two words of Japanese text: a word
// boundary that is also a line-break opportunity (so no line starts with "、" or a
// small kana), with a Japanese letter on at least one side, not inside a katakana
// run, not before the hiragana that follows a kanji or katakana word and not beside
// a one-character kanji word. Latin words keep their own breaks at blanks.
std::vector<std::size_t> japanese_word_breaks(std::string_view text) {
  std::vector<std::size_t> out;
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) return out;
  thread_local BreakIterator words = open_iterator(UBRK_WORD);
  thread_local BreakIterator lines = open_iterator(UBRK_LINE);
  if (!words || !lines) return out;
  const icu::UnicodeString utf16 = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // UTF-16 index -> byte offset, for every code point start.
  std::vector<std::size_t> byte_at(static_cast<std::size_t>(utf16.length()) + 1, text.size());
  {
    std::size_t byte = 0;
    int32_t unit = 0;
    while (unit < utf16.length() && byte < text.size()) {
      byte_at[static_cast<std::size_t>(unit)] = byte;
      const UChar32 c = utf16.char32At(unit);
      unit += U16_LENGTH(c);
      byte += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    }
  }
  UErrorCode status = U_ZERO_ERROR;
  ubrk_setText(words.get(), utf16.getBuffer(), utf16.length(), &status);
  ubrk_setText(lines.get(), utf16.getBuffer(), utf16.length(), &status);
  if (U_FAILURE(status)) return out;
  std::vector<int32_t> bounds;
  for (int32_t at = ubrk_first(words.get()); at != UBRK_DONE; at = ubrk_next(words.get())) bounds.push_back(at);
  auto han = [](UChar32 c) {
    UErrorCode code = U_ZERO_ERROR;
    return uscript_getScript(c, &code) == USCRIPT_HAN;
  };
  for (std::size_t i = 1; i + 1 < bounds.size(); ++i) {
    const int32_t at = bounds[i];
    const UChar32 before = utf16.char32At(utf16.moveIndex32(at, -1));
    const UChar32 after = utf16.char32At(at);
    if (!japanese_letter(before) && !japanese_letter(after)) continue;
    if (u_isUWhiteSpace(before) || u_isUWhiteSpace(after)) continue;
    // A katakana run is one loanword to a reader even where the dictionary has no
    // entry for it (トークン, not トーク / ン).
    if (katakana(before) && katakana(after)) continue;
    // What follows a kanji or katakana word in hiragana (okurigana, a particle)
    // stays with it: 話そう, 時間を, 確認する.
    if ((han(before) || katakana(before)) && hiragana(after)) continue;
    // A one-character kanji word belongs to its neighbour (未取得, 再試行).
    if (han(before) && han(after) &&
        (utf16.countChar32(bounds[i - 1], at - bounds[i - 1]) == 1 || utf16.countChar32(at, bounds[i + 1] - at) == 1)) {
      continue;
    }
    if (!ubrk_isBoundary(lines.get(), at)) continue;
    out.push_back(byte_at[static_cast<std::size_t>(at)]);
  }
  ubrk_setText(words.get(), nullptr, 0, &status);
  ubrk_setText(lines.get(), nullptr, 0, &status);
  return out;
}

bool command_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == ':' || c == '.' || c == '/' ||
         c == '<' || c == '>' || c == '=' || c == '\\';
}

bool word_start(std::string_view text, std::size_t at) {
  return at == 0 || !(std::isalnum(static_cast<unsigned char>(text[at - 1])) || text[at - 1] == '_' || text[at - 1] == '-');
}

// The end of the command that starts at `at`, or `at` when none does: one of the
// program names followed by its words, or an --option. A command runs over words
// of command characters separated by single blanks and stops at anything else (a
// Japanese word, "、", "）").
std::size_t command_end(std::string_view text, std::size_t at) {
  if (!word_start(text, at)) return at;
  auto token_end = [&](std::size_t from) {
    while (from < text.size() && command_char(text[from])) ++from;
    return from;
  };
  if (text.substr(at, 2) == "--" && at + 2 < text.size() && std::isalpha(static_cast<unsigned char>(text[at + 2]))) {
    return token_end(at);
  }
  for (std::string_view program : {"corvane", "claude", "codex"}) {
    if (text.substr(at, program.size()) != program || at + program.size() >= text.size() ||
        text[at + program.size()] != ' ') {
      continue;
    }
    std::size_t end = at + program.size();
    while (end + 1 < text.size() && text[end] == ' ' && command_char(text[end + 1])) {
      end = token_end(end + 1);
    }
    return end == at + program.size() ? at : end;
  }
  return at;
}

}  // namespace

std::string esc_breakable(std::string_view text) {
  std::vector<std::size_t> points = japanese_word_breaks(text);
  for (std::size_t i = 1; i + 1 < text.size(); ++i) {
    const char c = text[i];
    if (!joint(c) || !ascii_alnum(text[i - 1]) || !ascii_alnum(text[i + 1])) continue;
    if (ascii_digit(text[i - 1]) && ascii_digit(text[i + 1])) continue;  // 12.50, 11:00, 12/26
    points.push_back(i + 1);
  }
  std::sort(points.begin(), points.end());
  points.erase(std::unique(points.begin(), points.end()), points.end());
  std::string out;
  out.reserve(text.size() + points.size() * 5);
  std::size_t from = 0;
  for (std::size_t point : points) {
    out += esc(text.substr(from, point - from));
    out += "<wbr>";
    from = point;
  }
  out += esc(text.substr(from));
  return out;
}

nlohmann::json html_cell(std::string html) { return nlohmann::json{{"html", std::move(html)}}; }

std::string outside_text(std::string_view text) {
  if (text.empty()) return "";
  return "<span translate=\"no\">" + esc(text) + "</span>";
}

nlohmann::json outside_cell(const nlohmann::json& value) { return nlohmann::json{{"outside", value}}; }

std::string code_html(std::string_view text) { return "<code>" + esc(text) + "</code>"; }

std::string command_text_html(std::string_view text, bool breakable) {
  auto escape = [&](std::string_view part) { return breakable ? esc_breakable(part) : esc(part); };
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const std::size_t end = command_end(text, at);
    if (end == at) continue;
    out += escape(text.substr(from, at - from));
    out += "<code>";
    out += escape(text.substr(at, end - at));
    out += "</code>";
    from = at = end;
  }
  out += escape(text.substr(from));
  return out;
}

}  // namespace corvane::dashboard
