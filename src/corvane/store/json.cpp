/*
 * Writes JSON values as compact text and reads such text back. Writing is one recursive pass that
 * appends to a string, with map keys in order and ill-formed UTF-8 replaced. Reading moves a
 * single cursor forward through the text and either builds values or notes where the top-level
 * items stand; a step returns false at the first mistake, which the public functions turn into an
 * empty result or the caller's fallback. The indented form is laid out from the compact text, so
 * both agree on key order and numbers.
 */
#include "corvane/store/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

namespace corvane::store {
namespace {

using json = nlohmann::json;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
// Bounds the reader's recursion and so its use of the stack: 1000 nested lists are read, 1001 are
// refused. The writer has no such limit.
constexpr int kMaxDepth = 1000;

// Length of the well-formed UTF-8 sequence starting at p (a non-ASCII lead byte),
// or, negated, the length of its maximal ill-formed subpart (at least 1).
int utf8_sequence(const unsigned char* p, const unsigned char* end) {
  unsigned char c = p[0];
  int need;
  // These bounds hold for the second byte alone. The narrower ones set below for E0 and F0 shut
  // out overlong forms, ED shuts out surrogates, and F4 shuts out values above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    // Continuation bytes, C0, C1 and F5 to FF cannot start a sequence, so each is a bad subpart of
    // its own.
    return -1;
  }
  for (int i = 1; i <= need; ++i) {
    // The bytes before position i were good, so i is the length to replace. E3 81 41 gives -2: one
    // U+FFFD stands for E3 81, and 41 is then read as a character of its own.
    if (p + i >= end) return -i;
    unsigned char b = p[i];
    if (b < lo || b > hi) return -i;
    // From the third byte on, the full continuation range applies again.
    lo = 0x80;
    hi = 0xBF;
  }
  return need + 1;
}

// The text with each ill-formed UTF-8 sequence replaced by U+FFFD.
std::string repaired_utf8(std::string_view s) {
  std::string out;
  // A replacement takes three bytes, so text with many bad bytes can outgrow this and reallocate.
  out.reserve(s.size() + 8);
  auto* p = reinterpret_cast<const unsigned char*>(s.data());
  auto* end = p + s.size();
  while (p < end) {
    int n = *p < 0x80 ? 1 : utf8_sequence(p, end);
    if (n > 0) {
      out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
      p += n;
    } else {
      out.append(kReplacement);
      p += -n;
    }
  }
  return out;
}

// 0 = plain byte, 1 = needs an escape (control, quote, backslash), 2 = non-ASCII.
struct CharClasses {
  unsigned char cls[256];
  constexpr CharClasses() : cls{} {
    // 0x7F falls in the plain class and is written as it stands.
    for (int i = 0; i < 256; ++i) cls[i] = i < 0x20 ? 1 : (i >= 0x80 ? 2 : 0);
    cls[static_cast<unsigned char>('"')] = 1;
    cls[static_cast<unsigned char>('\\')] = 1;
  }
};
constexpr CharClasses kClasses;

// Returns whether any ill-formed UTF-8 had to be replaced.
bool write_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  bool repaired = false;
  out.push_back('"');
  auto* begin = reinterpret_cast<const unsigned char*>(s.data());
  auto* p = begin;
  auto* end = begin + s.size();
  // Marks the first byte not yet copied. Plain bytes and well-formed sequences only move p, so a
  // string without escapes or repairs is copied by one append at the end.
  auto* run = p;
  auto flush = [&](const unsigned char* upto) {
    if (upto > run) out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(upto - run));
  };
  while (p < end) {
    // Eight plain ASCII bytes at a time: none >= 0x80, < 0x20, '"' or '\\'.
    while (end - p >= 8) {
      std::uint64_t w;
      // Copied through memcpy because p need not be aligned for a 64-bit read.
      std::memcpy(&w, p, 8);
      constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
      // Subtracting 0x20 sets the high bit of a byte below 0x20 (0x0A becomes 0xEA), and the high
      // bits of w itself catch non-ASCII bytes. A borrow can mark a neighbouring byte as well, but
      // it starts at a real hit, so a zero result still means that all eight are plain.
      std::uint64_t special = (w | ((w - kOnes * 0x20) & ~w)) & kHigh;
      // The XOR turns the sought character into a zero byte, and subtracting 1 from zero gives
      // 0xFF with its high bit set.
      std::uint64_t q = w ^ (kOnes * '"'), b = w ^ (kOnes * '\\');
      special |= ((q - kOnes) & ~q & kHigh) | ((b - kOnes) & ~b & kHigh);
      if (special) break;
      p += 8;
    }
    // Reached when the eight-byte steps used up the text exactly, as with 16 plain characters;
    // reading *p would then go past the end.
    if (p >= end) break;
    unsigned char c = *p;
    unsigned char k = kClasses.cls[c];
    if (k == 0) {
      ++p;
      continue;
    }
    if (k == 2) {
      // A run of non-ASCII characters; three-byte ones (most Japanese text) checked
      // inline.
      do {
        c = *p;
        // Applies the same bounds as utf8_sequence for three bytes; what fails here is passed to
        // that function, which decides how much to replace.
        if ((c & 0xF0) == 0xE0 && end - p >= 3 && (p[1] & 0xC0) == 0x80 && (p[2] & 0xC0) == 0x80 &&
            (c != 0xE0 || p[1] >= 0xA0) && (c != 0xED || p[1] < 0xA0)) {
          p += 3;
          // In a do loop this goes to the condition, so the end and the non-ASCII test are checked
          // before the next character.
          continue;
        }
        int n = utf8_sequence(p, end);
        if (n > 0) {
          p += n;
          continue;
        }
        // The good bytes before the bad ones must go out first, then the replacement, and run must
        // restart behind the bad bytes or they would be copied too.
        flush(p);
        out.append(kReplacement);
        repaired = true;
        p += -n;
        run = p;
      } while (p < end && *p >= 0x80);
      continue;
    }
    flush(p);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      default: {
        char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, 6);
      }
    }
    ++p;
    run = p;
  }
  flush(p);
  out.push_back('"');
  return repaired;
}

