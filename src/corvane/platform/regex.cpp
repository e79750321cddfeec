// Runs Python-style regular expressions on PCRE2. The constructor rewrites the pattern, compiles
// it and keeps the result in shared ownership, so that a Match can still look up group names
// later. Searches all go through Regex::run, which works in buffers owned by the calling thread
// and copies the offsets out into the Match. Finding all, replacing and splitting step through the
// subject with for_each_match, which carries the rule for empty matches. The width macro must
// stand before pcre2.h is included, because that header chooses its function names from it.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "corvane/platform/regex.h"

#include <pcre2.h>

#include <cstdint>
#include <string>

#include "corvane/platform/error.h"

namespace corvane::platform {

namespace detail {
// Sole owner of one compiled pattern, shared by pointer between a Regex and its matches and freed
// with the last of them. It must not be copied by value, as both copies would free the same code.
struct RegexCode {
  pcre2_code* code = nullptr;
  ~RegexCode() { pcre2_code_free(code); }
};
}  // namespace detail

namespace {

// The characters of Python's str.isspace. The engine's own \s leaves out
// U+001C..U+001F and adds U+180E, so \s is spelled out.
constexpr std::string_view kSpaceSet =
    "\\x{9}-\\x{d}\\x{1c}-\\x{20}\\x{85}\\x{a0}\\x{1680}\\x{2000}-\\x{200a}"
    "\\x{2028}\\x{2029}\\x{202f}\\x{205f}\\x{3000}";

std::string pcre2_message(int code) {
  PCRE2_UCHAR buffer[256];
  const int n = pcre2_get_error_message(code, buffer, sizeof buffer);
  // A negative length means the code is unknown or the buffer was too small, so the bare number is
  // reported.
  if (n < 0) return "error " + std::to_string(code);
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool hex_run(std::string_view p, std::size_t from, std::size_t count) {
  // The length test keeps the loop inside the pattern; an escape cut short is then passed on to
  // the engine as written.
  if (from + count > p.size()) return false;
  for (std::size_t i = from; i < from + count; ++i) {
    if (!is_hex(p[i])) return false;
  }
  return true;
}

// Rewrites the few Python spellings that the engine reads differently.
std::string translate_pattern(std::string_view p, bool verbose) {
  std::string out;
  out.reserve(p.size() + 16);
  // Tracks whether the scan is inside [...], where brackets, braces and "#" are plain characters.
  bool in_class = false;
  std::size_t i = 0;
  const std::size_t n = p.size();
  while (i < n) {
    const char c = p[i];
    // An escape is consumed as a pair, so "\]" does not close a class and the Z after an escaped
    // backslash is not read as "\Z".
    if (c == '\\' && i + 1 < n) {
      const char d = p[i + 1];
      if (d == 'Z' && !in_class) {
        // The engine's \Z also matches before a final newline; \z matches at the very end only,
        // which is Python's meaning.
        out += "\\z";
      } else if (d == 's') {
        // Inside a class the set goes in without brackets of its own, as the class is already
        // open.
        if (in_class) {
          out += kSpaceSet;
        } else {
          out += '[';
          out += kSpaceSet;
          out += ']';
        }
      } else if (d == 'S' && !in_class) {
        out += "[^";
        out += kSpaceSet;
        out += ']';
      } else if (d == 'u' && hex_run(p, i + 2, 4)) {
        out += "\\x{";
        out.append(p.substr(i + 2, 4));
        out += '}';
        i += 6;
        continue;
      } else if (d == 'U' && hex_run(p, i + 2, 8)) {
        out += "\\x{";
        out.append(p.substr(i + 2, 8));
        out += '}';
        i += 10;
        continue;
      } else {
        out += c;
        out += d;
      }
      i += 2;
      continue;
    }
    if (in_class) {
      if (c == ']') in_class = false;
      out += c;
      ++i;
      continue;
    }
    if (c == '[') {
      in_class = true;
      out += c;
      ++i;
      // Both characters are taken here so that the "]" in "[^]a]" does not end the class; the
      // second "]" does.
      if (i < n && p[i] == '^') out += p[i++];
      if (i < n && p[i] == ']') out += p[i++];  // a leading "]" is literal
      continue;
    }
    if (c == '{' && i + 1 < n && p[i + 1] == ',') {
      std::size_t j = i + 2;
      while (j < n && p[j] >= '0' && p[j] <= '9') ++j;
      // "{,3}" becomes "{0,3}": only the brace is consumed and ",3}" is copied by the following
      // rounds. At least one digit and a closing brace are needed, otherwise the text stays as it
      // is.
      if (j > i + 2 && j < n && p[j] == '}') {
        out += "{0";
        ++i;
        continue;
      }
    }
    if (verbose && c == '#') {
      while (i < n && p[i] != '\n') out += p[i++];
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

// Per-thread match buffers, grown to the largest pattern used on the thread.
struct ThreadMatchState {
  pcre2_match_data* data = nullptr;
  std::uint32_t pairs = 0;
  pcre2_match_context* context = nullptr;
  pcre2_jit_stack* jit_stack = nullptr;

  // The JIT stack may grow from 32 KiB to 4 MiB, for patterns that backtrack deeply. If either
  // allocation fails, matching goes on with the engine's defaults, since a null context is
  // accepted.
  ThreadMatchState() {
    context = pcre2_match_context_create(nullptr);
    jit_stack = pcre2_jit_stack_create(32 * 1024, 4 * 1024 * 1024, nullptr);
    if (context != nullptr && jit_stack != nullptr) pcre2_jit_stack_assign(context, nullptr, jit_stack);
  }
  ~ThreadMatchState() {
    pcre2_match_data_free(data);
    pcre2_match_context_free(context);
    pcre2_jit_stack_free(jit_stack);
  }
  // Returns a block with room for at least the needed pairs. A first request for 3 allocates 16,
  // and a later one for 20 replaces that block, so offset pointers taken from the old one are no
  // longer valid. After a failed allocation data is null, and the next call tries again.
  pcre2_match_data* get(std::uint32_t needed) {
    if (data == nullptr || pairs < needed) {
      pcre2_match_data_free(data);
      pairs = std::max<std::uint32_t>(needed, 16);
      data = pcre2_match_data_create(pairs, nullptr);
      if (data == nullptr) throw std::bad_alloc();
    }
    return data;
  }
};

// Built on a thread's first match and freed when the thread ends. Because no two threads share it,
// one Regex can be used from several threads without a lock.
ThreadMatchState& thread_state() {
  thread_local ThreadMatchState state;
  return state;
}

// A parsed replacement template: literal texts and group numbers in order.
struct TemplatePiece {
  std::string literal;
  std::size_t group = Match::npos;  // npos: literal piece
};

std::vector<TemplatePiece> parse_template(std::string_view t, const Regex& re) {
  std::vector<TemplatePiece> pieces;
  std::string literal;
  // Ends the current literal run, so that pieces stay in template order. The clear is needed
  // because a moved-from string has no specified content.
  auto flush = [&] {
    if (!literal.empty()) {
      pieces.push_back({std::move(literal), Match::npos});
      literal.clear();
    }
  };
  auto add_group = [&](std::size_t g) {
    // Checked while parsing, so a bad reference throws even when the subject has no match. Group
    // 0, written "\g<0>", is the whole match.
    if (g > re.group_count()) throw ValueError("invalid group reference " + std::to_string(g));
    flush();
    pieces.push_back({std::string(), g});
  };
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  auto is_octal = [](char c) { return c >= '0' && c <= '7'; };
  std::size_t i = 0;
  const std::size_t n = t.size();
  while (i < n) {
    const char c = t[i];
    if (c != '\\') {
      literal += c;
      ++i;
      continue;
    }
    if (i + 1 >= n) throw ValueError("bad escape (end of pattern)");
    const char d = t[i + 1];
    if (d == 'g') {
      const std::size_t close = t.find('>', i + 2);
      // The length test comes first to keep t[i + 2] in range. Once "<" is known to stand there,
      // close is at least i + 3 and the name's length cannot wrap around.
      if (i + 2 >= n || t[i + 2] != '<' || close == std::string_view::npos) {
        throw ValueError("missing group name in replacement");
      }
      const std::string_view name = t.substr(i + 3, close - (i + 3));
      if (name.empty()) throw ValueError("missing group name in replacement");
      bool numeric = true;
      for (char ch : name) numeric = numeric && is_digit(ch);
      if (numeric) {
        // Nine digits fit any unsigned long, so stoul cannot overflow.
        if (name.size() > 9) throw ValueError("invalid group reference " + std::string(name));
        add_group(std::stoul(std::string(name)));
      } else {
        const auto g = re.group_index(name);
        if (!g) throw ValueError("unknown group name '" + std::string(name) + "'");
        add_group(*g);
      }
      i = close + 1;
    } else if (d == '0') {
      // Octal escape: \0 and up to two more octal digits.
      unsigned value = 0;
      // Starts on the zero itself, which counts as one of the three digits: "\012" is a newline,
      // while "\08" is a NUL followed by a literal "8".
      std::size_t j = i + 1;
      for (int k = 0; k < 3 && j < n && is_octal(t[j]); ++k, ++j) value = value * 8 + unsigned(t[j] - '0');
      if (value < 0x80) {
        literal += static_cast<char>(value);
      } else {
        literal += static_cast<char>(0xC0 | (value >> 6));
        literal += static_cast<char>(0x80 | (value & 0x3F));
      }
      i = j;
    } else if (is_digit(d)) {
      // Three octal digits are a character; otherwise one or two digits are a group.
      if (i + 3 < n && is_octal(d) && is_octal(t[i + 2]) && is_octal(t[i + 3])) {
        // "\101" is 64 + 0 + 1 = 65, the letter "A"; "\400" would be 256 and is refused below.
        const unsigned value = unsigned(d - '0') * 64 + unsigned(t[i + 2] - '0') * 8 + unsigned(t[i + 3] - '0');
        if (value > 0377) throw ValueError("octal escape value outside of range 0-0o377");
        if (value < 0x80) {
          literal += static_cast<char>(value);
        } else {
          // Values from 128 to 255 are code points and take two bytes in UTF-8: "\351" is 233,
          // written as 0xC3 0xA9.
          literal += static_cast<char>(0xC0 | (value >> 6));
          literal += static_cast<char>(0x80 | (value & 0x3F));
        }
        i += 4;
      } else if (i + 2 < n && is_digit(t[i + 2])) {
        // "\12" is group 12, not group 1 followed by "2"; the form "\g<1>2" expresses the latter.
        add_group(std::size_t(d - '0') * 10 + std::size_t(t[i + 2] - '0'));
        i += 3;
      } else {
        add_group(std::size_t(d - '0'));
        i += 2;
      }
    } else {
      switch (d) {
        case 'a': literal += '\a'; break;
        case 'b': literal += '\b'; break;
        case 'f': literal += '\f'; break;
        case 'n': literal += '\n'; break;
        case 'r': literal += '\r'; break;
        case 't': literal += '\t'; break;
        case 'v': literal += '\v'; break;
        case '\\': literal += '\\'; break;
        default:
          // Unknown ASCII letters are errors, while other characters keep their backslash, so "\."
          // stays two characters.
          if ((d >= 'a' && d <= 'z') || (d >= 'A' && d <= 'Z')) {
            throw ValueError(std::string("bad escape \\") + d);
          }
          literal += '\\';
          literal += d;
      }
      i += 2;
    }
  }
  flush();
  return pieces;
}

}  // namespace

std::string_view Match::group(std::size_t g) const {
  // Covers both a group that took no part and a number beyond the last group; the offsets must not
  // be used in either case.
  if (!matched(g)) return {};
  return subject_.substr(offsets_[2 * g], offsets_[2 * g + 1] - offsets_[2 * g]);
}

std::optional<std::string_view> Match::named(std::string_view name) const {
  // The engine needs a zero-terminated name, which a string_view does not promise.
  const std::string key(name);
  const int number =
      code_ ? pcre2_substring_number_from_name(code_->code, reinterpret_cast<PCRE2_SPTR>(key.c_str())) : -1;
  if (number < 0) throw ValueError("no such group: " + key);
  return group_if(static_cast<std::size_t>(number));
}

Regex::Regex(std::string_view pattern, RegexFlags flags) : pattern_(pattern), flags_(flags) {
  // UTF and UCP make \w, \d and \b follow Unicode. The third option lets a subject with malformed
  // UTF-8 be searched: the broken bytes match nothing, instead of failing the call.
  std::uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
  if (has_flag(flags, RegexFlags::ignore_case)) options |= PCRE2_CASELESS;
  if (has_flag(flags, RegexFlags::multiline)) options |= PCRE2_MULTILINE;
  if (has_flag(flags, RegexFlags::dotall)) options |= PCRE2_DOTALL;
  if (has_flag(flags, RegexFlags::verbose)) options |= PCRE2_EXTENDED;
  const std::string translated = translate_pattern(pattern, has_flag(flags, RegexFlags::verbose));

  pcre2_compile_context* context = pcre2_compile_context_create(nullptr);
  if (context == nullptr) throw std::bad_alloc();
  // The engine's default newline is chosen when the library is built, so it is fixed here to keep
  // ".", "^" and "$" the same everywhere.
  pcre2_set_newline(context, PCRE2_NEWLINE_LF);
  int error = 0;
  PCRE2_SIZE error_offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated.data()), translated.size(),
                                   options, &error, &error_offset, context);
  // Freed before the result is checked, so the throwing path releases it too.
  pcre2_compile_context_free(context);
  if (code == nullptr) {
    throw ValueError("bad regular expression '" + pattern_ + "': " + pcre2_message(error) + " at offset " +
                     std::to_string(error_offset));
  }
  auto holder = std::make_shared<detail::RegexCode>();
  holder->code = code;
  // Without JIT the interpreter runs the same pattern, only slower.
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  std::uint32_t captures = 0;
  // run sizes the match buffer and the offsets from this count.
  pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &captures);
  group_count_ = captures;
  code_ = std::move(holder);
}

// Same lookup as Match::named, but an unknown name gives nullopt so that the caller can word its
// own error.
std::optional<std::size_t> Regex::group_index(std::string_view name) const {
  const std::string key(name);
  const int number = pcre2_substring_number_from_name(code_->code, reinterpret_cast<PCRE2_SPTR>(key.c_str()));
  if (number < 0) return std::nullopt;
  return static_cast<std::size_t>(number);
}

bool Regex::run(std::string_view subject, std::size_t pos, unsigned options, Match* out) const {
  // The engine reports an error for a start beyond the end; clamped, the search can still find an
  // empty match there.
  if (pos > subject.size()) pos = subject.size();
  ThreadMatchState& state = thread_state();
  // One pair more than the capture groups, as pair 0 is the whole match.
  pcre2_match_data* data = state.get(static_cast<std::uint32_t>(group_count_ + 1));
  const int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), pos,
                             options, data, state.context);
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  // Other negative codes, such as a match limit reached, are failures and must not pass for "no
  // match".
  if (rc < 0) throw Error("regular expression match failed: " + pcre2_message(rc));
  if (out != nullptr) {
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data);
    out->subject_ = subject;
    // The offsets are copied because the thread's buffer is overwritten by the next match, even
    // one of another Regex.
    out->offsets_.resize(2 * (group_count_ + 1));
    for (std::size_t k = 0; k < out->offsets_.size(); ++k) {
      out->offsets_[k] = ov[k] == PCRE2_UNSET ? Match::npos : static_cast<std::size_t>(ov[k]);
    }
    // \K can leave the start after the end; Python has no \K, keep it sane.
    if (out->offsets_[0] > out->offsets_[1]) out->offsets_[0] = out->offsets_[1];
    // Keeps the compiled code alive for named(), even if the Regex is destroyed first.
    out->code_ = code_;
  }
  return true;
}

