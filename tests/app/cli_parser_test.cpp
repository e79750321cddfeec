/*
 * Checks the command-line parser against a small grammar built by test_parser(). parse() feeds one
 * argument list to a shared parser and gathers the result with both output streams, which the
 * table-driven tests then compare. A result either carries an exit code, 0 for help and version or
 * 2 for a usage error, or leaves it empty and names the command reached with its values as JSON.
 * The shared parser is never changed after it is built, so a test that needs another width builds
 * its own.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "corvane/app/cli_parser.h"

namespace corvane::app {
namespace {

// The tests only ask whether a handler is set. Having one is what makes a command without
// subcommands selectable.
int ok(const Args&) { return 0; }

// A small grammar with one command of every shape the real table uses.
CommandParser test_parser() {
  CommandParser parser("corvane", "Corvane CLI");
  // A fixed width keeps line breaks in the expected help texts independent of the terminal that
  // runs the tests.
  parser.set_width(80);
  Command& root = parser.root();
  root.arg("--db").help("SQLite database path. Defaults to data/corvane.sqlite");
  root.arg("--version").version("corvane 0.1.0");

  root.command("init", "Initialize the local SQLite database").handler(ok);
  // Has neither handler nor subcommands, so it must be refused as an invalid choice and stay out
  // of the help.
  root.command("unbuilt", "A command whose family has not registered yet");

  Command& db = root.command("db", "Inspect and maintain the local database");
  // handler() gives back the command and arg() the new argument, so the help text at the end of
  // this chain belongs to --output.
  db.command("backup", "Create a verified online SQLite backup").handler(ok).arg("--output").help(
      "Destination path; must not already exist");
  Command& prune = db.command("prune-backups", "Preview or remove old automatically named database backups");
  prune.handler(ok);
  // The default is a JSON integer, so keep is present with the same type whether or not the option
  // is given.
  prune.arg("--keep").integer().default_value(5).help("Number of newest automatic backups to retain (minimum 1)");
  prune.arg("--apply").flag().help("Remove the planned old automatic backups; default is a dry run");

  Command& config = root.command("config", "Read or write local config");
  // Has no help text on purpose, to cover a command that appears among the choices but gets no
  // description line.
  Command& set = config.command("set").handler(ok);
  set.arg("key");
  set.arg("value");

  Command& fetch = root.command("fetch", "Fetch data from automatic sources");
  Command& trends = fetch.command("x-trends", "Fetch official X trends by WOEID").handler(ok);
  // Each use appends to an array in the order given, with duplicates kept. Without the option the
  // value is an empty array, not null, and the default named in the help text is not filled in by
  // the parser.
  trends.arg("--location")
      .repeatable()
      .choices({"japan", "tokyo", "worldwide"})
      .help("Default WOEID label; repeatable. Defaults to japan.");
  trends.arg("--dry-run").flag();

  Command& ingest = root.command("ingest", "Import exported files");
  Command& scan = ingest.command("scan", "Classify importable files without writing to the database").handler(ok);
  // Takes one unbroken run of words. In "a --days 3 b" the run ends at --days, so b is left over
  // and reported as unrecognized.
  scan.arg("path").zero_or_more().help("Files or directories to scan. Defaults to import folders and Downloads");
  scan.arg("--days").integer().default_value(14);
  Command& guide = ingest.command("guide").handler(ok);
  // Takes one word or none; with none, file is "-" instead of null.
  guide.arg("file").optional_word().default_value("-");

  Command& decide = root.command("decide", "Record proposal adoption/rejection").handler(ok);
  decide.arg("proposal_id");
  // An option that must be given. When it is missing together with proposal_id, one error names
  // both.
  decide.arg("--status").required().choices({"accepted", "rejected", "pending"});
  decide.arg("--note");

  Command& session = root.command("session", "Exceptional manual/import session utilities");
  Command& link = session.command("link-chat", "Link unassigned chat messages").handler(ok);
  link.arg("--grace-seconds").integer().default_value(300);
  link.arg("--open-window-hours").number().default_value(18.0);
  // The value is true until the option is given, then false. dest() stores it under "chat", where
  // the key would otherwise follow the option's own name, as --grace-seconds becomes
  // grace_seconds.
  link.arg("--no-chat").inverted_flag().dest("chat");

  Command& complete = root.command("experiment", "Run the loop").command("complete", "Finish").handler(ok);
  complete.arg("--apply").flag();
  // fixed() puts apply=true among the values although this command has no --apply option, so the
  // user cannot turn it off here.
  root.command("post-stream", "Post-stream workflow").handler(ok).fixed("apply", true).arg("--skip-scan").flag();
  return parser;
}

// Holds the output as plain strings, because the streams that parse() writes to end with that
// call.
struct Parsed {
  ParseResult result;
  std::string out;
  std::string err;
};

Parsed parse(const std::vector<std::string>& args) {
  // Static because the returned result points at a command inside the parser, which must outlive
  // this call. It also saves building the grammar again for each case.
  static const CommandParser parser = test_parser();
  std::ostringstream out, err;
  // The texts start empty and are filled in afterwards: the streams may be read only once
  // parser.parse() has finished writing.
  Parsed run{parser.parse(args, out, err), "", ""};
  run.out = out.str();
  run.err = err.str();
  return run;
}

// Drops trailing newlines, then keeps what follows the last remaining one. For "usage\nerr\n" the
// trimmed text has its newline at index 5, so the result starts at 6 and is "err". With no
// newline, or with empty text, npos + 1 wraps to 0 and both substr calls still work.
std::string last_line(const std::string& text) {
  std::string trimmed = text.substr(0, text.find_last_not_of('\n') + 1);
  return trimmed.substr(trimmed.rfind('\n') + 1);
}

TEST(CliParserTest, ParsedValuesCarryTypesDefaultsAndDestNames) {
  struct Case {
    std::vector<std::string> args;
    Args expected;  // every key listed must match
  };
  // Each expected brace list of pairs becomes a JSON object. A case names only the keys it is
  // about; further keys in the result are not compared.
  const Case cases[] = {
      {{"init"}, {{"command", "init"}, {"db", nullptr}}},
      {{"--db", "x.sqlite", "init"}, {{"db", "x.sqlite"}}},
      {{"--db=x.sqlite", "init"}, {{"db", "x.sqlite"}}},
      {{"db", "prune-backups"}, {{"command", "db"}, {"db_command", "prune-backups"}, {"keep", 5}, {"apply", false}}},
      {{"db", "prune-backups", "--keep", "2", "--apply"}, {{"keep", 2}, {"apply", true}}},
      // Python's int(): blanks around, a sign, underscores between digits.
      {{"db", "prune-backups", "--keep", " -3 "}, {{"keep", -3}}},
      {{"db", "prune-backups", "--keep=1_000"}, {{"keep", 1000}}},
      {{"db", "backup"}, {{"output", nullptr}}},
      {{"db", "backup", "--output="}, {{"output", ""}}},
      {{"fetch", "x-trends"}, {{"location", Args::array()}, {"dry_run", false}}},
      {{"fetch", "x-trends", "--location", "japan", "--location", "tokyo", "--location", "japan"},
       {{"location", {"japan", "tokyo", "japan"}}}},
      {{"session", "link-chat"}, {{"grace_seconds", 300}, {"open_window_hours", 18.0}, {"chat", true}}},
      {{"session", "link-chat", "--open-window-hours", "1.5", "--no-chat"},
       {{"open_window_hours", 1.5}, {"chat", false}}},
      {{"session", "link-chat", "--open-window-hours", "-.5"}, {{"open_window_hours", -0.5}}},
      {{"session", "link-chat", "--open-window-hours", "2e1"}, {{"open_window_hours", 20.0}}},
      {{"config", "set", "k", "v"}, {{"key", "k"}, {"value", "v"}}},
      // A negative number and a word with a blank are values, not options.
      {{"config", "set", "k", "-5"}, {{"value", "-5"}}},
      {{"config", "set", "k", "-a b"}, {{"value", "-a b"}}},
      {{"config", "set", "--", "-k", "--v"}, {{"key", "-k"}, {"value", "--v"}}},
      {{"ingest", "scan"}, {{"path", Args::array()}, {"days", 14}}},
      {{"ingest", "scan", "a", "b", "--days", "3"}, {{"path", {"a", "b"}}, {"days", 3}}},
      {{"ingest", "guide"}, {{"file", "-"}}},
      {{"ingest", "guide", "x.csv"}, {{"file", "x.csv"}}},
      {{"decide", "--status", "accepted", "p1"}, {{"proposal_id", "p1"}, {"status", "accepted"}, {"note", nullptr}}},
      {{"post-stream"}, {{"apply", true}, {"skip_scan", false}}},
      {{"experiment", "complete"}, {{"apply", false}}},
  };
  for (const auto& c : cases) {
    // Dumping the arguments as a JSON array keeps empty words and blanks visible in a failure
    // message.
    SCOPED_TRACE(Args(c.args).dump());
    Parsed run = parse(c.args);
    // No exit code means the caller should go on and run the command. The test stops here
    // otherwise, since the next checks dereference result.command.
    ASSERT_FALSE(run.result.exit_code.has_value()) << run.err;
    ASSERT_NE(run.result.command, nullptr);
    EXPECT_TRUE(static_cast<bool>(run.result.command->handler_fn()));
    for (const auto& [key, value] : c.expected.items()) {
      // Must come before the lookups below: operator[] on a mutable JSON object inserts null for a
      // missing key, which would then match an expected null.
      ASSERT_TRUE(run.result.values.contains(key)) << key;
      EXPECT_EQ(run.result.values[key], value) << key;
      // JSON comparison treats 18 and 18.0 as equal, so only this check catches a number stored
      // with the wrong type.
      EXPECT_EQ(run.result.values[key].type(), value.type()) << key;
    }
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
  }
}

TEST(CliParserTest, UsageErrorsPrintUsageOfTheFailingLevelAndExit2) {
  struct Case {
    std::vector<std::string> args;
    std::string usage_prog;
    std::string error_line;
  };
  // usage_prog states which level reports the error. A bad or missing value is reported by the
  // command that owns the argument, while leftover words are gathered and reported by the root,
  // even when they follow a subcommand.
  const Case cases[] = {
      // Global options stand only before the command word.
      {{"init", "--db", "x"}, "corvane", "corvane: error: unrecognized arguments: --db x"},
      {{"--bogus", "init", "--more"}, "corvane", "corvane: error: unrecognized arguments: --bogus --more"},
      {{"config", "set", "k", "v", "extra"}, "corvane", "corvane: error: unrecognized arguments: extra"},
      // Values of a "*" positional must stand together.
      {{"ingest", "scan", "a", "--days", "3", "b"}, "corvane", "corvane: error: unrecognized arguments: b"},
      {{"bogus"},
       "corvane",
       "corvane: error: argument command: invalid choice: 'bogus' (choose from 'init', 'db', 'config', 'fetch', "
       "'ingest', 'decide', 'session', 'experiment', 'post-stream')"},
      // Not yet registered, so not accepted.
      {{"unbuilt"}, "corvane", ""},
      {{"db", "vacuum"},
       "corvane db",
       "corvane db: error: argument db_command: invalid choice: 'vacuum' (choose from 'backup', 'prune-backups')"},
      {{"--db"}, "corvane", "corvane: error: argument --db: expected one argument"},
      {{"db", "backup", "--output", "--apply"},
       "corvane db backup",
       "corvane db backup: error: argument --output: expected one argument"},
      {{"db", "backup", "--output", "--", "x"},
       "corvane db backup",
       "corvane db backup: error: argument --output: expected one argument"},
      {{"db", "prune-backups", "--keep", "abc"},
       "corvane db prune-backups",
       "corvane db prune-backups: error: argument --keep: invalid int value: 'abc'"},
      {{"session", "link-chat", "--grace-seconds", "1.5"},
       "corvane session link-chat",
       "corvane session link-chat: error: argument --grace-seconds: invalid int value: '1.5'"},
      {{"session", "link-chat", "--open-window-hours", "x"},
       "corvane session link-chat",
       "corvane session link-chat: error: argument --open-window-hours: invalid float value: 'x'"},
      {{"db", "prune-backups", "--apply=yes"},
       "corvane db prune-backups",
       "corvane db prune-backups: error: argument --apply: ignored explicit argument 'yes'"},
      {{"fetch", "x-trends", "--location", "japan", "--location", "mars"},
       "corvane fetch x-trends",
       "corvane fetch x-trends: error: argument --location: invalid choice: 'mars' (choose from 'japan', 'tokyo', "
       "'worldwide')"},
      {{"decide", "p1", "--status", "it's"},
       "corvane decide",
       "corvane decide: error: argument --status: invalid choice: \"it's\" (choose from 'accepted', 'rejected', "
       "'pending')"},
      {{"decide", "p1"}, "corvane decide", "corvane decide: error: the following arguments are required: --status"},
      {{"decide"},
       "corvane decide",
       "corvane decide: error: the following arguments are required: proposal_id, --status"},
      {{"config", "set", "k"}, "corvane config set", "corvane config set: error: the following arguments are required: value"},
      // Options of one command do not exist on another.
      {{"experiment", "complete", "--skip-scan"}, "corvane", "corvane: error: unrecognized arguments: --skip-scan"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Args(c.args).dump());
    Parsed run = parse(c.args);
    EXPECT_EQ(run.result.exit_code, 2);
    // A failed parse names no command, so a caller cannot run one by mistake.
    EXPECT_EQ(run.result.command, nullptr);
    EXPECT_EQ(run.out, "");
    // rfind from position 0 compares equal to 0 only if the text starts with this prefix. The "
    // [-h]" after the name keeps an expected "corvane" from matching the usage of "corvane db".
    EXPECT_EQ(run.err.rfind("usage: " + c.usage_prog + " [-h]", 0), 0u) << run.err;
    // Only the unbuilt case leaves error_line empty. It checks the start of the message, as the
    // full list of choices is already compared in the case before it.
    if (!c.error_line.empty()) {
      EXPECT_EQ(last_line(run.err), c.error_line);
    } else {
      EXPECT_NE(last_line(run.err).find("corvane: error: argument command: invalid choice: 'unbuilt'"),
                std::string::npos);
    }
  }
}

TEST(CliParserTest, HelpAtEveryLevelGoesToStandardOutputAndExits0) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> lines;  // each must appear as a whole line
  };
  // Help takes effect as soon as it is met: the unknown --bogus before it is not reported, and the
  // missing key and value of "config set" are not demanded.
  const Case cases[] = {
      {{"-h"},
       {"usage: corvane [-h] [--db DB] [--version]", "Corvane CLI", "positional arguments:",
        "    init                Initialize the local SQLite database",
        "  --db DB               SQLite database path. Defaults to data/corvane.sqlite",
        "  --version             show program's version number and exit"}},
      {{"--bogus", "--help"}, {"Corvane CLI"}},
      {{"db", "--help"},
       {"usage: corvane db [-h] {backup,prune-backups} ...", "  {backup,prune-backups}",
        "    backup              Create a verified online SQLite backup"}},
      {{"db", "prune-backups", "-h"},
       {"usage: corvane db prune-backups [-h] [--keep KEEP] [--apply]",
        "  --keep KEEP  Number of newest automatic backups to retain (minimum 1)"}},
      // A command without a help text is only in the list of choices.
      {{"config", "-h"}, {"usage: corvane config [-h] {set} ...", "  {set}"}},
      {{"config", "set", "-h"}, {"usage: corvane config set [-h] key value", "  key", "  value"}},
      {{"ingest", "scan", "--days", "3", "-h"}, {"usage: corvane ingest scan [-h] [--days DAYS] [path ...]"}},
      {{"ingest", "guide", "-h"}, {"usage: corvane ingest guide [-h] [file]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Args(c.args).dump());
    Parsed run = parse(c.args);
    EXPECT_EQ(run.result.exit_code, 0);
    EXPECT_EQ(run.err, "");
    // The added newline lets the first output line be matched like the others, with a newline on
    // both sides, so part of a longer line does not count.
    std::string text = "\n" + run.out;
    for (const auto& line : c.lines) EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << line << "\n" << run.out;
  }
  // Commands whose family has not registered are not listed.
  EXPECT_EQ(parse({"-h"}).out.find("unbuilt"), std::string::npos);
}

TEST(CliParserTest, LongUsageAndHelpWrapAtTheTerminalWidth) {
  // On one line this usage would take 89 columns. It breaks after [--note NOTE] at column 77, and
  // the next line is indented by 22, the length of "usage: corvane decide ". Positionals come
  // after the options, whatever order they were declared in.
  Parsed run = parse({"decide", "-h"});
  EXPECT_EQ(run.out,
            "usage: corvane decide [-h] --status {accepted,rejected,pending} [--note NOTE]\n"
            "                      proposal_id\n"
            "\n"
            "Record proposal adoption/rejection\n"
            "\n"
            "positional arguments:\n"
            "  proposal_id\n"
            "\n"
            "options:\n"
            "  -h, --help            show this help message and exit\n"
            "  --status {accepted,rejected,pending}\n"
            "  --note NOTE\n");

  // A separate parser, so that the narrow width does not reach the shared one used by the other
  // tests.
  CommandParser narrow = test_parser();
  narrow.set_width(50);
  std::ostringstream out, err;
  narrow.parse({"db", "prune-backups", "-h"}, out, err);
  // With [--keep KEEP] the first usage line would be exactly 50 columns and still wraps, so the
  // text must stay below the width that was set.
  EXPECT_EQ(out.str(),
            "usage: corvane db prune-backups [-h]\n"
            "                                [--keep KEEP]\n"
            "                                [--apply]\n"
            "\n"
            "Preview or remove old automatically named\n"
            "database backups\n"
            "\n"
            "options:\n"
            "  -h, --help   show this help message and exit\n"
            "  --keep KEEP  Number of newest automatic\n"
            "               backups to retain (minimum 1)\n"
            "  --apply      Remove the planned old automatic\n"
            "               backups; default is a dry run\n");
}

TEST(CliParserTest, VersionAndBareLevelsNameNoHandler) {
  // The version is printed as soon as its option is met, so the invalid command word after it is
  // never judged.
  Parsed version = parse({"--version", "bogus"});
  EXPECT_EQ(version.result.exit_code, 0);
  EXPECT_EQ(version.out, "corvane 0.1.0\n");

  // Stopping at a level that has subcommands is not an error: the result names that level, here
  // the root, db and session. Callers must therefore test handler_fn() before calling it.
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"db"}, {"--db", "x", "session"}}) {
    Parsed run = parse(args);
    EXPECT_FALSE(run.result.exit_code.has_value());
    ASSERT_NE(run.result.command, nullptr);
    EXPECT_FALSE(static_cast<bool>(run.result.command->handler_fn()));
  }
  EXPECT_TRUE(parse({"db"}).result.values["db_command"].is_null());
}

// Single quotes are the default, and double quotes are used when the text holds only single ones.
// With both kinds present, single quotes stay and the inner ones are escaped. Backslashes and
// control characters are escaped too, while printable non-ASCII text is kept. The parser's error
// messages show the same quoting.
TEST(CliParserTest, PyReprQuotesAsPythonDoes) {
  EXPECT_EQ(py_repr("abc"), "'abc'");
  EXPECT_EQ(py_repr("it's"), "\"it's\"");
  EXPECT_EQ(py_repr("a'b\"c"), "'a\\'b\"c'");
  EXPECT_EQ(py_repr("x\\y\n\x01"), "'x\\\\y\\n\\x01'");
  EXPECT_EQ(py_repr("配信"), "'配信'");
}

}  // namespace
}  // namespace corvane::app