// Shortest round-trip digits laid out as a Python float repr: positional for decimal
// exponents -4..15 (always with a fraction), else d.ddde±XX.
void write_double(std::string& out, double v) {
  // JSON has no form for NaN and the infinities; the bare words written here are the ones the
  // Reader accepts, so such values survive a round trip.
  if (std::isnan(v)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(v)) {
    out.append(v < 0 ? "-Infinity" : "Infinity");
    return;
  }
  char buf[40];
  // Without a precision, to_chars gives the fewest digits that read back as the same double.
  // 1234.5 comes out as 1.2345e+03, from which the loop below collects the digits 12345 and the
  // exponent 3.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const char* p = buf;
  const char* end = res.ptr;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  char digits[24];
  int nd = 0;
  while (p < end && *p != 'e') {
    if (*p != '.') digits[nd++] = *p;
    ++p;
  }
  int exp = 0;
  // from_chars does not accept a plus sign, so it is stepped over; a minus sign is left for it to
  // read.
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), end, exp);
  if (exp >= -4 && exp < 16) {
    if (exp >= 0) {
      int int_len = exp + 1;
      // Zeros fill up a whole part longer than the digits: 100 has the single digit 1 and exponent
      // 2 and becomes 100.0, while 12345 with exponent 3 becomes 1234.5.
      for (int i = 0; i < int_len; ++i) out.push_back(i < nd ? digits[i] : '0');
      out.push_back('.');
      if (nd > int_len) {
        out.append(digits + int_len, static_cast<std::size_t>(nd - int_len));
      } else {
        out.push_back('0');
      }
    } else {
      out.append("0.");
      // For 0.00012 the digits are 12 and the exponent is -4, so three zeros follow the point.
      out.append(static_cast<std::size_t>(-exp - 1), '0');
      out.append(digits, static_cast<std::size_t>(nd));
    }
    return;
  }
  // The exponent form leaves out the point when there is one digit and pads the exponent to two:
  // 1e+16, 1.5e-07.
  out.push_back(digits[0]);
  if (nd > 1) {
    out.push_back('.');
    out.append(digits + 1, static_cast<std::size_t>(nd - 1));
  }
  out.push_back('e');
  out.push_back(exp < 0 ? '-' : '+');
  int a = exp < 0 ? -exp : exp;
  if (a < 10) out.push_back('0');
  char eb[8];
  auto er = std::to_chars(eb, eb + sizeof eb, a);
  out.append(eb, er.ptr);
}