std::optional<Match> Regex::search(std::string_view subject, std::size_t pos) const {
  Match m;
  if (!run(subject, pos, 0, &m)) return std::nullopt;
  return m;
}

std::optional<Match> Regex::match(std::string_view subject, std::size_t pos) const {
  Match m;
  if (!run(subject, pos, PCRE2_ANCHORED, &m)) return std::nullopt;
  return m;
}

std::optional<Match> Regex::full_match(std::string_view subject) const {
  Match m;
  // The end condition takes part in the matching itself: "a|ab" on "ab" first tries "a", fails at
  // the end and goes on to "ab". Testing the end of an ordinary match afterwards would miss this.
  if (!run(subject, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED, &m)) return std::nullopt;
  return m;
}

bool Regex::contains(std::string_view subject) const { return run(subject, 0, 0, nullptr); }

// Python 3.7+ iteration: after an empty match the next one may not be empty at
// the same place; after a non-empty match an empty one may follow directly.
template <typename Fn>
void Regex::for_each_match(std::string_view subject, std::size_t limit, Fn&& fn) const {
  std::size_t pos = 0;
  unsigned options = 0;
  std::size_t count = 0;
  // Reused for each round, so a callback that wants to keep the match must copy it.
  Match m;
  while (pos <= subject.size()) {
    if (!run(subject, pos, options, &m)) break;
    fn(m);
    ++count;
    if (limit != 0 && count >= limit) break;
    // Guarantees progress: without the option an empty match would be found at the same place
    // forever. Replacing "x*" by "-" in "axb" matches at 0, 1 to 2, 2 and 3, giving "-a--b-".
    options = m.start() == m.end() ? PCRE2_NOTEMPTY_ATSTART : 0;
    pos = m.end();
  }
}

