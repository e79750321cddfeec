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

#include "corvane/platform/unicode.h"

namespace corvane::app {
namespace {

// Ends parsing: a usage error of one level, or help/version already printed.
struct UsageError {
  const Command* level;
  std::string message;
};
struct EarlyExit {
  int code;
};

std::string dest_from_option(const std::string& name) {
  std::string dest = name.substr(name.find_first_not_of('-'));
  std::replace(dest.begin(), dest.end(), '-', '_');
  return dest;
}

std::string upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

std::string join(const std::vector<std::string>& items, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

// Columns as a terminal shows them; one per code point is close enough for help text.
size_t text_length(const std::string& text) {
  size_t n = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string spaces(size_t n) { return std::string(n, ' '); }

std::string pad_right(const std::string& text, size_t width) {
  size_t len = text_length(text);
  return len >= width ? text : text + spaces(width - len);
}

// Whitespace collapsed, then words filled into lines of at most width columns; a
// word longer than a line is cut.
std::vector<std::string> wrap_text(const std::string& text, size_t width) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(std::move(word));

  std::vector<std::string> lines;
  std::string line;
  for (std::string& w : words) {
    while (text_length(w) > width) {
      if (!line.empty()) {
        lines.push_back(std::move(line));
        line.clear();
      }
      // Cut at a code point boundary.
      size_t cut = 0, count = 0;
      while (cut < w.size() && count < width) {
        ++cut;
        while (cut < w.size() && (static_cast<unsigned char>(w[cut]) & 0xC0) == 0x80) ++cut;
        ++count;
      }
      lines.push_back(w.substr(0, cut));
      w.erase(0, cut);
    }
    if (w.empty()) continue;
    if (line.empty()) {
      line = w;
    } else if (text_length(line) + 1 + text_length(w) <= width) {
      line += ' ';
      line += w;
    } else {
      lines.push_back(std::move(line));
      line = w;
    }
  }
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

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

// One usage element ("[--db DB]", "--status {a,b}", "key", "[path ...]").
std::string usage_element(const Argument& a) {
  if (a.is_positional()) {
    switch (a.arity()) {
      case Arity::one:
        return a.value_metavar();
      case Arity::optional:
        return "[" + a.value_metavar() + "]";
      case Arity::zero_or_more:
        return "[" + a.value_metavar() + " ...]";
    }
  }
  std::string text = a.names().front();
  if (a.takes_value()) text += " " + a.value_metavar();
  return a.is_required() ? text : "[" + text + "]";
}

std::string invocation(const Argument& a) {
  if (a.is_positional()) return a.value_metavar();
  std::vector<std::string> forms;
  for (const auto& n : a.names()) forms.push_back(a.takes_value() ? n + " " + a.value_metavar() : n);
  return join(forms, ", ");
}

std::string command_choices(const std::vector<const Command*>& children) {
  std::vector<std::string> names;
  for (const Command* c : children) names.push_back(c->name());
  return "{" + join(names, ",") + "}";
}

// Splits a usage element into the pieces that may go on separate lines: bracketed
// elements stay whole, others break at blanks.
void add_parts(std::vector<std::string>& parts, const std::string& element) {
  if (!element.empty() && element.front() == '[') {
    parts.push_back(element);
    return;
  }
  size_t start = 0;
  while (start <= element.size()) {
    size_t blank = element.find(' ', start);
    if (blank == std::string::npos) blank = element.size();
    if (blank > start) parts.push_back(element.substr(start, blank - start));
    start = blank + 1;
  }
}

std::vector<std::string> fill_parts(const std::vector<std::string>& parts, size_t indent, size_t width,
                                    std::optional<size_t> first_line_start) {
  std::vector<std::string> lines;
  std::vector<std::string> line;
  size_t line_len = (first_line_start ? *first_line_start : indent) - 1;
  bool first = true;
  for (const auto& part : parts) {
    if (line_len + 1 + text_length(part) > width && !line.empty()) {
      lines.push_back((first && first_line_start ? "" : spaces(indent)) + join(line, " "));
      first = false;
      line.clear();
      line_len = indent - 1;
    }
    line.push_back(part);
    line_len += text_length(part) + 1;
  }
  if (!line.empty()) lines.push_back((first && first_line_start ? "" : spaces(indent)) + join(line, " "));
  return lines;
}

struct HelpItem {
  std::string invocation;
  std::string help;
  size_t indent;
};

void format_items(std::string& out, const std::vector<HelpItem>& items, size_t help_position, size_t width) {
  size_t help_width = std::max<size_t>(width > help_position ? width - help_position : 0, 11);
  for (const auto& item : items) {
    size_t action_width = help_position > item.indent + 2 ? help_position - item.indent - 2 : 0;
    std::vector<std::string> lines = wrap_text(item.help, help_width);
    if (lines.empty()) {
      out += spaces(item.indent) + item.invocation + "\n";
      continue;
    }
    if (text_length(item.invocation) <= action_width) {
      out += spaces(item.indent) + pad_right(item.invocation, action_width) + "  " + lines.front() + "\n";
    } else {
      out += spaces(item.indent) + item.invocation + "\n";
      out += spaces(help_position) + lines.front() + "\n";
    }
    for (size_t l = 1; l < lines.size(); ++l) out += spaces(help_position) + lines[l] + "\n";
  }
}

}  // namespace

// ---- Argument ----

Argument::Argument(std::vector<std::string> names) : names_(std::move(names)) {
  if (names_.empty() || names_.front().empty()) throw std::invalid_argument("argument without a name");
  positional_ = names_.front()[0] != '-';
  if (positional_) {
    dest_ = names_.front();
  } else {
    // The first long spelling names the value, else the first spelling.
    std::string source = names_.front();
    for (const auto& n : names_) {
      if (n.rfind("--", 0) == 0) {
        source = n;
        break;
      }
    }
    dest_ = dest_from_option(source);
  }
}

Argument& Argument::text() {
  type_ = ValueType::text;
  return *this;
}
Argument& Argument::integer() {
  type_ = ValueType::integer;
  return *this;
}
Argument& Argument::number() {
  type_ = ValueType::number;
  return *this;
}
Argument& Argument::date() {
  type_ = ValueType::date;
  return *this;
}
Argument& Argument::flag() {
  action_ = Action::store_true;
  if (!default_set_) default_ = false;
  return *this;
}
Argument& Argument::inverted_flag() {
  action_ = Action::store_false;
  if (!default_set_) default_ = true;
  return *this;
}
Argument& Argument::repeatable() {
  action_ = Action::append;
  if (!default_set_) default_ = Args::array();
  return *this;
}
Argument& Argument::optional_word() {
  arity_ = Arity::optional;
  return *this;
}
Argument& Argument::zero_or_more() {
  arity_ = Arity::zero_or_more;
  if (!default_set_) default_ = Args::array();
  return *this;
}
Argument& Argument::choices(std::vector<std::string> values) {
  choices_ = std::move(values);
  return *this;
}
Argument& Argument::path() {
  path_ = true;
  return *this;
}
Argument& Argument::name() {
  name_ = true;
  return *this;
}
Argument& Argument::non_negative() {
  non_negative_ = true;
  return *this;
}
Argument& Argument::validate(Validator check) {
  validator_ = std::move(check);
  return *this;
}
Argument& Argument::default_value(Args value) {
  default_ = std::move(value);
  default_set_ = true;
  return *this;
}
Argument& Argument::required() {
  required_ = true;
  return *this;
}
Argument& Argument::help(std::string text) {
  help_ = std::move(text);
  return *this;
}
Argument& Argument::metavar(std::string text) {
  metavar_ = std::move(text);
  return *this;
}
Argument& Argument::dest(std::string name) {
  dest_ = std::move(name);
  return *this;
}
Argument& Argument::action(Action action) {
  action_ = action;
  return *this;
}
Argument& Argument::version(std::string text) {
  action_ = Action::version;
  default_ = std::move(text);
  if (help_.empty()) help_ = "show program's version number and exit";
  return *this;
}

bool Argument::takes_value() const {
  return positional_ || action_ == Action::store || action_ == Action::append;
}

std::string Argument::display_name() const {
  if (positional_) return metavar_.empty() ? dest_ : metavar_;
  return join(names_, "/");
}

std::string Argument::value_metavar() const {
  if (!metavar_.empty()) return metavar_;
  if (!choices_.empty()) return "{" + join(choices_, ",") + "}";
  return positional_ ? dest_ : upper(dest_);
}

// ---- Command ----

Command::Command(std::string name, std::string help, std::string prog)
    : name_(std::move(name)), help_(std::move(help)), prog_(std::move(prog)) {
  sub_dest_ = name_.empty() ? "command" : dest_from_option(name_) + "_command";
  args_.push_back(std::make_unique<Argument>(std::vector<std::string>{"-h", "--help"}));
  args_.back()->action(Action::help).help("show this help message and exit");
}

Command& Command::command(const std::string& name, const std::string& help) {
  for (auto& c : children_) {
    if (c->name_ == name) {
      if (c->help_.empty()) c->help_ = help;
      return *c;
    }
  }
  children_.push_back(std::make_unique<Command>(name, help, prog_ + " " + name));
  return *children_.back();
}

const Command* Command::find(const std::string& name) const {
  for (const auto& c : children_) {
    if (c->name_ == name) return c.get();
  }
  return nullptr;
}

Argument& Command::arg(const std::string& name, const std::string& short_name) {
  std::vector<std::string> names{name};
  if (!short_name.empty()) names.insert(names.begin(), short_name);
  args_.push_back(std::make_unique<Argument>(std::move(names)));
  return *args_.back();
}

Command& Command::handler(Handler handler) {
  handler_ = std::move(handler);
  return *this;
}

Command& Command::fixed(const std::string& dest, Args value) {
  fixed_[dest] = std::move(value);
  return *this;
}

Command& Command::description(std::string text) {
  description_ = std::move(text);
  description_set_ = true;
  return *this;
}

Command& Command::command_dest(std::string name) {
  sub_dest_ = std::move(name);
  return *this;
}

bool Command::active() const {
  if (handler_) return true;
  return std::any_of(children_.begin(), children_.end(), [](const auto& c) { return c->active(); });
}

std::vector<const Command*> Command::active_children() const {
  std::vector<const Command*> out;
  for (const auto& c : children_) {
    if (c->active()) out.push_back(c.get());
  }
  return out;
}

std::string Command::format_usage(int width) const {
  const std::string prefix = "usage: ";
  std::vector<std::string> opt_elements, pos_elements;
  for (const auto& a : args_) {
    (a->is_positional() ? pos_elements : opt_elements).push_back(usage_element(*a));
  }
  std::vector<const Command*> children = active_children();
  if (!children.empty()) pos_elements.push_back(command_choices(children) + " ...");

  std::vector<std::string> all{prog_};
  all.insert(all.end(), opt_elements.begin(), opt_elements.end());
  all.insert(all.end(), pos_elements.begin(), pos_elements.end());
  std::string usage = join(all, " ");
  size_t text_width = static_cast<size_t>(std::max(width, 11));
  if (prefix.size() + text_length(usage) <= text_width) return prefix + usage + "\n";

  std::vector<std::string> opt_parts, pos_parts;
  for (const auto& e : opt_elements) add_parts(opt_parts, e);
  for (const auto& e : pos_elements) add_parts(pos_parts, e);
  std::vector<std::string> lines;
  if (prefix.size() + text_length(prog_) <= 0.75 * static_cast<double>(text_width)) {
    size_t indent = prefix.size() + text_length(prog_) + 1;
    std::vector<std::string> first{prog_};
    if (!opt_parts.empty()) {
      first.insert(first.end(), opt_parts.begin(), opt_parts.end());
      lines = fill_parts(first, indent, text_width, prefix.size());
      auto more = fill_parts(pos_parts, indent, text_width, std::nullopt);
      lines.insert(lines.end(), more.begin(), more.end());
    } else {
      first.insert(first.end(), pos_parts.begin(), pos_parts.end());
      lines = fill_parts(first, indent, text_width, prefix.size());
    }
  } else {
    size_t indent = prefix.size();
    std::vector<std::string> parts = opt_parts;
    parts.insert(parts.end(), pos_parts.begin(), pos_parts.end());
    lines = fill_parts(parts, indent, text_width, std::nullopt);
    if (lines.size() > 1) {
      lines = fill_parts(opt_parts, indent, text_width, std::nullopt);
      auto more = fill_parts(pos_parts, indent, text_width, std::nullopt);
      lines.insert(lines.end(), more.begin(), more.end());
    }
    lines.insert(lines.begin(), prog_);
  }
  return prefix + join(lines, "\n") + "\n";
}

std::string Command::format_help(int width) const {
  size_t text_width = static_cast<size_t>(std::max(width, 11));
  std::vector<HelpItem> positionals, options;
  for (const auto& a : args_) {
    (a->is_positional() ? positionals : options).push_back({invocation(*a), a->help_text(), 2});
  }
  std::vector<const Command*> children = active_children();
  size_t longest = 0;
  if (!children.empty()) {
    positionals.push_back({command_choices(children), "", 2});
    for (const Command* c : children) {
      // Commands without a help text appear only in the list of choices.
      if (!c->help().empty()) positionals.push_back({c->name(), c->help(), 4});
      longest = std::max(longest, text_length(c->name()) + 2);
    }
  }
  for (const auto* list : {&positionals, &options}) {
    for (const auto& item : *list) {
      if (item.indent == 2) longest = std::max(longest, text_length(item.invocation) + 2);
    }
  }
  size_t max_help_position = std::min<size_t>(24, std::max<size_t>(text_width > 20 ? text_width - 20 : 0, 4));
  size_t help_position = std::min(longest + 2, max_help_position);

  std::string out = format_usage(width);
  const std::string& description = description_set_ ? description_ : help_;
  if (!description.empty()) {
    out += "\n";
    for (const auto& line : wrap_text(description, text_width)) out += line + "\n";
  }
  if (!positionals.empty()) {
    out += "\npositional arguments:\n";
    format_items(out, positionals, help_position, text_width);
  }
  out += "\noptions:\n";
  format_items(out, options, help_position, text_width);
  return out;
}

// ---- CommandParser ----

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