template <typename Int>
void write_int(std::string& out, Int v) {
  // The longest 64-bit integers take 20 characters, so the buffer cannot be too small.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// Appends the value to out and calls itself for list elements and map members. A discarded value
// is written as null, so the output stays readable.
void write_value(std::string& out, const json& v) {
  switch (v.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
      out.append("null");
      return;
    case json::value_t::boolean:
      out.append(v.get<bool>() ? "true" : "false");
      return;
    case json::value_t::number_integer:
      write_int(out, v.get<json::number_integer_t>());
      return;
    case json::value_t::number_unsigned:
      write_int(out, v.get<json::number_unsigned_t>());
      return;
    case json::value_t::number_float:
      write_double(out, v.get<json::number_float_t>());
      return;
    case json::value_t::string:
      write_string(out, v.get_ref<const json::string_t&>());
      return;
    case json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : v.get_ref<const json::array_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        write_value(out, item);
      }
      out.push_back(']');
      return;
    }
    case json::value_t::binary: {
      // Such a value holds the digits of a number and is written bare, without quotes. Other
      // binary data becomes a list of its byte values, so the bytes 1 and 255 give [1,255].
      if (is_big_integer(v)) {
        const auto& digits = v.get_binary();
        out.append(digits.begin(), digits.end());
        return;
      }
      out.push_back('[');
      bool first = true;
      for (auto byte : v.get_binary()) {
        if (!first) out.push_back(',');
        first = false;
        write_int(out, static_cast<unsigned>(byte));
      }
      out.push_back(']');
      return;
    }
    case json::value_t::object: {
      const auto& obj = v.get_ref<const json::object_t&>();
      // The map's byte order is code-point order for valid UTF-8. A key that had to
      // be repaired may sort elsewhere, so then the object is redone sorted by the
      // repaired keys.
      const std::size_t start = out.size();
      out.push_back('{');
      bool first = true;
      bool repaired = false;
      for (const auto& [key, item] : obj) {
        if (!first) out.push_back(',');
        first = false;
        // The key's bad bytes are already replaced in out by now, but its place in the order may
        // be wrong, so the loop gives up this attempt.
        if (write_string(out, key)) {
          repaired = true;
          break;
        }
        out.push_back(':');
        write_value(out, item);
      }
      if (repaired) {
        // Cuts off the half-written object, including the members that were fine, before it is
        // written again.
        out.resize(start);
        out.push_back('{');
        std::vector<std::pair<std::string, const json*>> entries;
        entries.reserve(obj.size());
        for (const auto& [key, item] : obj) entries.emplace_back(repaired_utf8(key), &item);
        // Two different keys can become equal by repair. Both are written, and the stable sort
        // leaves them in the map's order.
        std::stable_sort(entries.begin(), entries.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        first = true;
        for (const auto& [key_text, item] : entries) {
          if (!first) out.push_back(',');
          first = false;
          write_string(out, key_text);
          out.push_back(':');
          write_value(out, *item);
        }
      }
      out.push_back('}');
      return;
    }
  }
}

// Strict JSON reader building nlohmann values directly.
class Reader {
 public:
  // Holds pointers into the text and no copy of it, so the text must outlive the reader.
  explicit Reader(std::string_view text)
      : p_(text.data()), end_(text.data() + text.size()) {}

  // Blanks are allowed around the value; anything else left behind it makes the whole document
  // fail.
  bool parse_document(json& out) {
    skip_ws();
    if (!parse_value(out, 0)) return false;
    skip_ws();
    return p_ == end_;
  }

