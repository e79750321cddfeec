#include "corvane/platform/unicode.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/normalizer2.h>
#include <unicode/stringpiece.h>
#include <unicode/uchar.h>

#include <algorithm>

#include "corvane/platform/error.h"

namespace corvane::platform {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool is_ascii(std::string_view text) {
  // Word-at-a-time would be faster still; byte loop is vectorised by the compiler.
  unsigned char acc = 0;
  for (char c : text) acc |= static_cast<unsigned char>(c);
  return acc < 0x80;
}

bool is_cont(unsigned char b) { return (b & 0xC0) == 0x80; }

// Decodes one sequence at pos. Returns the code point, or kReplacement with
// `bad` set; `len` is the number of bytes consumed (the maximal bad part when bad).
char32_t decode_at(std::string_view s, std::size_t pos, std::size_t& len, bool& bad) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  const std::size_t left = s.size() - pos;
  const unsigned char b0 = p[0];
  bad = false;
  if (b0 < 0x80) {
    len = 1;
    return b0;
  }
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    len = 1;
    bad = true;
    return kReplacement;
  }
  std::size_t i = 1;
  for (; i <= need; ++i) {
    if (i >= left) break;
    const unsigned char b = p[i];
    if (i == 1 ? (b < lo || b > hi) : !is_cont(b)) break;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (i <= need) {
    len = i;
    bad = true;
    return kReplacement;
  }
  len = need + 1;
  return cp;
}

const icu::Normalizer2& nfkc_instance() {
  static const icu::Normalizer2* instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFKCInstance(status);
    if (U_FAILURE(status) || n == nullptr) {
      throw Error(std::string("ICU NFKC normalizer unavailable: ") + u_errorName(status));
    }
    return n;
  }();
  return *instance;
}

// ICU's UTF-8 functions want well-formed input; repair only when needed.
template <typename Fn>
std::string run_icu(std::string_view text, Fn&& fn) {
  std::string repaired;
  if (!is_valid_utf8(text)) {
    repaired = repair_utf8(text);
    text = repaired;
  }
  std::string out;
  out.reserve(text.size() + text.size() / 8 + 4);
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  fn(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink, status);
  if (U_FAILURE(status)) throw Error(std::string("ICU text operation failed: ") + u_errorName(status));
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
  }
  return out;
}

template <typename Pred>
bool all_of_text(std::string_view text, Pred pred) {
  if (text.empty()) return false;
  for (char32_t cp : CodePoints(text)) {
    if (!pred(cp)) return false;
  }
  return true;
}

}  // namespace

// ---- validity and code points ----

bool is_valid_utf8(std::string_view text) {
  std::size_t pos = 0;
  const std::size_t n = text.size();
  while (pos < n) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    std::size_t len;
    bool bad;
    decode_at(text, pos, len, bad);
    if (bad) return false;
    pos += len;
  }
  return true;
}

std::string repair_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t len;
    bool bad;
    decode_at(text, pos, len, bad);
    if (bad) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(text.data() + pos, len);
    }
    pos += len;
  }
  return out;
}

char32_t decode_utf8(std::string_view text, std::size_t& pos) {
  if (pos >= text.size()) return 0;
  std::size_t len;
  bool bad;
  const char32_t cp = decode_at(text, pos, len, bad);
  pos += len;
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp >= 0xD800 && (cp <= 0xDFFF || cp > 0x10FFFF)) cp = kReplacement;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string to_utf8(std::u32string_view cps) {
  std::string out;
  out.reserve(cps.size());
  for (char32_t cp : cps) append_utf8(out, cp);
  return out;
}

std::u32string to_code_points(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (char32_t cp : CodePoints(text)) out.push_back(cp);
  return out;
}

std::size_t code_point_length(std::string_view text) {
  std::size_t count = 0;
  std::size_t pos = 0;
  const std::size_t n = text.size();
  while (pos < n) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
    } else {
      decode_utf8(text, pos);
    }
    ++count;
  }
  return count;
}

