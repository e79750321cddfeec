#pragma once
// The command-line grammar: a tree of commands, each with its options and
// positional arguments, parsed the way the command line has always behaved
// (argparse's rules): options before the command word belong to the top level,
// every word after it to the command; usage errors print the usage of the level
// that failed and "<prog>: error: <message>" and end with 2; "-h"/"--help" prints
// that level's help and ends with 0.
//
// A command family registers its commands like rows of a table:
//
//   Command& db = parser.command("db");
//   Command& prune = db.command("prune-backups", "Preview or remove ...");
//   prune.arg("--keep").integer().default_value(5).help("Number of ...");
//   prune.arg("--apply").flag().help("Remove the planned ...");
//   prune.handler(cmd_db_prune_backups);
//
// The handler receives every value as a JSON object keyed by destination name
// ("--dry-run" -> "dry_run"; a positional keeps its own name).
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <stdexcept>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace corvane::app {

using Args = nlohmann::json;
// Returns the process exit code.
using Handler = std::function<int(const Args&)>;
// Checks a word given for an option: an empty answer accepts it, any other text
// is the usage error's reason.
using Validator = std::function<std::string(const std::string&)>;

enum class ValueType { text, integer, number, date };
enum class Action { store, store_true, store_false, append, help, version };
// Positional arity: exactly one word, an optional one ("?"), or all remaining ("*").
enum class Arity { one, optional, zero_or_more };

class Argument {
 public:
  // names: one positional name, or an option's spellings ("--help", "-h").
  explicit Argument(std::vector<std::string> names);

  Argument& text();
  Argument& integer();
  Argument& number();
  // A calendar day written YYYY-MM-DD (it also names files, so nothing else passes).
  Argument& date();
  Argument& flag();  // store_true, default false
  Argument& inverted_flag();  // store_false, default true
  Argument& repeatable();  // append, default []
  Argument& optional_word();  // positional "?"
  Argument& zero_or_more();  // positional "*", default []
  Argument& choices(std::vector<std::string> values);
  // A file or folder path: any bytes the file system allows. Every other text
  // value must be UTF-8, since it may be stored and read by other programs.
  Argument& path();
  // A name that is stored and looked up again: empty or blank is refused.
  Argument& name();
  // An integer that counts something: negative values are refused.
  Argument& non_negative();
  // A further check of the word, for values whose form the type alone does not say.
  Argument& validate(Validator check);
  Argument& default_value(Args value);
  Argument& required();
  Argument& help(std::string text);
  Argument& metavar(std::string text);
  Argument& dest(std::string name);
  Argument& action(Action action);
  // "--version": prints text and ends the run with 0.
  Argument& version(std::string text);

  bool is_positional() const { return positional_; }
  const std::vector<std::string>& names() const { return names_; }
  const std::string& dest_name() const { return dest_; }
  Action action_kind() const { return action_; }
  ValueType type() const { return type_; }
  Arity arity() const { return arity_; }
  const std::vector<std::string>& choice_values() const { return choices_; }
  const Args& default_json() const { return default_; }
  bool is_required() const { return required_; }
  bool is_path() const { return path_; }
  bool is_name() const { return name_; }
  bool is_non_negative() const { return non_negative_; }
  const Validator& validator() const { return validator_; }
  const std::string& help_text() const { return help_; }
  bool takes_value() const;

  // How usage and errors name it: "--status", "-h/--help", "proposal_id".
  std::string display_name() const;
  // Usage and help form of the value: "{a,b}", "DEST" or the positional's name.
  std::string value_metavar() const;

 private:
  std::vector<std::string> names_;
  std::string dest_;
  bool positional_ = false;
  Action action_ = Action::store;
  ValueType type_ = ValueType::text;
  Arity arity_ = Arity::one;
  std::vector<std::string> choices_;
  Args default_;
  bool default_set_ = false;
  bool required_ = false;
  bool path_ = false;
  bool name_ = false;
  bool non_negative_ = false;
  Validator validator_;
  std::string help_;
  std::string metavar_;
};

class Command {
 public:
  Command(std::string name, std::string help, std::string prog);

  // The sub-command of that name, created (with this help) when new. Sub-commands
  // are listed in the order they were first named, so a parent can reserve the
  // order before the families fill them in.
  Command& command(const std::string& name, const std::string& help = {});
  const Command* find(const std::string& name) const;

  // A positional name ("key") or an option ("--keep"); "-x" short spellings follow.
  Argument& arg(const std::string& name, const std::string& short_name = {});

  Command& handler(Handler handler);
  // A value set on every run of this command that no option can change.
  Command& fixed(const std::string& dest, Args value);
  // Text shown under the usage in this command's own help (defaults to its help).
  Command& description(std::string text);
  // Destination name of the sub-command word (default "command" at the top,
  // "<name>_command" below).
  Command& command_dest(std::string name);

  const std::string& name() const { return name_; }
  const std::string& help() const { return help_; }
  const std::string& prog() const { return prog_; }
  const Handler& handler_fn() const { return handler_; }
  // Runnable, or a group with at least one runnable command below. Inactive
  // commands are neither listed nor accepted.
  bool active() const;
  std::vector<const Command*> active_children() const;
  const std::vector<std::unique_ptr<Argument>>& arguments() const { return args_; }
  const Args& fixed_values() const { return fixed_; }
  const std::string& sub_dest() const { return sub_dest_; }

  std::string format_usage(int width) const;
  std::string format_help(int width) const;

 private:
  std::string name_;
  std::string help_;
  std::string prog_;
  std::string description_;
  bool description_set_ = false;
  std::string sub_dest_;
  std::vector<std::unique_ptr<Argument>> args_;
  std::vector<std::unique_ptr<Command>> children_;
  Handler handler_;
  Args fixed_ = Args::object();
};

struct ParseResult {
  // Set when parsing ended the run (help or version: 0; usage error: 2).
  std::optional<int> exit_code;
  Args values = Args::object();
  // The deepest command named; its handler may be empty (no command, bare group).
  const Command* command = nullptr;
};

class CommandParser {
 public:
  // The top level gets "-h/--help"; further global options are added on root().
  CommandParser(std::string prog, std::string description);
  CommandParser(const CommandParser&) = delete;
  CommandParser& operator=(const CommandParser&) = delete;
  CommandParser(CommandParser&&) = default;
  CommandParser& operator=(CommandParser&&) = default;

  Command& root() { return *root_; }
  const Command& root() const { return *root_; }
  Command& command(const std::string& name, const std::string& help = {}) {
    return root_->command(name, help);
  }

  // Parses args (without the program name). Help and version go to out, usage
  // errors to err.
  ParseResult parse(const std::vector<std::string>& args, std::ostream& out,
                    std::ostream& err) const;

  std::string format_help() const;
  // 0 = take it from COLUMNS or the terminal, as the help output does.
  void set_width(int columns) { width_ = columns; }
  int text_width() const;

 private:
  std::unique_ptr<Command> root_;
  int width_ = 0;
};

// Thrown by a handler for a combination of values the grammar alone cannot refuse:
// the run ends as a usage error of the handler's command (its usage, "error: ...", 2).
struct CommandUsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Python's repr of a text, as usage errors quote values: 'abc', "it's".
std::string py_repr(const std::string& text);

}  // namespace corvane::app
