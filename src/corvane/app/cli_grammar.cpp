// The grammar's tables (arguments and commands as the families register them) and
// their usage and help texts, laid out as argparse lays them out.
#include "corvane/app/cli_parser.h"

#include <algorithm>
#include <stdexcept>

#include "corvane/app/cli_parser_text.h"
#include "corvane/platform/unicode.h"

namespace corvane::app {

namespace detail {

std::string join(const std::vector<std::string>& items, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

}  // namespace detail

namespace {

using detail::join;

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

}  // namespace corvane::app
