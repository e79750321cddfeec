/*
 * Builds the command line, runs one command from it and turns the outcome into a process exit
 * code. The argc/argv main forwards to the vector main, which wraps the output streams, installs
 * the experiment hooks and the interrupt handler, then builds the parser and runs it. Each command
 * family registers its handlers on the parser, and run looks up the parsed command's handler,
 * calls it with the parsed values and maps its result or exception to a code. Output passes
 * through two process-wide stream buffers, so finish_stdio has to come after the last write.
 */
#include "corvane/app/cli.h"

#include <cstdio>
#include <exception>
#include <iostream>
#include <unordered_map>

#include "corvane/app/cli_app.h"
#include "corvane/app/cli_auth.h"
#include "corvane/app/cli_config.h"
#include "corvane/app/cli_daily.h"
#include "corvane/app/cli_db.h"
#include "corvane/app/cli_db_secrets.h"
#include "corvane/app/cli_eventsub.h"
#include "corvane/app/cli_experiment.h"
#include "corvane/app/cli_fetch.h"
#include "corvane/app/cli_import_scan.h"
#include "corvane/app/cli_ingest.h"
#include "corvane/app/cli_live.h"
#include "corvane/app/cli_missing.h"
#include "corvane/app/cli_ombrel.h"
#include "corvane/app/cli_outcome.h"
#include "corvane/app/cli_post_stream.h"
#include "corvane/app/cli_propose.h"
#include "corvane/app/cli_report.h"
#include "corvane/app/cli_session.h"
#include "corvane/app/cli_setup.h"
#include "corvane/app/cli_shorts.h"
#include "corvane/app/cli_sources.h"
#include "corvane/app/cli_stdio.h"
#include "corvane/app/cli_store.h"
#include "corvane/app/cli_trend.h"
#include "corvane/app/cli_watchlist.h"
#include "corvane/live/experiment_hooks.h"
#include "corvane/platform/error.h"
#include "corvane/platform/interrupt.h"
#include "corvane/platform/clipboard.h"
#include "corvane/reports/confidence.h"
#include "corvane/reports/daily_report.h"
#include "corvane/reports/readiness.h"
#include "corvane/reports/report_writer.h"
#include "corvane/store/json.h"
#include "corvane/strategy/experiments.h"