std::vector<Match> Regex::find_all(std::string_view subject) const {
  std::vector<Match> out;
  for_each_match(subject, 0, [&](const Match& m) { out.push_back(m); });
  return out;
}

std::vector<std::string> Regex::find_all_text(std::string_view subject) const {
  if (group_count_ > 1) throw ValueError("find_all_text needs a pattern with at most one group");
  std::vector<std::string> out;
  // With no groups this is 0, the whole match; with one group it is 1, that group's text.
  const std::size_t g = group_count_;
  for_each_match(subject, 0, [&](const Match& m) { out.emplace_back(m.group(g)); });
  return out;
}

std::string Regex::replace_all(std::string_view subject, std::string_view replacement, std::size_t count) const {
  // Parsed once, before any matching, and then reused for each match.
  const std::vector<TemplatePiece> pieces = parse_template(replacement, *this);
  std::string out;
  out.reserve(subject.size());
  std::size_t last = 0;
  for_each_match(subject, count, [&](const Match& m) {
    // Copies the untouched text since the previous match; last is the end of what has been handled
    // so far.
    out.append(subject.substr(last, m.start() - last));
    for (const TemplatePiece& piece : pieces) {
      if (piece.group == Match::npos) {
        out += piece.literal;
      } else {
        out.append(m.group(piece.group));
      }
    }
    last = m.end();
  });
  // Adds the tail. With no match last is still 0, so the subject comes back unchanged.
  out.append(subject.substr(last));
  return out;
}