std::size_t byte_offset_of_code_point(std::string_view text, std::size_t index) {
  std::size_t pos = 0;
  const std::size_t n = text.size();
  while (index > 0 && pos < n) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
    } else {
      decode_utf8(text, pos);
    }
    --index;
  }
  return pos;
}

std::string_view substr_code_points(std::string_view text, std::size_t start, std::size_t count) {
  const std::size_t from = byte_offset_of_code_point(text, start);
  std::string_view rest = text.substr(from);
  if (count == std::string_view::npos) return rest;
  return rest.substr(0, byte_offset_of_code_point(rest, count));
}

// ---- normalization and case ----

std::string nfkc(std::string_view text) {
  if (is_ascii(text)) return std::string(text);
  const icu::Normalizer2& norm = nfkc_instance();
  return run_icu(text, [&](icu::StringPiece sp, icu::ByteSink& sink, UErrorCode& status) {
    norm.normalizeUTF8(0, sp, sink, nullptr, status);
  });
}

std::string lower(std::string_view text) {
  if (is_ascii(text)) return ascii_lower(text);
  return run_icu(text, [](icu::StringPiece sp, icu::ByteSink& sink, UErrorCode& status) {
    // The root locale: no Turkish or Lithuanian rules, final sigma applied.
    icu::CaseMap::utf8ToLower("", 0, sp, sink, nullptr, status);
  });
}

std::string upper(std::string_view text) {
  if (is_ascii(text)) return ascii_upper(text);
  return run_icu(text, [](icu::StringPiece sp, icu::ByteSink& sink, UErrorCode& status) {
    icu::CaseMap::utf8ToUpper("", 0, sp, sink, nullptr, status);
  });
}

std::string casefold(std::string_view text) {
  if (is_ascii(text)) return ascii_lower(text);
  return run_icu(text, [](icu::StringPiece sp, icu::ByteSink& sink, UErrorCode& status) {
    icu::CaseMap::utf8Fold(U_FOLD_CASE_DEFAULT, sp, sink, nullptr, status);
  });
}

// ---- character categories and classes ----

std::string_view general_category(char32_t cp) {
  // Indexed by UCharCategory.
  static constexpr std::string_view kNames[] = {
      "Cn", "Lu", "Ll", "Lt", "Lm", "Lo", "Mn", "Me", "Mc", "Nd", "Nl", "No", "Zs", "Zl", "Zp",
      "Cc", "Cf", "Co", "Cs", "Pd", "Ps", "Pe", "Pc", "Po", "Sm", "Sc", "Sk", "So", "Pi", "Pf"};
  if (cp > 0x10FFFF) return "Cn";
  const auto type = static_cast<std::size_t>(u_charType(static_cast<UChar32>(cp)));
  return type < std::size(kNames) ? kNames[type] : "Cn";
}

bool is_alpha(char32_t cp) {
  if (cp < 0x80) return (cp | 0x20) >= 'a' && (cp | 0x20) <= 'z';
  if (cp > 0x10FFFF) return false;
  return (U_GET_GC_MASK(static_cast<UChar32>(cp)) & U_GC_L_MASK) != 0;
}

bool is_decimal(char32_t cp) {
  if (cp < 0x80) return cp >= '0' && cp <= '9';
  if (cp > 0x10FFFF) return false;
  return u_charType(static_cast<UChar32>(cp)) == U_DECIMAL_DIGIT_NUMBER;
}

bool is_digit(char32_t cp) {
  if (cp < 0x80) return cp >= '0' && cp <= '9';
  if (cp > 0x10FFFF) return false;
  const int type = u_getIntPropertyValue(static_cast<UChar32>(cp), UCHAR_NUMERIC_TYPE);
  return type == U_NT_DECIMAL || type == U_NT_DIGIT;
}