  // Checks the document as parse_document does, building only the keys of a
  // top-level map, and notes where each top-level element or member value stands.
  bool outline_document(JsonOutline& out) {
    skip_ws();
    if (p_ >= end_) return false;
    // Anything that opens neither a list nor a map is checked as a single value and leaves items
    // and keys empty.
    out.kind = *p_ == '[' ? JsonOutline::Kind::list : *p_ == '{' ? JsonOutline::Kind::map : JsonOutline::Kind::other;
    const bool read = out.kind == JsonOutline::Kind::other
                          ? skip_value(0)
                          : walk_container(true, [&](const std::string& key) {
                              // walk_container has already skipped the blanks, so the view runs
                              // from the first to the last byte of the value. It points into the
                              // caller's text.
                              const char* start = p_;
                              // Starts at depth 1 because the top-level container already counts
                              // as one level, which gives the same nesting limit as
                              // parse_document.
                              if (!skip_value(1)) return false;
                              const std::string_view item(start, static_cast<std::size_t>(p_ - start));
                              if (out.kind == JsonOutline::Kind::list) {
                                out.items.push_back(item);
                                return true;
                              }
                              // A repeated key: the last wins.
                              auto found = std::find(out.keys.begin(), out.keys.end(), key);
                              if (found != out.keys.end()) {
                                // Keeps keys and items parallel by reusing the first slot:
                                // {"a":1,"b":2,"a":3} gives the keys a, b and the items 3, 2.
                                out.items[static_cast<std::size_t>(found - out.keys.begin())] = item;
                              } else {
                                out.keys.push_back(key);
                                out.items.push_back(item);
                              }
                              return true;
                            });
    if (!read) return false;
    skip_ws();
    return p_ == end_;
  }

 private:
  // The next unread byte. The text need not end in a zero byte, so reads are checked against end_
  // first.
  const char* p_;
  const char* end_;