std::string Regex::replace_all(std::string_view subject, const std::function<std::string(const Match&)>& replacer,
                               std::size_t count) const {
  std::string out;
  out.reserve(subject.size());
  std::size_t last = 0;
  for_each_match(subject, count, [&](const Match& m) {
    out.append(subject.substr(last, m.start() - last));
    // The replacer may itself run regular expressions on this thread, since m holds its own
    // offsets.
    out += replacer(m);
    last = m.end();
  });
  out.append(subject.substr(last));
  return out;
}

// "(,)" on "a,b" gives "a", ",", "b", and "," on "a,,b" gives "a", "", "b". The final piece is
// added even when empty, so the result has at least one element.
std::vector<std::string> Regex::split(std::string_view subject, std::size_t maxsplit) const {
  std::vector<std::string> out;
  std::size_t last = 0;
  for_each_match(subject, maxsplit, [&](const Match& m) {
    out.emplace_back(subject.substr(last, m.start() - last));
    for (std::size_t g = 1; g <= group_count_; ++g) out.emplace_back(m.group(g));
    last = m.end();
  });
  out.emplace_back(subject.substr(last));
  return out;
}

std::string Regex::escape(std::string_view text) {
  // Blanks and "#" are listed because they have a meaning in verbose patterns. Bytes of multi-byte
  // UTF-8 characters are not in the list, so those characters stay whole.
  static constexpr std::string_view kSpecial = "()[]{}?*+-|^$\\.&~# \t\n\r\v\f";
  std::string out;
  out.reserve(text.size() * 2);
  for (char c : text) {
    if (kSpecial.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace corvane::platform
