#include "corvane/app/cli_parser.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <ostream>
#include <set>
#include <stdexcept>

#include "corvane/app/cli_parser_text.h"
#include "corvane/platform/unicode.h"

namespace corvane::app {
namespace {

using detail::join;

// Ends parsing: a usage error of one level, or help/version already printed.
struct UsageError {
  const Command* level;
  std::string message;
};
struct EarlyExit {
  int code;
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string strip(const std::string& text) {
  size_t b = 0, e = text.size();
  while (b < e && is_space(text[b])) ++b;
  while (e > b && is_space(text[e - 1])) --e;
  return text.substr(b, e - b);
}

// Digits with single underscores between them, as Python's int() and float() take.
bool take_digits(const std::string& s, size_t& pos, std::string& out) {
  size_t start = pos;
  while (pos < s.size()) {
    char c = s[pos];
    if (c >= '0' && c <= '9') {
      out += c;
      ++pos;
    } else if (c == '_' && pos > start && pos + 1 < s.size() && s[pos + 1] >= '0' && s[pos + 1] <= '9' &&
               s[pos - 1] != '_') {
      ++pos;
    } else {
      break;
    }
  }
  return pos > start;
}

std::optional<long long> parse_int(const std::string& raw) {
  std::string s = strip(raw);
  size_t pos = 0;
  bool negative = false;
  if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) negative = s[pos++] == '-';
  std::string digits;
  if (!take_digits(s, pos, digits) || pos != s.size()) return std::nullopt;
  long long value = 0;
  std::string text = (negative ? "-" : "") + digits;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<double> parse_float(const std::string& raw) {
  std::string s = strip(raw);
  size_t pos = 0;
  bool negative = false;
  if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) negative = s[pos++] == '-';
  std::string rest = s.substr(pos);
  std::string lower;
  for (char c : rest) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (lower == "inf" || lower == "infinity") {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (lower == "nan") return std::numeric_limits<double>::quiet_NaN();

  std::string number = negative ? "-" : "";
  bool int_part = take_digits(s, pos, number);
  bool frac_part = false;
  if (pos < s.size() && s[pos] == '.') {
    number += '.';
    ++pos;
    frac_part = take_digits(s, pos, number);
  }
  if (!int_part && !frac_part) return std::nullopt;
  if (pos < s.size() && (s[pos] == 'e' || s[pos] == 'E')) {
    number += 'e';
    ++pos;
    if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) number += s[pos++];
    if (!take_digits(s, pos, number)) return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Python gives infinity for a too large value and 0.0 for a too small one.
    bool huge = number.find("e-") == std::string::npos;
    double magnitude = huge ? std::numeric_limits<double>::infinity() : 0.0;
    return negative ? -magnitude : magnitude;
  }
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

// A word that looks like a negative number is a value, never an option.
bool looks_like_negative_number(const std::string& word) {
  if (word.size() < 2 || word[0] != '-') return false;
  size_t i = 1;
  bool digits_before = false;
  while (i < word.size() && word[i] >= '0' && word[i] <= '9') {
    ++i;
    digits_before = true;
  }
  if (i == word.size()) return digits_before;
  if (word[i] != '.') return false;
  ++i;
  size_t frac_start = i;
  while (i < word.size() && word[i] >= '0' && word[i] <= '9') ++i;
  return i == word.size() && i > frac_start;
}

struct Word {
  enum Kind { value, option, separator } kind;
  const Argument* arg = nullptr;  // the option named, when known
  std::optional<std::string> explicit_value;  // "--name=value"
};

const Argument* find_option(const Command& level, const std::string& name) {
  for (const auto& a : level.arguments()) {
    if (a->is_positional()) continue;
    for (const auto& n : a->names()) {
      if (n == name) return a.get();
    }
  }
  return nullptr;
}

Word classify(const Command& level, const std::string& word) {
  if (word.empty() || word[0] != '-') return {Word::value};
  if (const Argument* a = find_option(level, word)) return {Word::option, a};
  if (word.size() == 1) return {Word::value};
  if (word == "--") return {Word::separator};
  size_t eq = word.find('=');
  if (eq != std::string::npos) {
    if (const Argument* a = find_option(level, word.substr(0, eq))) {
      return {Word::option, a, word.substr(eq + 1)};
    }
  }
  if (looks_like_negative_number(word)) return {Word::value};
  if (word.find(' ') != std::string::npos) return {Word::value};
  return {Word::option};
}

// How many words each positional takes from a run of values, preferring the
// earliest positionals and the largest counts, as a greedy regular expression
// would. Returns counts for the longest prefix of positionals that can match.
bool assign_counts(const std::vector<const Argument*>& specs, size_t index, size_t available,
                   std::vector<size_t>& counts) {
  if (index == specs.size()) return true;
  const Argument* spec = specs[index];
  std::vector<size_t> options;
  switch (spec->arity()) {
    case Arity::one:
      if (available >= 1) options = {1};
      break;
    case Arity::optional:
      options = available >= 1 ? std::vector<size_t>{1, 0} : std::vector<size_t>{0};
      break;
    case Arity::zero_or_more:
      for (size_t n = available + 1; n-- > 0;) options.push_back(n);
      break;
  }
  for (size_t n : options) {
    counts.push_back(n);
    if (assign_counts(specs, index + 1, available - n, counts)) return true;
    counts.pop_back();
  }
  return false;
}

std::vector<size_t> match_positionals(const std::vector<const Argument*>& pending, size_t available) {
  for (size_t take = pending.size(); take > 0; --take) {
    std::vector<const Argument*> prefix(pending.begin(), pending.begin() + static_cast<long>(take));
    std::vector<size_t> counts;
    if (assign_counts(prefix, 0, available, counts)) return counts;
  }
  return {};
}

std::string choices_text(const std::vector<std::string>& choices) {
  std::vector<std::string> quoted;
  for (const auto& c : choices) quoted.push_back(py_repr(c));
  return join(quoted, ", ");
}

bool is_calendar_day(std::string_view word) {
  if (word.size() != 10 || word[4] != '-' || word[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (word[i] < '0' || word[i] > '9') return false;
  }
  auto number = [&](std::size_t at, std::size_t len) {
    int n = 0;
    for (std::size_t i = at; i < at + len; ++i) n = n * 10 + (word[i] - '0');
    return n;
  };
  const std::chrono::year_month_day day{std::chrono::year{number(0, 4)},
                                        std::chrono::month{static_cast<unsigned>(number(5, 2))},
                                        std::chrono::day{static_cast<unsigned>(number(8, 2))}};
  return day.ok();
}

Args convert(const Command& level, const Argument& arg, const std::string& word) {
  Args value;
  switch (arg.type()) {
    case ValueType::text:
      if (!arg.is_path() && !platform::is_valid_utf8(word)) {
        throw UsageError{&level, "argument " + arg.display_name() + ": not valid UTF-8 text"};
      }
      if (arg.is_name() && platform::strip(word).empty()) {
        throw UsageError{&level, "argument " + arg.display_name() + ": must not be empty or blank"};
      }
      value = word;
      break;
    case ValueType::integer: {
      auto parsed = parse_int(word);
      if (!parsed) {
        throw UsageError{&level, "argument " + arg.display_name() + ": invalid int value: " + py_repr(word)};
      }
      if (arg.is_non_negative() && *parsed < 0) {
        throw UsageError{&level, "argument " + arg.display_name() + ": must not be negative: " + py_repr(word)};
      }
      value = *parsed;
      break;
    }
    case ValueType::date:
      if (!is_calendar_day(word)) {
        throw UsageError{&level, "argument " + arg.display_name() + ": invalid date value: " + py_repr(word)};
      }
      value = word;
      break;
    case ValueType::number: {
      auto parsed = parse_float(word);
      if (!parsed) {
        throw UsageError{&level, "argument " + arg.display_name() + ": invalid float value: " + py_repr(word)};
      }
      // NaN, infinity and values past the double range would be stored and ranked.
      if (!std::isfinite(*parsed)) {
        throw UsageError{&level, "argument " + arg.display_name() + ": not a finite number: " + py_repr(word)};
      }
      value = *parsed;
      break;
    }
  }
  if (arg.validator()) {
    if (std::string reason = arg.validator()(word); !reason.empty()) {
      throw UsageError{&level, "argument " + arg.display_name() + ": " + reason + ": " + py_repr(word)};
    }
  }
  const auto& choices = arg.choice_values();
  if (!choices.empty() && std::find(choices.begin(), choices.end(), word) == choices.end()) {
    throw UsageError{&level, "argument " + arg.display_name() + ": invalid choice: " + py_repr(word) +
                                 " (choose from " + choices_text(choices) + ")"};
  }
  return value;
}

class LevelParser {
 public:
  LevelParser(const Command& level, Args& values, std::vector<std::string>& extras, std::ostream& out,
              int width)
      : level_(level), values_(values), extras_(extras), out_(out), width_(width) {}

  // Returns the deepest command reached.
  const Command* parse(const std::vector<std::string>& words) {
    set_defaults();
    std::vector<const Argument*> pending;
    for (const auto& a : level_.arguments()) {
      if (a->is_positional()) pending.push_back(a.get());
    }
    std::vector<const Command*> children = level_.active_children();
    bool has_commands = !children.empty();
    if (has_commands) values_[level_.sub_dest()] = nullptr;

    std::vector<Word> kinds;
    bool after_separator = false;
    for (const auto& w : words) {
      if (after_separator) {
        kinds.push_back({Word::value});
        continue;
      }
      Word k = classify(level_, w);
      if (k.kind == Word::separator) after_separator = true;
      kinds.push_back(k);
    }

    size_t i = 0;
    while (i < words.size()) {
      if (kinds[i].kind == Word::option) {
        i = consume_option(words, kinds, i);
        continue;
      }
      // A run of values up to the next option; the first "--" is only a marker.
      size_t end = i;
      std::vector<std::string> run;
      while (end < words.size() && kinds[end].kind != Word::option) {
        if (kinds[end].kind == Word::value) run.push_back(words[end]);
        ++end;
      }
      if (pending.empty() && has_commands && !run.empty()) {
        // The command word: every word after it belongs to that command.
        size_t at = i;
        while (kinds[at].kind != Word::value) ++at;
        const Command* deepest =
            descend(children, words[at], std::vector<std::string>(words.begin() + static_cast<long>(at) + 1, words.end()));
        check_required({});
        return deepest;
      }
      std::vector<size_t> counts = match_positionals(pending, run.size());
      size_t used = 0;
      for (size_t p = 0; p < counts.size(); ++p) {
        store_positional(*pending[p], std::vector<std::string>(run.begin() + static_cast<long>(used),
                                                                run.begin() + static_cast<long>(used + counts[p])));
        used += counts[p];
      }
      pending.erase(pending.begin(), pending.begin() + static_cast<long>(counts.size()));
      extras_.insert(extras_.end(), run.begin() + static_cast<long>(used), run.end());
      i = end;
    }

    // Positionals that can stand empty take their defaults; the rest are missing.
    std::vector<size_t> counts = match_positionals(pending, 0);
    pending.erase(pending.begin(), pending.begin() + static_cast<long>(counts.size()));

    check_required(pending);
    apply_fixed();
    return &level_;
  }

 private:
  void check_required(const std::vector<const Argument*>& pending) {
    std::vector<std::string> missing;
    for (const auto& a : level_.arguments()) {
      bool absent = a->is_positional() ? std::find(pending.begin(), pending.end(), a.get()) != pending.end()
                                       : a->is_required() && seen_.count(a.get()) == 0;
      if (absent) missing.push_back(a->display_name());
    }
    if (!missing.empty()) {
      throw UsageError{&level_, "the following arguments are required: " + join(missing, ", ")};
    }
  }

  void set_defaults() {
    for (const auto& a : level_.arguments()) {
      if (a->action_kind() == Action::help || a->action_kind() == Action::version) continue;
      values_[a->dest_name()] = a->default_json();
    }
  }

  void apply_fixed() {
    for (const auto& [key, value] : level_.fixed_values().items()) values_[key] = value;
  }

  const Command* descend(const std::vector<const Command*>& children, const std::string& word,
                         const std::vector<std::string>& rest) {
    const Command* child = nullptr;
    for (const Command* c : children) {
      if (c->name() == word) child = c;
    }
    if (child == nullptr) {
      std::vector<std::string> names;
      for (const Command* c : children) names.push_back(c->name());
      throw UsageError{&level_, "argument " + level_.sub_dest() + ": invalid choice: " + py_repr(word) +
                                    " (choose from " + choices_text(names) + ")"};
    }
    apply_fixed();
    values_[level_.sub_dest()] = word;
    LevelParser sub(*child, values_, extras_, out_, width_);
    return sub.parse(rest);
  }

  size_t consume_option(const std::vector<std::string>& words, const std::vector<Word>& kinds, size_t i) {
    const Word& w = kinds[i];
    if (w.arg == nullptr) {
      extras_.push_back(words[i]);
      return i + 1;
    }
    const Argument& arg = *w.arg;
    seen_.insert(&arg);
    if (!arg.takes_value()) {
      if (w.explicit_value) {
        throw UsageError{&level_, "argument " + arg.display_name() + ": ignored explicit argument " +
                                      py_repr(*w.explicit_value)};
      }
      switch (arg.action_kind()) {
        case Action::help:
          out_ << level_.format_help(width_);
          throw EarlyExit{0};
        case Action::version:
          out_ << arg.default_json().get<std::string>() << "\n";
          throw EarlyExit{0};
        case Action::store_true:
          values_[arg.dest_name()] = true;
          break;
        case Action::store_false:
          values_[arg.dest_name()] = false;
          break;
        default:
          break;
      }
      return i + 1;
    }
    std::string word;
    size_t next = i + 1;
    if (w.explicit_value) {
      word = *w.explicit_value;
    } else if (next < words.size() && kinds[next].kind == Word::value) {
      word = words[next];
      ++next;
    } else {
      throw UsageError{&level_, "argument " + arg.display_name() + ": expected one argument"};
    }
    Args value = convert(level_, arg, word);
    if (arg.action_kind() == Action::append) {
      Args& list = values_[arg.dest_name()];
      if (!list.is_array()) list = Args::array();
      list.push_back(std::move(value));
    } else {
      values_[arg.dest_name()] = std::move(value);
    }
    return next;
  }

  void store_positional(const Argument& arg, const std::vector<std::string>& words) {
    if (arg.arity() == Arity::zero_or_more) {
      Args list = Args::array();
      for (const auto& w : words) list.push_back(convert(level_, arg, w));
      values_[arg.dest_name()] = words.empty() ? arg.default_json() : list;
    } else if (words.empty()) {
      values_[arg.dest_name()] = arg.default_json();
    } else {
      values_[arg.dest_name()] = convert(level_, arg, words.front());
    }
  }

  const Command& level_;
  Args& values_;
  std::vector<std::string>& extras_;
  std::ostream& out_;
  int width_;
  std::set<const Argument*> seen_;
};

}  // namespace

// ---- Argument ----

CommandParser::CommandParser(std::string prog, std::string description)
    : root_(std::make_unique<Command>("", std::string(), std::move(prog))) {
  root_->description(std::move(description));
}

int CommandParser::text_width() const {
  int columns = width_;
  if (columns <= 0) {
    if (const char* env = std::getenv("COLUMNS")) {
      char* end = nullptr;
      long parsed = std::strtol(env, &end, 10);
      if (end != env && *end == '\0' && parsed > 0 && parsed < 10000) columns = static_cast<int>(parsed);
    }
  }
  if (columns <= 0) {
    struct winsize size {};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) columns = size.ws_col;
  }
  if (columns <= 0) columns = 80;
  return columns - 2;
}

std::string CommandParser::format_help() const { return root_->format_help(text_width()); }

ParseResult CommandParser::parse(const std::vector<std::string>& args, std::ostream& out,
                                 std::ostream& err) const {
  ParseResult result;
  int width = text_width();
  std::vector<std::string> extras;
  try {
    LevelParser top(*root_, result.values, extras, out, width);
    result.command = top.parse(args);
    if (!extras.empty()) throw UsageError{root_.get(), "unrecognized arguments: " + join(extras, " ")};
  } catch (const UsageError& e) {
    err << e.level->format_usage(width) << e.level->prog() << ": error: " << e.message << "\n";
    result.exit_code = 2;
    result.command = nullptr;
  } catch (const EarlyExit& e) {
    result.exit_code = e.code;
    result.command = nullptr;
  }
  return result;
}

std::string py_repr(const std::string& text) {
  bool has_single = text.find('\'') != std::string::npos;
  bool has_double = text.find('"') != std::string::npos;
  char quote = has_single && !has_double ? '"' : '\'';
  std::string out(1, quote);
  static const char* hex = "0123456789abcdef";
  for (unsigned char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == static_cast<unsigned char>(quote)) {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 0xf];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += quote;
  return out;
}

}  // namespace corvane::app