  void skip_ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  // Moves only on a full match and does not look at what follows. For "truex" it succeeds, and the
  // caller then fails on the x.
  bool match(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size()) return false;
    if (std::memcmp(p_, word.data(), word.size()) != 0) return false;
    p_ += word.size();
    return true;
  }

  // Expects the blanks before the value to be skipped. The depth is the number of containers
  // around the value, so only a list or map adds one.
  bool parse_value(json& out, int depth) {
    if (p_ >= end_) return false;
    switch (*p_) {
      case '{': return parse_object(out, depth + 1);
      case '[': return parse_array(out, depth + 1);
      case '"': {
        std::string s;
        if (!parse_string(s)) return false;
        out = std::move(s);
        return true;
      }
      case 't':
        if (!match("true")) return false;
        out = true;
        return true;
      case 'f':
        if (!match("false")) return false;
        out = false;
        return true;
      case 'n':
        if (!match("null")) return false;
        out = nullptr;
        return true;
      case 'N':
        if (!match("NaN")) return false;
        out = std::numeric_limits<double>::quiet_NaN();
        return true;
      case 'I':
        if (!match("Infinity")) return false;
        out = std::numeric_limits<double>::infinity();
        return true;
      case '-':
        // The sign is passed before matching, because the word itself is compared without it.
        if (p_ + 1 < end_ && p_[1] == 'I') {
          ++p_;
          if (!match("Infinity")) return false;
          out = -std::numeric_limits<double>::infinity();
          return true;
        }
        return parse_number(out);
      default:
        if (*p_ >= '0' && *p_ <= '9') return parse_number(out);
        return false;
    }
  }

  // Walks the list or map at the current position: `item` reads each element, or
  // each member's value with its key (parsed into text only when `keep_keys`).
  template <typename Item>
  bool walk_container(bool keep_keys, Item item) {
    const bool map = *p_ == '{';
    const char close = map ? '}' : ']';
    ++p_;
    skip_ws();
    // Emptiness is settled here because the loop below demands an item each time round. That is
    // also why [1,] is refused: after the comma, the closing bracket is not a value.
    if (p_ < end_ && *p_ == close) {
      ++p_;
      return true;
    }
    std::string key;
    while (true) {
      skip_ws();
      if (map) {
        if (p_ >= end_ || *p_ != '"') return false;
        key.clear();
        // With keep_keys off the key is checked but stays empty, as it does for a list.
        if (keep_keys ? !parse_string(key) : !skip_string()) return false;
        skip_ws();
        if (p_ >= end_ || *p_ != ':') return false;
        ++p_;
        skip_ws();
      }
      if (!item(static_cast<const std::string&>(key))) return false;
      skip_ws();
      if (p_ >= end_) return false;
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ == close) {
        ++p_;
        return true;
      }
      return false;
    }
  }

  // parse_value without building anything.
  bool skip_value(int depth) {
    if (p_ >= end_) return false;
    switch (*p_) {
      case '{':
      case '[':
        if (depth + 1 > kMaxDepth) return false;
        return walk_container(false, [&](const std::string&) { return skip_value(depth + 1); });
      case '"': return skip_string();
      case 't': return match("true");
      case 'f': return match("false");
      case 'n': return match("null");
      case 'N': return match("NaN");
      case 'I': return match("Infinity");
      case '-':
        if (p_ + 1 < end_ && p_[1] == 'I') {
          ++p_;
          return match("Infinity");
        }
        return scan_number().has_value();
      default:
        if (*p_ >= '0' && *p_ <= '9') return scan_number().has_value();
        return false;
    }
  }

  // parse_string without building the text: the same escapes are refused.
  bool skip_string() {
    ++p_;
    while (true) {
      if (p_ >= end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c != '\\') {
        ++p_;  // ill-formed UTF-8 is repaired, never refused
        continue;
      }
      ++p_;
      if (p_ >= end_) return false;
      const char e = *p_++;
      if (e == 'u') {
        unsigned cp = 0;
        // The digits are checked but not the pairing of surrogates, since parse_string replaces a
        // lone one instead of refusing it.
        if (!read_hex4(cp)) return false;
      } else if (std::strchr("\"\\/bfnrt", e) == nullptr || e == '\0') {
        return false;
      }
    }
  }

  // The depth already includes this object and is passed on as it is, since parse_value adds the
  // next level.
  bool parse_object(json& out, int depth) {
    if (depth > kMaxDepth) return false;
    ++p_;  // '{'
    out = json::object();
    auto& obj = out.get_ref<json::object_t&>();
    skip_ws();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    std::string key;
    while (true) {
      skip_ws();
      if (p_ >= end_ || *p_ != '"') return false;
      key.clear();
      if (!parse_string(key)) return false;
      skip_ws();
      if (p_ >= end_ || *p_ != ':') return false;
      ++p_;
      skip_ws();
      json item;
      if (!parse_value(item, depth)) return false;
      obj.insert_or_assign(key, std::move(item));  // a repeated key: the last wins
      skip_ws();
      if (p_ >= end_) return false;
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ == '}') {
        ++p_;
        return true;
      }
      return false;
    }
  }

  bool parse_array(json& out, int depth) {
    if (depth > kMaxDepth) return false;
    ++p_;  // '['
    out = json::array();
    auto& arr = out.get_ref<json::array_t&>();
    skip_ws();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    while (true) {
      skip_ws();
      arr.emplace_back();
      // Reads straight into the new last element. The list does not grow until this returns, so
      // the reference stays valid; after a failure the partial list is dropped by read_document.
      if (!parse_value(arr.back(), depth)) return false;
      skip_ws();
      if (p_ >= end_) return false;
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ == ']') {
        ++p_;
        return true;
      }
      return false;
    }
  }

  static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Reads four hex digits of either case, so 00e9 gives 0xE9. The position moves only when all
  // four are good.
  bool read_hex4(unsigned& cp) {
    if (end_ - p_ < 4) return false;
    cp = 0;
    for (int i = 0; i < 4; ++i) {
      int h = hex_value(p_[i]);
      if (h < 0) return false;
      cp = (cp << 4) | static_cast<unsigned>(h);
    }
    p_ += 4;
    return true;
  }

  // Expects a code point that is no surrogate and at most U+10FFFF, which parse_string sees to.
  // U+3042 takes the three-byte form and gives E3 81 82.
  static void append_utf8(std::string& s, unsigned cp) {
    if (cp < 0x80) {
      s.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      s.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      s.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // At the opening quote; appends the decoded text to s.
  bool parse_string(std::string& s) {
    ++p_;
    // Start of the bytes not yet copied to s. flush leaves it alone, so whoever calls flush and
    // goes on must set it again.
    const char* run = p_;
    auto flush = [&] {
      if (p_ > run) s.append(run, static_cast<std::size_t>(p_ - run));
    };
    while (true) {
      if (p_ >= end_) return false;
      auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        flush();
        ++p_;
        return true;
      }
      if (c < 0x20) return false;  // control characters must be escaped
      if (c < 0x80 && c != '\\') {
        ++p_;
        continue;
      }
      if (c >= 0x80) {
        int n = utf8_sequence(reinterpret_cast<const unsigned char*>(p_),
                              reinterpret_cast<const unsigned char*>(end_));
        if (n > 0) {
          p_ += n;
          continue;
        }
        flush();
        s.append(kReplacement);
        p_ += -n;
        run = p_;
        continue;
      }
      // backslash
      flush();
      ++p_;
      if (p_ >= end_) return false;
      char e = *p_++;
      switch (e) {
        case '"': s.push_back('"'); break;
        case '\\': s.push_back('\\'); break;
        case '/': s.push_back('/'); break;
        case 'b': s.push_back('\b'); break;
        case 'f': s.push_back('\f'); break;
        case 'n': s.push_back('\n'); break;
        case 'r': s.push_back('\r'); break;
        case 't': s.push_back('\t'); break;
        case 'u': {
          unsigned cp;
          if (!read_hex4(cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            unsigned lo = 0;
            const char* save = p_;
            if (end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
              p_ += 2;
              if (!read_hex4(lo)) return false;
              if (lo >= 0xDC00 && lo <= 0xDFFF) {
                // Each half of the pair carries ten bits: D83D and DE00 give 0x10000 + 0xF400 +
                // 0x200, which is U+1F600.
                cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
              } else {
                p_ = save;  // the next escape stands by itself
                cp = 0xFFFD;
              }
            } else {
              cp = 0xFFFD;
            }
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            cp = 0xFFFD;  // a lone surrogate has no UTF-8 form
          }
          append_utf8(s, cp);
          break;
        }
        default:
          return false;
      }
      // The escape's own characters must not be copied, so the next run begins behind them.
      run = p_;
    }
  }

  // Moves past a number's text; whether it is written as a float, or nothing
  // (and the position unchanged) when no number stands here.
  std::optional<bool> scan_number() {
    // The caller has made sure that a byte stands here, so the first read needs no check.
    const char* start = p_;
    if (*p_ == '-') ++p_;
    if (p_ >= end_) {
      p_ = start;
      return std::nullopt;
    }
    if (*p_ == '0') {
      // A leading zero ends the whole part. For 012 the scan stops after the 0, and the caller
      // then fails on the 1.
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    } else {
      p_ = start;
      return std::nullopt;
    }
    bool is_float = false;
    // The point belongs to the number only with a digit behind it; for "1." the scan stops before
    // the point, which the caller refuses.
    if (p_ + 1 < end_ && *p_ == '.' && p_[1] >= '0' && p_[1] <= '9') {
      is_float = true;
      p_ += 2;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      // Looks ahead without moving p_, so an exponent without digits, as in 1e+, stays unread and
      // fails in the caller.
      const char* q = p_ + 1;
      if (q < end_ && (*q == '+' || *q == '-')) ++q;
      if (q < end_ && *q >= '0' && *q <= '9') {
        is_float = true;
        while (q < end_ && *q >= '0' && *q <= '9') ++q;
        p_ = q;
      }
    }
    return is_float;
  }

  bool parse_number(json& out) {
    const char* start = p_;
    const std::optional<bool> is_float = scan_number();
    if (!is_float) return false;
    if (!*is_float) {
      if (*start == '-') {
        long long v = 0;
        auto r = std::from_chars(start, p_, v);
        // A value below the 64-bit range fails this test and falls through to the form that keeps
        // the digits.
        if (r.ec == std::errc() && r.ptr == p_) {
          out = static_cast<json::number_integer_t>(v);
          return true;
        }
      } else {
        unsigned long long v = 0;
        auto r = std::from_chars(start, p_, v);
        if (r.ec == std::errc() && r.ptr == p_) {
          // Values up to 9223372036854775807 are stored as signed, like negative ones; the
          // unsigned type is left for those from 9223372036854775808 to 18446744073709551615.
          if (v <= static_cast<unsigned long long>(std::numeric_limits<long long>::max())) {
            out = static_cast<json::number_integer_t>(v);
          } else {
            out = static_cast<json::number_unsigned_t>(v);
          }
          return true;
        }
      }
      // Beyond 64 bits: kept as its digits, which the writer gives back unchanged.
      out = json::binary(json::binary_t::container_type(start, p_), BIG_INTEGER_SUBTYPE);
      return true;
    }
    double d = 0;
    auto r = std::from_chars(start, p_, d);
    if (r.ec == std::errc::result_out_of_range) {
      // from_chars leaves d untouched when the value is out of range, and strtod needs text ending
      // in a zero byte, hence the copy. 1e400 becomes infinity this way.
      std::string copy(start, p_);
      d = std::strtod(copy.c_str(), nullptr);  // gives ±HUGE_VAL or a tiny value / zero
    } else if (r.ec != std::errc() || r.ptr != p_) {
      return false;
    }
    out = d;
    return true;
  }
};

}  // namespace