bool is_numeric(char32_t cp) {
  if (cp < 0x80) return cp >= '0' && cp <= '9';
  if (cp > 0x10FFFF) return false;
  return u_getIntPropertyValue(static_cast<UChar32>(cp), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool is_alnum(char32_t cp) {
  if (cp < 0x80) return is_alpha(cp) || is_decimal(cp);
  return is_alpha(cp) || is_numeric(cp);
}

bool is_space(char32_t cp) {
  // Python's set: bidirectional class WS, B or S, or category Zs. It has been
  // stable across Unicode versions; the tests check it against ICU's tables.
  if (cp < 0x80) return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20);
  switch (cp) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

bool is_word_char(char32_t cp) { return cp == '_' || is_alnum(cp); }

bool is_alpha(std::string_view text) { return all_of_text(text, [](char32_t c) { return is_alpha(c); }); }
bool is_decimal(std::string_view text) {
  return all_of_text(text, [](char32_t c) { return is_decimal(c); });
}
bool is_digit(std::string_view text) { return all_of_text(text, [](char32_t c) { return is_digit(c); }); }
bool is_numeric(std::string_view text) {
  return all_of_text(text, [](char32_t c) { return is_numeric(c); });
}
bool is_alnum(std::string_view text) { return all_of_text(text, [](char32_t c) { return is_alnum(c); }); }
bool is_space(std::string_view text) { return all_of_text(text, [](char32_t c) { return is_space(c); }); }

// ---- white space ----

std::string_view lstrip(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    if (!is_space(decode_utf8(text, next))) break;
    pos = next;
  }
  return text.substr(pos);
}

std::string_view rstrip(std::string_view text) {
  std::size_t end = 0;  // end of the last non-space character
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (!is_space(decode_utf8(text, pos))) end = pos;
  }
  return text.substr(0, end);
}

std::string_view strip(std::string_view text) { return rstrip(lstrip(text)); }

std::string_view strip_chars(std::string_view text, std::string_view chars) {
  const std::u32string set = to_code_points(chars);
  auto in_set = [&](char32_t cp) { return std::find(set.begin(), set.end(), cp) != set.end(); };
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t next = start;
    if (!in_set(decode_utf8(text, next))) break;
    start = next;
  }
  std::size_t end = start;
  std::size_t pos = start;
  while (pos < text.size()) {
    if (!in_set(decode_utf8(text, pos))) end = pos;
  }
  return text.substr(start, end - start);
}

std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  std::size_t word_start = std::string_view::npos;
  while (pos < text.size()) {
    const std::size_t here = pos;
    const bool space = is_space(decode_utf8(text, pos));
    if (space) {
      if (word_start != std::string_view::npos) {
        parts.push_back(text.substr(word_start, here - word_start));
        word_start = std::string_view::npos;
      }
    } else if (word_start == std::string_view::npos) {
      word_start = here;
    }
  }
  if (word_start != std::string_view::npos) parts.push_back(text.substr(word_start));
  return parts;
}

std::string collapse_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  bool pending_blank = false;
  while (pos < text.size()) {
    const std::size_t here = pos;
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80 && byte > 0x20) {
      // Plain ASCII run: copy it whole.
      if (pending_blank) {
        out.push_back(' ');
        pending_blank = false;
      }
      while (pos < text.size() && static_cast<unsigned char>(text[pos]) < 0x80 &&
             static_cast<unsigned char>(text[pos]) > 0x20) {
        ++pos;
      }
      out.append(text.data() + here, pos - here);
      continue;
    }
    const char32_t cp = decode_utf8(text, pos);
    if (is_space(cp)) {
      pending_blank = !out.empty();
      continue;
    }
    if (pending_blank) {
      out.push_back(' ');
      pending_blank = false;
    }
    if (cp == kReplacement) {
      append_utf8(out, cp);
    } else {
      out.append(text.data() + here, pos - here);
    }
  }
  return out;
}

std::string unify_line_ends(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace corvane::platform