namespace corvane::app {
namespace {

// Never freed: std::cout may still be flushed through them while the process exits.
Utf8ReplacingBuf* g_out_buf = nullptr;
Utf8ReplacingBuf* g_err_buf = nullptr;

}  // namespace

// Puts a wrapper around the buffers std::cout and std::cerr have at the time of the call. The null
// check makes a second call do nothing; without it the wrappers would be wrapped again. std::clog
// shares the std::cerr wrapper, so both error streams go through one buffer object.
void configure_stdio() {
  if (g_out_buf != nullptr) return;
  g_out_buf = new Utf8ReplacingBuf(std::cout.rdbuf());
  g_err_buf = new Utf8ReplacingBuf(std::cerr.rdbuf());
  std::cout.rdbuf(g_out_buf);
  std::cerr.rdbuf(g_err_buf);
  std::clog.rdbuf(g_err_buf);
}

// Ends both wrappers first, then flushes std::cout and last the C stdout, so that what finishing
// releases still passes through the later flushes. The null checks let it run even if
// configure_stdio was not called.
void finish_stdio() {
  if (g_out_buf != nullptr) g_out_buf->finish();
  if (g_err_buf != nullptr) g_err_buf->finish();
  std::cout.flush();
  std::fflush(stdout);
}

CommandParser build_parser() {
  CommandParser parser(kProgramName, kDescription);
  Command& root = parser.root();
  root.arg("--db").path().help("SQLite database path. Defaults to data/corvane.sqlite");
  root.arg("--version").version(std::string(kProgramName) + " " + std::string(kProgramVersion));

  // Every top-level command in the order the help lists them. A command appears
  // once its family has registered a handler for it (or for one of its
  // sub-commands).
  static const std::pair<const char*, const char*> kTopLevel[] = {
      {"init", "Initialize the local SQLite database"},
      {"app", "Run the local human-readable dashboard"},
      {"db", "Inspect and maintain the local database"},
      {"config", "Read or write local config"},
      {"auth", "Store optional API credentials"},
      {"ai", "Inspect the semantic proposal provider"},
      {"fetch", "Fetch data from automatic sources"},
      {"ombrel", "Inspect and recover the optional OMBREL chat backup"},
      {"eventsub", "Prepare and store Twitch EventSub websocket data"},
      {"live", "Run automatic live-stream monitoring and outcome capture"},
      {"shorts", "Find, render, publish, and measure short-form VOD clips"},
      {"sources", "Inspect external trend source coverage"},
      {"trend", "Build or inspect trend topics"},
      {"ingest", "Import exported files"},
      {"daily", "Run the daily collection, proposal, and report loop"},
      {"post-stream",
       "Run the post-stream one-path workflow: dashboard clipboard, Twitch refresh, chat link, outcome, reports"},
      {"propose", "Generate evidence-backed proposals"},
      {"decide", "Record proposal adoption/rejection"},
      {"outcome", "Evaluate or record proposal outcome"},
      {"experiment", "Run the proposal -> stream experiment -> outcome loop"},
      {"report", "Render reports"},
      {"missing", "Manage unavailable data registry"},
      {"watchlist", "Manage streamer-specific fit terms"},
      {"session", "Exceptional manual/import session utilities"},
  };
  // Creates the top-level entries before any family registers, so the table sets the help order
  // and the registration calls below can follow another one: live is listed ahead of shorts but
  // registered after it.
  for (const auto& [name, help] : kTopLevel) root.command(name, help);

  // Command families register here, one call each (cli_<family>.cpp).
  register_setup_commands(parser);
  register_app_commands(parser);
  register_db_commands(parser);
  register_db_secret_commands(parser);
  register_config_commands(parser);
  register_auth_commands(parser);
  register_ai_commands(parser);
  register_fetch_commands(parser);
  register_ombrel_commands(parser);
  register_eventsub_commands(parser);
  register_shorts_commands(parser);
  register_sources_commands(parser);
  register_missing_commands(parser);
  register_watchlist_commands(parser);
  register_session_commands(parser);
  register_propose_commands(parser);
  register_outcome_commands(parser);
  register_experiment_commands(parser);
  register_trend_commands(parser);
  register_live_commands(parser);
  register_report_commands(parser);
  {
    // The daily, post-stream and ingest families receive the report functions as callables instead
    // of naming them. Each lambda fixes the arguments its family doesn't choose, such as the 20
    // and true given to the outcome audit below.
    const auto readiness = [](store::Db& db) { return reports::readiness_summary(db); };
    const auto daily_report = [](store::Db& db, const std::string& day) { return reports::daily_report(db, day); };
    const auto report_path = [](std::string_view name) { return reports::report_path(name); };
    const auto write_report = [](std::string_view text, const std::filesystem::path& path) {
      return reports::write_report(text, path);
    };
    register_daily_commands(parser, {readiness, daily_report, report_path, write_report});
    register_post_stream_commands(
        parser, {readiness, [] { return platform::read_clipboard_text(); }, daily_report,
                 [](store::Db& db) { return reports::confidence_report(db, true); },
                 [](store::Db& db) { return reports::outcome_learning_audit_report(db, 20, true); }, report_path,
                 write_report});
  }
  register_ingest_commands(
      parser, [](store::Db& db) { return reports::readiness_summary(db); }, nullptr,
      [](store::Db& db) { return reports::readiness_counts_summary(db); });
  register_import_scan_commands(parser);
  return parser;
}

// Returns the parser's own code if parsing already settled the run, 2 for a missing command or a
// usage error, 130 for an interrupt, 1 for another failure, and otherwise what the handler
// returned. 130 is the shell convention of 128 plus signal number 2, SIGINT.
int run(const CommandParser& parser, const std::vector<std::string>& args) {
  ParseResult parsed = parser.parse(args, std::cout, std::cerr);
  if (parsed.exit_code) return *parsed.exit_code;
  // Reached when no command was named, or when the one named has no handler of its own; the help
  // is printed instead.
  if (parsed.command == nullptr || !parsed.command->handler_fn()) {
    std::cout << parser.format_help();
    return 2;
  }
  try {
    const int code = parsed.command->handler_fn()(parsed.values);
    // An interrupt that found no polling code may have cut a statement short that the
    // handler then reported as its own failure; the run was interrupted all the same.
    if (platform::unwind_token().stop_requested()) {
      // Standard output is flushed before anything goes to standard error, here and in the
      // handlers below, so the command's partial output comes ahead of the message.
      std::cout.flush();
      // The message is printed only if the claim succeeds, while the exit code is 130 either way.
      if (platform::claim_interrupted_announcement()) std::cerr << platform::interrupted_message() << "\n";
      return 130;
    }
    return code;
  } catch (const platform::Interrupted&) {
    std::cout.flush();
    if (platform::claim_interrupted_announcement()) std::cerr << platform::interrupted_message() << "\n";
    return 130;
  } catch (const CommandUsageError& e) {
    // A handler can reject its arguments after parsing succeeded. The usage line of that very
    // command is printed ahead of the error. This clause and the one for interrupts must stay
    // above the std::exception clause, which would otherwise take any of them that derive from it.
    std::cout.flush();
    std::cerr << parsed.command->format_usage(parser.text_width()) << parsed.command->prog() << ": error: " << e.what()
              << "\n";
    return 2;
  } catch (const std::exception& e) {
    std::cout.flush();
    // A store statement cut short by Ctrl-C fails like any other; it is still the
    // interrupt that ended the run.
    if (platform::interrupt_requested()) {
      if (platform::claim_interrupted_announcement()) std::cerr << platform::interrupted_message() << "\n";
      return 130;
    }
    // A damaged, unopenable or read-only store says where it is and what to do,
    // whether met at opening or later.
    const auto* store_error = dynamic_cast<const store::StoreError*>(&e);
    // The cast gives null for anything but a store error, and then the exception's own text is
    // used.
    std::cerr << "error: " << (store_error ? command_store_failure_text(*store_error, parsed.values) : e.what())
              << "\n";
    return 1;
  } catch (...) {
    std::cout.flush();
    std::cerr << "error: unknown error\n";
    return 1;
  }
}

// Hands the live code its experiment operations as callbacks that forward to the strategy
// functions. It has to run before a live command's handler does, which is why main calls it ahead
// of run.
void install_experiment_hooks() {
  live::ExperimentHooks hooks;
  hooks.bind_single_active_experiment_to_stream = [](store::Db& db, const std::string& stream_id) {
    return strategy::bind_single_active_experiment_to_stream(db, stream_id);
  };
  hooks.latest_active_experiment_id = [](store::Db& db) { return strategy::latest_active_experiment_id(db); };
  hooks.bind_experiment_to_current_stream = [](store::Db& db, const std::string& proposal_id) {
    return strategy::bind_experiment_to_current_stream(db, proposal_id);
  };
  hooks.finish_experiment = [](store::Db& db, const std::optional<std::string>& proposal_id,
                               const std::optional<std::string>& stream_id, bool apply,
                               const std::optional<std::string>& note) {
    return strategy::finish_experiment(db, proposal_id, stream_id, apply, note);
  };
  live::set_experiment_hooks(std::move(hooks));
}

int main(const std::vector<std::string>& args) {
  configure_stdio();
  install_experiment_hooks();
  platform::install_interrupt_handler();
  int code = run(build_parser(), args);
  finish_stdio();
  return code;
}

int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return main(args);
}

