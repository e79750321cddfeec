/*
 * Trims and strips UTF-8 text by whole characters, so a multi-byte character is never cut in half.
 * The trims return views into the caller's buffer, which must outlive them; only
 * without_white_space builds a new string. Front scans decode forward, while back scans go through
 * last_char, which finds where the final character begins.
 */
#include "corvane/store/quality_text.h"

#include "corvane/platform/unicode.h"

namespace corvane::store::quality_detail {
namespace {

// Takes in 0x1C to 0x1F as well, which Python's str.strip() also treats as white space.
bool is_ascii_space(unsigned char byte) { return (byte >= 0x09 && byte <= 0x0D) || (byte >= 0x1C && byte <= 0x20); }

constexpr char32_t kReplacement = 0xFFFD;

// The character that ends a non-empty `text` and its length in bytes; a malformed
// tail reads as U+FFFD, which no trim removes.
char32_t last_char(std::string_view text, std::size_t& length) {
  const auto last = static_cast<unsigned char>(text.back());
  length = 1;
  if (last < 0x80) return last;
  // Steps back over at most three continuation bytes to the lead byte: for C3 A9 it stops at C3
  // and the length becomes 2.
  std::size_t start = text.size() - 1;
  while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  std::size_t pos = start;
  const char32_t cp = platform::decode_utf8(text, pos);
  // The decoded character must end exactly at the end of the text; otherwise the length stays 1.
  if (pos != text.size()) return kReplacement;
  length = text.size() - start;
  return cp;
}

std::size_t trailing_space_length(std::string_view text) {
  std::size_t length = 0;
  return platform::is_space(last_char(text, length)) ? length : 0;
}

}  // namespace

std::string_view rtrim_space(std::string_view text) {
  while (!text.empty()) {
    const std::size_t n = trailing_space_length(text);
    if (n == 0) break;
    text.remove_suffix(n);
  }
  return text;
}

std::string_view trim_space(std::string_view text) { return rtrim_space(platform::lstrip(text)); }

std::string_view strip_set(std::string_view text, std::u32string_view set) {
  auto in_set = [set](char32_t cp) { return set.find(cp) != std::u32string_view::npos; };
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t next = start;
    if (!in_set(platform::decode_utf8(text, next))) break;
    start = next;
  }
  // The front is cut before the back is scanned, so a text made only of set characters is already
  // empty here.
  text.remove_prefix(start);
  while (!text.empty()) {
    std::size_t length = 0;
    if (!in_set(last_char(text, length))) break;
    text.remove_suffix(length);
  }
  return text;
}

std::string without_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
      if (!is_ascii_space(byte)) out.push_back(static_cast<char>(byte));
      ++pos;
      continue;
    }
    const std::size_t here = pos;
    if (!platform::is_space(platform::decode_utf8(text, pos))) out.append(text.substr(here, pos - here));
  }
  return out;
}

}  // namespace corvane::store::quality_detail
