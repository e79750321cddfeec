/*
 * Turns character references into UTF-8 in one pass from left to right. unescape_html copies the
 * text between ampersands unchanged; at each "&" it tries a numeric reference when "#" follows,
 * otherwise a name looked up in the entity table. The two scanning helpers return the bytes
 * consumed after the "&", with 0 meaning that no reference stands there and the "&" stays as text.
 * What has been written out is not scanned again, so "&amp;lt;" gives "&lt;" and not "<".
 */
#include "corvane/signals/html_text.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>

#include "corvane/platform/unicode.h"
#include "corvane/signals/html_entities_table.h"

namespace corvane::signals {
namespace {

using detail::HTML_ENTITIES;
using detail::HTML_ENTITY_COUNT;
using detail::HtmlEntity;

// Binary search by byte order: the table must stay sorted by name, or existing names are missed. A
// final ";" is part of the name, so "amp" and "amp;" are separate keys.
const char* find_entity(std::string_view name) {
  const HtmlEntity* begin = HTML_ENTITIES;
  const HtmlEntity* end = HTML_ENTITIES + HTML_ENTITY_COUNT;
  const HtmlEntity* it = std::lower_bound(begin, end, name, [](const HtmlEntity& entity, std::string_view key) {
    return std::string_view(entity.name) < key;
  });
  if (it != end && std::string_view(it->name) == name) return it->value;
  return nullptr;
}

// References to 0x00, 0x0D and 0x80..0x9F read as browsers read them.
std::optional<char32_t> legacy_char_reference(std::uint64_t number) {
  // Indexed by number - 0x80: "&#128;" takes slot 0 and gives U+20AC. Slots without a Windows-1252
  // character hold their own number, so 0x81 is written as it is and does not reach
  // is_dropped_code_point.
  static constexpr char32_t kWindows1252[32] = {
      0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0x8D,   0x017D, 0x8F,   0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178};
  if (number == 0) return 0xFFFD;
  if (number == 0x0D) return U'\r';
  if (number >= 0x80 && number <= 0x9F) return kWindows1252[number - 0x80];
  return std::nullopt;
}

// The last test matches the final two code points of every plane: 0x1FFFE & 0xFFFE is 0xFFFE. Tab,
// line feed and form feed are not dropped.
bool is_dropped_code_point(std::uint64_t cp) {
  return (cp >= 0x01 && cp <= 0x08) || cp == 0x0B || (cp >= 0x0E && cp <= 0x1F) || (cp >= 0x7F && cp <= 0x9F) ||
         (cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE;
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Reads a numeric reference "#123;" / "#x1F;" at `pos` (just after "&"). Returns
// the length consumed, or 0 when none stands there.
std::size_t numeric_reference(std::string_view text, std::size_t pos, std::string& out) {
  std::size_t i = pos + 1;
  const bool hex = i < text.size() && (text[i] == 'x' || text[i] == 'X');
  if (hex) ++i;
  const std::size_t digits_start = i;
  std::uint64_t number = 0;
  bool huge = false;
  while (i < text.size() && (hex ? is_hex_digit(text[i]) : (text[i] >= '0' && text[i] <= '9'))) {
    const char c = text[i];
    const unsigned digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    // Once past 0x10FFFF the value is no longer updated, so a long run of digits cannot overflow
    // it; the digits are still consumed as part of the reference.
    if (!huge) {
      number = number * (hex ? 16 : 10) + digit;
      if (number > 0x10FFFF) huge = true;
    }
    ++i;
  }
  // "&#;" and "&#x;" have no digits and are left as text.
  if (i == digits_start) return 0;
  if (i < text.size() && text[i] == ';') ++i;
  if (huge) {
    platform::append_utf8(out, 0xFFFD);
  } else if (auto legacy = legacy_char_reference(number)) {
    platform::append_utf8(out, *legacy);
  } else if (number >= 0xD800 && number <= 0xDFFF) {
    platform::append_utf8(out, 0xFFFD);
  } else if (!is_dropped_code_point(number)) {
    platform::append_utf8(out, static_cast<char32_t>(number));
  }
  // The length counts the "#" but not the "&", so "#65;" gives 4. A dropped code point returns its
  // length too, which makes the reference vanish.
  return i - pos;
}

// A name: 1 to 32 characters other than tab, line feed, form feed, blank, "<",
// "&", "#" and ";", then an optional ";". Returns its byte length (0: none).
std::size_t reference_name_length(std::string_view text, std::size_t pos) {
  std::size_t i = pos;
  int count = 0;
  while (i < text.size() && count < 32) {
    const char c = text[i];
    if (c == '\t' || c == '\n' || c == '\f' || c == ' ' || c == '<' || c == '&' || c == '#' || c == ';') break;
    std::size_t next = i;
    // Only the advance of `next` matters here: the limit of 32 counts characters, while the result
    // is in bytes.
    platform::decode_utf8(text, next);
    i = next;
    ++count;
  }
  if (count == 0) return 0;
  if (i < text.size() && text[i] == ';') ++i;
  return i - pos;
}

}  // namespace

std::string unescape_html(std::string_view text) {
  if (text.find('&') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t amp = text.find('&', pos);
    if (amp == std::string_view::npos) {
      out.append(text.substr(pos));
      break;
    }
    out.append(text.substr(pos, amp - pos));
    pos = amp + 1;
    if (pos < text.size() && text[pos] == '#') {
      // The helper has already appended its output, so only the position moves.
      if (std::size_t used = numeric_reference(text, pos, out)) {
        pos += used;
        continue;
      }
      out += '&';
      continue;
    }
    const std::size_t length = reference_name_length(text, pos);
    if (length == 0) {
      out += '&';
      continue;
    }
    const std::string_view name = text.substr(pos, length);
    if (const char* value = find_entity(name)) {
      out += value;
      pos += length;
      continue;
    }
    // The longest known name (of two or more bytes) that starts the reference, as
    // legacy references without ";" ("&ampfoo") are read.
    bool found = false;
    // The full name has just failed, so the search starts one byte shorter. For "&ampfoo;" it
    // tries "ampfoo", "ampfo", "ampf" and then "amp", giving "&foo;". A one-byte name skips the
    // loop.
    for (std::size_t prefix = length - 1; prefix >= 2; --prefix) {
      if (const char* value = find_entity(name.substr(0, prefix))) {
        out += value;
        out.append(name.substr(prefix));
        found = true;
        break;
      }
    }
    if (!found) out.append("&").append(name);
    pos += length;
  }
  return out;
}

}  // namespace corvane::signals