std::string format_json(const nlohmann::json& value) { return store::json_dumps_indented(value); }

void print_json(const nlohmann::json& value) { std::cout << format_json(value); }

namespace {
// Strips blanks from both ends and keeps those inside; text of blanks alone becomes empty. For "
// ab " begin is 2 and end is 3, so 3 - 2 + 1 = 2 characters are kept.
std::string trim_blanks(const std::string& text) {
  const char* blanks = " \t\n\r\f\v";
  size_t begin = text.find_first_not_of(blanks);
  if (begin == std::string::npos) return {};
  size_t end = text.find_last_not_of(blanks);
  return text.substr(begin, end - begin + 1);
}
}  // namespace

// Splits each item at its first equals sign, so a url may contain more of them. A repeated name
// keeps its first place but takes the latest url: a=1, b=2, a=3 gives a=3, b=2. Names are compared
// after trimming, and an empty name or url is accepted. One item without an equals sign throws,
// and no list is returned.
FeedList parse_feeds(const std::vector<std::string>& items) {
  FeedList feeds;
  std::unordered_map<std::string, size_t> position;
  for (const auto& item : items) {
    size_t eq = item.find('=');
    if (eq == std::string::npos) throw ValueError("Feed must be name=url: " + item);
    std::string name = trim_blanks(item.substr(0, eq));
    std::string url = trim_blanks(item.substr(eq + 1));
    auto found = position.find(name);
    if (found != position.end()) {
      feeds[found->second].second = std::move(url);
    } else {
      // The index is stored before the append, when size() still equals the new entry's place, and
      // name is copied here before the next line moves it. Indexes stay valid when the list grows,
      // which pointers into it might not.
      position.emplace(name, feeds.size());
      feeds.emplace_back(std::move(name), std::move(url));
    }
  }
  return feeds;
}

}  // namespace corvane::app