// The subtype tells the digits of a large number from ordinary binary data; has_subtype comes
// first because binary data may carry none.
bool is_big_integer(const nlohmann::json& value) {
  return value.is_binary() && value.get_binary().has_subtype() && value.get_binary().subtype() == BIG_INTEGER_SUBTYPE;
}

namespace {

// What a reader's pass gives, or nothing for malformed text; only running out of
// memory passes on.
template <typename Out>
std::optional<Out> read_document(std::string_view text, bool (Reader::*pass)(Out&)) {
  try {
    Out out;
    Reader reader(text);
    // A failed pass may leave out half filled, so it is dropped here and not handed on.
    if (!(reader.*pass)(out)) return std::nullopt;
    return out;
  } catch (const std::bad_alloc&) {
    // Caught ahead of std::exception, from which it derives; otherwise a lack of memory would look
    // like malformed text.
    throw;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

// The items are views into the text, so the caller must keep that text alive as long as it uses
// the outline.
std::optional<JsonOutline> outline_json(std::string_view text) {
  return read_document<JsonOutline>(text, &Reader::outline_document);
}

void json_dump_to(std::string& out, const nlohmann::json& value) { write_value(out, value); }

std::string json_dumps(const nlohmann::json& value) {
  std::string out;
  out.reserve(256);
  write_value(out, value);
  return out;
}

std::optional<nlohmann::json> try_json_loads(std::string_view text) {
  return read_document<json>(text, &Reader::parse_document);
}

// Absent, empty and malformed text all give the fallback. The text null is valid and gives a JSON
// null instead.
nlohmann::json json_loads(std::optional<std::string_view> text, nlohmann::json fallback) {
  if (!text || text->empty()) return fallback;
  auto parsed = try_json_loads(*text);
  if (!parsed) return fallback;
  return std::move(*parsed);
}

std::string json_dumps_indented(const nlohmann::json& value) {
  // The canonical writer decides key order, numbers and invalid UTF-8; this only
  // lays its compact text out: one item a line, two blanks an indent, ": ".
  std::string compact = store::json_dumps(value);
  std::string out;
  out.reserve(compact.size() * 2);
  int depth = 0;
  // Inside a string, brackets, commas and colons are content and must be copied without any
  // layout.
  bool in_text = false;
  auto newline = [&](int level) {
    out += '\n';
    out.append(static_cast<size_t>(level) * 2, ' ');
  };
  for (size_t i = 0; i < compact.size(); ++i) {
    char c = compact[i];
    if (in_text) {
      out += c;
      if (c == '\\') {
        out += compact[++i];
      } else if (c == '"') {
        in_text = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_text = true;
        out += c;
        break;
      case '{':
      case '[':
        out += c;
        // An empty list or map stays on one line as [] or {}, and since its closing bracket is
        // consumed here, the depth does not change.
        if (i + 1 < compact.size() && (compact[i + 1] == '}' || compact[i + 1] == ']')) {
          out += compact[++i];
        } else {
          newline(++depth);
        }
        break;
      case '}':
      case ']':
        // The depth drops before the line break, so the closing bracket lines up with the line
        // that opened it. In {"a":[1]} the 1 is indented by four blanks and its ] by two.
        newline(--depth);
        out += c;
        break;
      case ',':
        out += c;
        newline(depth);
        break;
      case ':':
        out += ": ";
        break;
      default:
        out += c;
    }
  }
  // The text ends with a line break even when the value is a single number or string.
  out += '\n';
  return out;
}

}  // namespace corvane::store
