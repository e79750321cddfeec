#pragma once
// Regular expressions over UTF-8 text with the meanings of Python's `re` on str:
// \w \d \s \b are Unicode-aware (\d matches "１", \w matches "配信"), "." stops at
// "\n" only, and empty matches next to a previous match are found as Python 3.7+
// finds them. Patterns are written in Python's syntax; the few spellings the
// engine reads differently (\Z, \uXXXX, \UXXXXXXXX, {,n}) are translated.
//
// A Regex is compiled once (JIT when available) and is safe to use from many
// threads at once. Offsets in a Match are byte offsets into the subject; a Match
// holds a view of the subject, so the subject must outlive it.
#include <concepts>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::platform {

enum class RegexFlags : unsigned {
  none = 0,
  ignore_case = 1u << 0,  // re.IGNORECASE
  multiline = 1u << 1,    // re.MULTILINE
  dotall = 1u << 2,       // re.DOTALL
  verbose = 1u << 3,      // re.VERBOSE
};
constexpr RegexFlags operator|(RegexFlags a, RegexFlags b) {
  return static_cast<RegexFlags>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}
constexpr bool has_flag(RegexFlags set, RegexFlags flag) {
  return (static_cast<unsigned>(set) & static_cast<unsigned>(flag)) != 0;
}

namespace detail {
struct RegexCode;
}

class Match {
 public:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  // Number of capture groups of the pattern (len(m.groups())).
  std::size_t group_count() const { return offsets_.size() / 2 - 1; }
  // Whether group g took part in the match (group 0 always did).
  bool matched(std::size_t g) const { return g <= group_count() && offsets_[2 * g] != npos; }
  // Byte offsets of group g; npos when it did not take part.
  std::size_t start(std::size_t g = 0) const { return g <= group_count() ? offsets_[2 * g] : npos; }
  std::size_t end(std::size_t g = 0) const { return g <= group_count() ? offsets_[2 * g + 1] : npos; }
  // Text of group g; empty when it did not take part (see matched()).
  std::string_view group(std::size_t g = 0) const;
  std::string str(std::size_t g = 0) const { return std::string(group(g)); }
  // Text of a group by name or null when it did not take part; an unknown name
  // throws ValueError.
  std::optional<std::string_view> named(std::string_view name) const;
  // The group as Python's m.group(g): null when it did not take part.
  std::optional<std::string_view> group_if(std::size_t g) const {
    if (!matched(g)) return std::nullopt;
    return group(g);
  }
  std::string_view subject() const { return subject_; }

 private:
  friend class Regex;
  std::string_view subject_;
  std::vector<std::size_t> offsets_;  // start, end pairs for groups 0..n
  std::shared_ptr<const detail::RegexCode> code_;  // for named()
};

class Regex {
 public:
  // Throws corvane::ValueError on a bad pattern, with the engine's message and offset.
  explicit Regex(std::string_view pattern, RegexFlags flags = RegexFlags::none);

  const std::string& pattern() const { return pattern_; }
  std::size_t group_count() const { return group_count_; }
  // Number of the named group, or nullopt.
  std::optional<std::size_t> group_index(std::string_view name) const;

  // re.search: the first match at or after byte offset `pos`.
  std::optional<Match> search(std::string_view subject, std::size_t pos = 0) const;
  // re.match: a match that starts at `pos`.
  std::optional<Match> match(std::string_view subject, std::size_t pos = 0) const;
  // re.fullmatch: a match of the whole subject.
  std::optional<Match> full_match(std::string_view subject) const;
  // bool(re.search(...)), without building a Match.
  bool contains(std::string_view subject) const;

  // re.finditer: every non-overlapping match, left to right.
  std::vector<Match> find_all(std::string_view subject) const;

  // A Match views its subject, so a temporary string as subject would leave it
  // dangling: name the string first. (contains, find_all_text, replace_all and
  // split return their own texts and take temporaries.)
  template <typename S>
    requires std::same_as<S, std::string>
  std::optional<Match> search(S&& subject, std::size_t pos = 0) const = delete;
  template <typename S>
    requires std::same_as<S, std::string>
  std::optional<Match> match(S&& subject, std::size_t pos = 0) const = delete;
  template <typename S>
    requires std::same_as<S, std::string>
  std::optional<Match> full_match(S&& subject) const = delete;
  template <typename S>
    requires std::same_as<S, std::string>
  std::vector<Match> find_all(S&& subject) const = delete;
  // re.findall for patterns with at most one group: the whole matches, or the
  // texts of group 1 (empty where it did not take part). With two or more groups
  // it throws ValueError; use find_all.
  std::vector<std::string> find_all_text(std::string_view subject) const;

  // re.sub with a Python template: \1 .. \99, \g<1>, \g<name>, \\ and the escapes
  // \n \t \r \f \v \a \b; an unmatched group gives an empty text. `count` 0 means all.
  // A bad template (unknown group, unknown letter escape) throws ValueError.
  std::string replace_all(std::string_view subject, std::string_view replacement,
                          std::size_t count = 0) const;
  // re.sub with a function.
  std::string replace_all(std::string_view subject,
                          const std::function<std::string(const Match&)>& replacer,
                          std::size_t count = 0) const;

  // re.split: the pieces between matches, with the texts of the groups of each
  // match between them (empty where a group did not take part). `maxsplit` 0
  // means no limit.
  std::vector<std::string> split(std::string_view subject, std::size_t maxsplit = 0) const;

  // re.escape: the text with every character that has a meaning in a pattern escaped.
  static std::string escape(std::string_view text);

 private:
  bool run(std::string_view subject, std::size_t pos, unsigned options, Match* out) const;
  template <typename Fn>
  void for_each_match(std::string_view subject, std::size_t limit, Fn&& fn) const;

  std::string pattern_;
  RegexFlags flags_;
  std::shared_ptr<const detail::RegexCode> code_;
  std::size_t group_count_ = 0;
};

}  // namespace corvane::platform
