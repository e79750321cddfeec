#pragma once
// Unicode text operations on UTF-8 strings, with the meanings of Python 3's str
// methods and unicodedata: NFKC, full lower-casing and case folding, character
// categories and classes, white space, code-point counting and slicing.
//
// Every function accepts any bytes. Text that is not valid UTF-8 is read with each
// ill-formed sequence (its maximal bad part, as Python's errors="replace" does)
// taken as one U+FFFD, so returned strings are valid UTF-8; returned views are cut
// at character boundaries, and such a sequence counts as one character.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::platform {

// ---- validity and code points ----

bool is_valid_utf8(std::string_view text);
// Each ill-formed sequence becomes U+FFFD (bytes.decode("utf-8", "replace")).
std::string repair_utf8(std::string_view text);
// "\r\n" and a lone "\r" as "\n", as text mode reads line ends.
std::string unify_line_ends(std::string_view text);

// Decodes the code point at byte offset `pos` and moves `pos` past it. An
// ill-formed sequence gives U+FFFD and moves past its maximal bad part.
// At or past the end it gives 0 and leaves `pos` as it is.
char32_t decode_utf8(std::string_view text, std::size_t& pos);
void append_utf8(std::string& out, char32_t cp);
std::string to_utf8(std::u32string_view cps);
std::u32string to_code_points(std::string_view text);

// Number of characters (code points), as Python's len(str).
std::size_t code_point_length(std::string_view text);
// Characters [start, start + count) as a view into `text`, as Python's
// text[start:start + count]; out-of-range bounds are clamped.
std::string_view substr_code_points(std::string_view text, std::size_t start,
                                    std::size_t count = std::string_view::npos);
// The first `count` characters (text[:count]).
inline std::string_view truncate_code_points(std::string_view text, std::size_t count) {
  return substr_code_points(text, 0, count);
}
// Byte offset of the character with index `index` (text.size() when past the end).
std::size_t byte_offset_of_code_point(std::string_view text, std::size_t index);

// Iterates code points: for (char32_t cp : CodePoints(text)) ...
class CodePoints {
 public:
  explicit CodePoints(std::string_view text) : text_(text) {}
  class iterator {
   public:
    using value_type = char32_t;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    iterator(std::string_view text, std::size_t pos) : text_(text), pos_(pos) { load(); }
    char32_t operator*() const { return cp_; }
    iterator& operator++() {
      pos_ = next_;
      load();
      return *this;
    }
    iterator operator++(int) {
      iterator copy = *this;
      ++*this;
      return copy;
    }
    bool operator==(const iterator& other) const { return pos_ == other.pos_; }
    // Byte offset of the current code point in the text.
    std::size_t offset() const { return pos_; }

   private:
    void load() {
      if (pos_ < text_.size()) {
        next_ = pos_;
        cp_ = decode_utf8(text_, next_);
      } else {
        next_ = pos_;
      }
    }
    std::string_view text_;
    std::size_t pos_ = 0;
    std::size_t next_ = 0;
    char32_t cp_ = 0;
  };
  iterator begin() const { return iterator(text_, 0); }
  iterator end() const { return iterator(text_, text_.size()); }

 private:
  std::string_view text_;
};

// ---- normalization and case ----

// Unicode NFKC (unicodedata.normalize("NFKC", text)).
std::string nfkc(std::string_view text);
// Full lower-casing, language-neutral, with the final-sigma rule (str.lower).
std::string lower(std::string_view text);
// Full upper-casing, language-neutral (str.upper).
std::string upper(std::string_view text);
// Full case folding (str.casefold): "ß" -> "ss".
std::string casefold(std::string_view text);

// ---- character categories and classes ----

// Two-letter general category as unicodedata.category: "Lu", "Nd", "Zs", "Cn", ...
std::string_view general_category(char32_t cp);
bool is_alpha(char32_t cp);    // str.isalpha: categories Lu Ll Lt Lm Lo
bool is_decimal(char32_t cp);  // str.isdecimal: category Nd
bool is_digit(char32_t cp);    // str.isdigit: numeric type decimal or digit ("²" too)
bool is_numeric(char32_t cp);  // str.isnumeric: any numeric type ("½", "四" too)
bool is_alnum(char32_t cp);    // str.isalnum
bool is_space(char32_t cp);    // str.isspace (also what str.split/strip use)
bool is_word_char(char32_t cp);  // regular-expression \w: alnum or "_"

// String forms as Python's: true when non-empty and every character qualifies.
bool is_alpha(std::string_view text);
bool is_decimal(std::string_view text);
bool is_digit(std::string_view text);
bool is_numeric(std::string_view text);
bool is_alnum(std::string_view text);
bool is_space(std::string_view text);

// ---- white space (str.isspace characters) ----

std::string_view strip(std::string_view text);   // str.strip()
std::string_view lstrip(std::string_view text);  // str.lstrip()
std::string_view rstrip(std::string_view text);  // str.rstrip()
// str.strip(chars): strips any of the characters in `chars` (UTF-8) from both ends.
std::string_view strip_chars(std::string_view text, std::string_view chars);
// str.split(): the runs of non-white-space, as views into `text`.
std::vector<std::string_view> split_whitespace(std::string_view text);
// " ".join(text.split()): white-space runs become one blank, ends trimmed.
std::string collapse_whitespace(std::string_view text);

}  // namespace corvane::platform
