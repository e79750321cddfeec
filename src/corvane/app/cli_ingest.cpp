/*
 * Runs the ingest commands: each reads a file, a folder scan or the clipboard, passes it to an
 * importer that writes to the store, and reports what changed. Most importing commands follow one
 * order: read the collection counters, import, link chat to sessions if rows arrived, then take a
 * readiness summary that supplies both the counters after and the status line. That order is what
 * makes the printed delta cover the import and the linking together. The readiness functions and
 * clipboard reader are handed in at registration and captured by the handlers. The guide and the
 * dry run of auto only report, apart from folders or a report file the guide is asked to write.
 */
#include "corvane/app/cli_ingest.h"

#include <iostream>
#include <string>

#include "corvane/app/cli_args.h"
#include "corvane/app/cli_import_scan.h"
#include "corvane/app/cli_store.h"
#include "corvane/platform/clipboard.h"
#include "corvane/platform/unicode.h"
#include "corvane/reports/audit_reports.h"
#include "corvane/reports/report_writer.h"
#include "corvane/signals/chat_import.h"
#include "corvane/signals/dashboard_discovery.h"
#include "corvane/signals/dashboard_import.h"
#include "corvane/signals/external_csv.h"

namespace corvane::app {
namespace {

// Reads a counter leniently, so an odd summary prints as 0 instead of throwing. A missing key,
// null, array or object gives 0, true gives 1, 3.9 is cut to 3, and the string "12" gives 12.
std::int64_t count_of(const nlohmann::json& record, std::string_view key) {
  if (!record.is_object()) return 0;
  const auto found = record.find(std::string(key));
  if (found == record.end() || found->is_null()) return 0;
  // Integers are taken before the general number case, because passing through double would lose
  // exactness above 2^53.
  if (found->is_number_integer()) return found->get<std::int64_t>();
  if (found->is_number()) return static_cast<std::int64_t>(found->get<double>());
  if (found->is_boolean()) return found->get<bool>() ? 1 : 0;
  if (found->is_string()) {
    try {
      // stoll throws both for text that does not start with a number and for one out of range;
      // either way the counter becomes 0.
      return std::stoll(found->get<std::string>());
    } catch (const std::exception&) {
      return 0;
    }
  }
  return 0;
}

// Returns a reference, either into the summary or to a static empty object, so callers can look up
// keys without testing for absence. The summary has to outlive the reference, which is why callers
// keep it in a named variable or use the result within the same expression.
const nlohmann::json& counts_of(const nlohmann::json& summary) {
  static const nlohmann::json empty = nlohmann::json::object();
  if (!summary.is_object()) return empty;
  const auto found = summary.find("counts");
  return found != summary.end() && found->is_object() ? *found : empty;
}

// A missing key or a value that is not an array gives an empty list, and items that are not
// strings are passed over, so the printed blockers and commands need no type checks.
std::vector<std::string> texts_of(const nlohmann::json& summary, const char* key) {
  std::vector<std::string> out;
  if (!summary.is_object()) return out;
  const auto found = summary.find(key);
  if (found == summary.end() || !found->is_array()) return out;
  for (const auto& item : *found) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace

// The result has one number per entry of COLLECTION_COUNT_KEYS, in that order. Position is the
// only tie between a number and its key, so both lists given to print_collection_delta must come
// from here.
std::vector<std::int64_t> collection_counts_of(const nlohmann::json& readiness_summary) {
  const nlohmann::json& counts = counts_of(readiness_summary);
  std::vector<std::int64_t> out;
  out.reserve(COLLECTION_COUNT_KEYS.size());
  for (const auto key : COLLECTION_COUNT_KEYS) out.push_back(count_of(counts, key));
  return out;
}

// Prints only the counters that differ. With 5 before and 8 after the line ends in "5 -> 8 (+3)";
// a drop from 8 to 5 shows "(-3)", the minus coming from the number itself.
void print_collection_delta(const std::vector<std::int64_t>& before, const std::vector<std::int64_t>& after) {
  std::cout << "collection delta:\n";
  bool changed = false;
  for (std::size_t i = 0; i < COLLECTION_COUNT_KEYS.size(); ++i) {
    // A list shorter than the keys counts as 0 in the missing places, so an empty list before
    // makes the whole count after appear as growth.
    const std::int64_t old_value = i < before.size() ? before[i] : 0;
    const std::int64_t new_value = i < after.size() ? after[i] : 0;
    if (old_value == new_value) continue;
    changed = true;
    const std::int64_t diff = new_value - old_value;
    std::cout << "  " << COLLECTION_COUNT_KEYS[i] << ": " << old_value << " -> " << new_value << " ("
              << (diff > 0 ? "+" : "") << diff << ")\n";
  }
  if (!changed) std::cout << "  no count changes\n";
}

void print_readiness_status(const nlohmann::json& summary) {
  const nlohmann::json& counts = counts_of(summary);
  // Falls back when the key is absent or holds something other than a string, since get would
  // throw on a wrong type.
  auto text = [&](const char* key, const char* fallback) {
    if (summary.is_object()) {
      const auto found = summary.find(key);
      if (found != summary.end() && found->is_string()) return found->get<std::string>();
    }
    return std::string(fallback);
  };
  bool usable = false;
  if (summary.is_object()) {
    const auto found = summary.find("usable_v1");
    // Only a real boolean true counts as usable; a string "true" or the number 1 prints as false.
    usable = found != summary.end() && found->is_boolean() && found->get<bool>();
  }
  std::cout << "readiness: " << text("status", "") << " usable_v1=" << (usable ? "true" : "false")
            << " level=" << text("usability_level", "unknown")
            << " metric_ready_sessions=" << count_of(counts, "metric_ready_sessions")
            << " creator_dashboard_metrics=" << count_of(counts, "stream_metrics_creator_dashboard")
            << " notifications=" << count_of(counts, "notifications")
            << " notification_engagement_rows=" << count_of(counts, "notification_engagement_rows")
            << " chat_unlinked=" << count_of(counts, "chat_messages_unlinked")
            << " open_missing_data=" << count_of(counts, "open_missing_data")
            << " open_high_missing_data=" << count_of(counts, "open_high_missing_data") << "\n";
  const auto blockers = texts_of(summary, "blockers");
  if (!blockers.empty()) {
    std::cout << "readiness blockers: ";
    // At most three blockers are shown, parted by semicolons, to keep the status to a line.
    // Blockers beyond the third are not mentioned.
    for (std::size_t i = 0; i < blockers.size() && i < 3; ++i) std::cout << (i ? "; " : "") << blockers[i];
    std::cout << "\n";
  }
  const auto next = texts_of(summary, "next_commands");
  if (!next.empty()) std::cout << "readiness next: " << next.front() << "\n";
}

// Writes links to the store, since dry_run is turned off, and handles chat under a limit of 5000
// per call. An empty result means no message was checked, which print_chat_auto_link_result turns
// into silence instead of a row of zeros.
std::optional<nlohmann::json> link_chat_after_ingest(store::Db& db) {
  signals::ChatLinkOptions options;
  options.dry_run = false;
  options.limit = 5000;
  nlohmann::json result = signals::link_chat_messages_to_sessions(db, options);
  if (count_of(result, "checked") <= 0) return std::nullopt;
  return result;
}

// Prints nothing when both tallies are zero, so an import that kept its figures adds no lines.
void print_dropped_figures(const signals::DroppedFigures& dropped) {
  if (dropped.too_large > 0) std::cout << "figures too large to store, left empty: " << dropped.too_large << "\n";
  if (dropped.unreadable > 0) {
    std::cout << "figures not read whole (another number, a unit, a percentage or a minus beside them), left empty: "
              << dropped.unreadable << "\n";
  }
}

void print_chat_auto_link_result(const std::optional<nlohmann::json>& result) {
  if (!result) return;
  std::cout << "chat auto-link: checked=" << count_of(*result, "checked") << " linked=" << count_of(*result, "linked")
            << " unmatched=" << count_of(*result, "unmatched") << " ambiguous=" << count_of(*result, "ambiguous")
            << " invalid_time=" << count_of(*result, "invalid_time") << "\n";
}

// Takes no readiness functions and prints no delta, which lets it be registered even when no
// summary function is supplied.
int cmd_ingest_external_csv(const Args& args) {
  const std::string file = text_arg(args, "file").value_or("");
  const std::string source = text_arg(args, "source_name").value_or(std::string(signals::EXTERNAL_CSV_SOURCE));
  store::Db db = open_db(args);
  const std::int64_t count = signals::import_external_csv(db, file, source);
  std::cout << "external items imported: " << count << "\n";
  return 0;
}

namespace {

// The summary printed after an import, and the one whose counts are compared
// before it (the same unless a cheaper one is given).
struct ReadinessFns {
  ReadinessSummaryFn summary;
  ReadinessSummaryFn counts;
};

using FileImporter = std::int64_t (*)(store::Db&, const std::filesystem::path&, std::string_view,
                                      signals::DroppedFigures&);

// Totals lines of an export, and rows that name no stream, are passed over; say so,
// so the count of rows is not a puzzle.
std::int64_t import_analytics_csv_noting_totals(store::Db& db, const std::filesystem::path& path,
                                                std::string_view source_name, signals::DroppedFigures& dropped) {
  const auto result = signals::import_stream_analytics_csv_counts(db, path, source_name);
  if (result.skipped_totals > 0) std::cout << "totals rows skipped: " << result.skipped_totals << "\n";
  if (result.skipped_unplaced > 0) {
    std::cout << "rows without a start time or stream id skipped: " << result.skipped_unplaced << "\n";
  }
  // Adds instead of assigning, because the tally belongs to the caller and may already hold
  // figures.
  dropped += result.dropped;
  return result.imported;
}

// What differs between the file commands, copied into each handler. The texts are held as bare
// pointers, so they must be string literals or otherwise outlive the parser.
struct ImportLines {
  const char* label;
  FileImporter importer;
  bool links_chat;
  // Said, with exit code 1, when the file gave no rows at all.
  const char* when_nothing_read = nullptr;
};

// Pasted panel text is read by its Japanese labels only; text copied from the
// dashboard in another language reads as nothing, which must not pass for success.
constexpr const char* kOnlyJapanesePanelText =
    "no rows read: only the Japanese Creator Dashboard panel text is understood; set the dashboard's language to "
    "Japanese, copy the panel again, or import its CSV export";

// Counters before, the import, the chat link when rows came in, then one readiness
// summary for the counters after and the readiness line.
int import_with_delta(const Args& args, const ReadinessFns& readiness, const std::string& label,
                      const std::function<std::int64_t(store::Db&)>& import, bool links_chat,
                      const char* when_nothing_read = nullptr, const signals::DroppedFigures* dropped = nullptr) {
  store::Db db = open_db(args);
  // Must come before the import: taken later, the new rows would already be in the counters and
  // the delta would be empty.
  const auto before = collection_counts_of(readiness.counts(db));
  const std::int64_t count = import(db);
  std::cout << label << count << "\n";
  // The tally is read through a pointer only after the import has run, because the import callback
  // is what fills it.
  if (dropped != nullptr) print_dropped_figures(*dropped);
  // Linking waits for rows, so an import that brought nothing leaves existing chat links as they
  // were.
  if (links_chat && count > 0) {
    print_chat_auto_link_result(link_chat_after_ingest(db));
    // What no session window holds yet stays unlinked until a session covers it.
    if (const std::int64_t left = signals::unlinked_twitch_chat_count(db); left > 0) {
      std::cout << "chat unlinked: " << left
                << " remain; link them once their stream sessions exist: corvane session link-chat --apply\n";
    }
  }
  // Taken after linking, so that sessions and messages joined a moment ago are already in the
  // figures. One summary feeds both printouts, which keeps them in agreement and avoids computing
  // it twice.
  const nlohmann::json summary = readiness.summary(db);
  print_collection_delta(before, collection_counts_of(summary));
  print_readiness_status(summary);
  // The delta and status are printed first, so the user sees them even when the command then ends
  // with exit code 1. Commands that give no such message return 0 on an empty import.
  if (count == 0 && when_nothing_read != nullptr) {
    std::cout << when_nothing_read << "\n";
    return 1;
  }
  return 0;
}

Handler file_import_handler(const ReadinessFns& readiness, ImportLines lines) {
  // Captures by value, because the handler runs long after registration has returned and its
  // references are gone.
  return [readiness, lines](const Args& args) {
    const std::string file = text_arg(args, "file").value_or("");
    const std::string source = text_arg(args, "source_name").value_or("");
    signals::DroppedFigures dropped;
    // The inner callback may capture by reference: import_with_delta calls it before returning,
    // while file, source and the tally are still alive on this frame.
    return import_with_delta(
        args, readiness, lines.label, [&](store::Db& db) { return lines.importer(db, file, source, dropped); },
        lines.links_chat, lines.when_nothing_read, &dropped);
  };
}

// Passes neither a tally nor a message for empty input, so a chat file without rows ends with exit
// code 0.
int ingest_chat_file(const Args& args, const ReadinessFns& readiness) {
  const std::string file = text_arg(args, "file").value_or("");
  return import_with_delta(
      args, readiness, "chat messages imported: ",
      [&](store::Db& db) {
        // The stream id and source name stay optional here, unlike in the other file commands, so
        // the importer can tell a value left out from one that was given.
        const auto stream_id = text_arg(args, "stream_id");
        // Checked before the file is read: an id of no stream would only fail at the first row.
        if (stream_id) require_stream(db, *stream_id);
        return signals::import_chat_file(db, file, stream_id, text_arg(args, "source_name"));
      },
      true);
}

// The clipboard is read and tested before the store is opened, so an unavailable or empty
// clipboard ends the command without touching the store. From there it follows the steps of
// import_with_delta, written out separately because it counts two kinds of rows.
int ingest_clipboard(const Args& args, const ReadinessFns& readiness, const ClipboardReaderFn& clipboard) {
  std::string text;
  try {
    text = clipboard();
  } catch (const platform::ClipboardUnavailable& e) {
    // The reader's own text first; then why, and the way in that needs no clipboard.
    throw Error(std::string(e.what()) + " " + e.reason() +
                " Save the copied text to a file and run: corvane ingest stream-analytics-text FILE "
                "(or corvane ingest notification-text FILE)");
  }
  // Stripping serves only this test for blank text; the importers receive the text exactly as it
  // was copied.
  if (platform::strip(text).empty()) {
    std::cout << "clipboard is empty or does not contain text\n";
    return 1;
  }
  const std::string kind = text_arg(args, "kind").value_or("auto");
  const std::string source =
      text_arg(args, "source_name").value_or(std::string(signals::DASHBOARD_TEXT_SOURCE_NAME));
  store::Db db = open_db(args);
  const auto before = collection_counts_of(readiness.counts(db));
  std::int64_t streams = 0;
  std::int64_t notifications = 0;
  signals::DroppedFigures dropped;
  // With auto both importers see the same text, and each takes what it recognises. A paste holding
  // both panels can therefore give, say, 1 stream row and 12 notification rows in one run. A named
  // kind runs just its own importer.
  if (kind == "auto" || kind == "stream-analytics") {
    streams = signals::import_stream_analytics_text_content(db, text, source, dropped);
  }
  if (kind == "auto" || kind == "notification") {
    notifications = signals::import_notification_text_content(db, text, source, dropped);
  }
  std::optional<nlohmann::json> link;
  // Only stream rows prompt linking; notification rows alone do not. The result is kept and
  // printed further down, but the call stands here so that the summary on the next line includes
  // the new links.
  if (streams > 0) link = link_chat_after_ingest(db);
  const nlohmann::json summary = readiness.summary(db);
  std::cout << "clipboard imported: stream_analytics_text=" << streams << " notification_text=" << notifications
            << "\n";
  print_dropped_figures(dropped);
  print_chat_auto_link_result(link);
  print_collection_delta(before, collection_counts_of(summary));
  print_readiness_status(summary);
  // Either count above zero is enough for success, so auto does not fail merely because one of its
  // two attempts found nothing.
  if (streams == 0 && notifications == 0) {
    std::cout << "clipboard text did not match supported Twitch dashboard formats\n";
    return 1;
  }
  return 0;
}

// Leaves out the ambiguous and unknown kinds. import_candidate treats any kind it does not name as
// chat, so this test has to stand before it.
bool importable_kind(const std::string& kind) {
  return kind == signals::STREAM_ANALYTICS_CSV_KIND || kind == signals::STREAM_ANALYTICS_TEXT_KIND ||
         kind == signals::NOTIFICATION_CSV_KIND || kind == signals::NOTIFICATION_TEXT_KIND || kind == CHAT_FILE_KIND;
}

// Without apply it lists what would be imported and ends with a dry-run total. With apply it
// imports file by file, but counts, linking and summary happen once for the whole batch. It
// returns 0 even if no file was importable.
int ingest_auto(const Args& args, const ReadinessFns& readiness) {
  std::vector<std::filesystem::path> paths;
  for (const auto& item : list_arg(args, "path")) paths.emplace_back(item);
  const auto candidates = scan_import_files(paths, optional_int_arg(args, "days"), int_arg(args, "limit", 80));
  const bool apply = flag_arg(args, "apply");
  store::Db db = open_db_unless_reading(args, apply);
  std::vector<std::int64_t> before;
  // The counters are read only for an apply run, the only case that prints a delta.
  if (apply) before = collection_counts_of(readiness.counts(db));
  std::int64_t imported_rows = 0;
  std::int64_t skipped = 0;
  for (const auto& candidate : candidates) {
    if (!importable_kind(candidate.kind)) {
      ++skipped;
      std::cout << "skipped " << candidate.kind << " file=" << candidate.path << "\n";
      if (!candidate.reason.empty()) std::cout << "  " << candidate.reason << "\n";
      continue;
    }
    if (!apply) {
      std::cout << "would import " << candidate.kind << " file=" << candidate.path << "\n";
      continue;
    }
    signals::DroppedFigures dropped;
    const std::int64_t rows = import_candidate(db, candidate, &dropped);
    imported_rows += rows;
    std::cout << "imported " << candidate.kind << " rows=" << rows << " file=" << candidate.path << "\n";
    print_dropped_figures(dropped);
  }
  if (apply) {
    std::optional<nlohmann::json> link;
    // Linking waits for the last file, because the scan orders recognised files by age and not by
    // kind: a chat file may come before the analytics file that brings its sessions.
    if (imported_rows > 0) link = link_chat_after_ingest(db);
    const nlohmann::json summary = readiness.summary(db);
    print_chat_auto_link_result(link);
    print_collection_delta(before, collection_counts_of(summary));
    print_readiness_status(summary);
    if (count_of(counts_of(summary), "chat_messages_unlinked") > 0) std::cout << "next: run corvane session link-chat before relying on chat metrics\n";
  }
  // Printed in both modes. Three candidates of which one is ambiguous give skipped_files=1 and
  // scanned_files=3; in a dry run imported_rows stays 0.
  std::cout << "ingest auto " << (apply ? "apply" : "dry-run") << ": imported_rows=" << imported_rows
            << " skipped_files=" << skipped << " scanned_files=" << candidates.size() << "\n";
  return 0;
}

// Builds a report from the scan and the store without importing anything. Folders are created
// before the scan, so the default roots exist by the time they are searched.
int ingest_guide(const Args& args) {
  std::vector<std::filesystem::path> created;
  if (flag_arg(args, "create_dirs")) {
    for (const auto& folder : local_import_folders()) {
      std::filesystem::create_directories(folder);
      created.push_back(folder);
    }
  }
  std::vector<std::filesystem::path> paths;
  for (const auto& item : list_arg(args, "path")) paths.emplace_back(item);
  const std::int64_t days = int_arg(args, "days", 30);
  nlohmann::json items = nlohmann::json::array();
  // Days always has a value here, 30 unless given, because the report needs the same number that
  // limited the scan.
  for (const auto& candidate : scan_import_files(paths, days, int_arg(args, "limit", 80))) {
    // The report takes plain JSON, so each candidate is flattened into an object with the three
    // keys kind, path and reason.
    items.push_back({{"kind", candidate.kind}, {"path", candidate.path}, {"reason", candidate.reason}});
  }
  store::Db db = open_db_for_reading(args);
  const std::string text = reports::import_guide_report(db, items, days);
  if (flag_arg(args, "write")) {
    const auto output = text_arg(args, "output");
    // A given output path wins over the default report location. It is looked at only together
    // with write; otherwise the guide goes to standard output.
    const std::filesystem::path target = output ? std::filesystem::path(*output) : reports::report_path("import-guide.md");
    std::cout << "wrote " << reports::write_report(text, target).string() << "\n";
    return 0;
  }
  if (!created.empty()) {
    std::cout << "created import folders:\n";
    for (const auto& folder : created) std::cout << "  " << folder.string() << "\n";
    std::cout << "\n";
  }
  std::cout << text;
  return 0;
}

}  // namespace

// Chooses the importer by the kind that classification gave, and returns the rows imported. The
// path is the one the scan found, so a relative path still depends on the working folder being
// unchanged.
std::int64_t import_candidate(store::Db& db, const ImportCandidate& candidate, signals::DroppedFigures* dropped) {
  const std::filesystem::path path = candidate.path;
  signals::DroppedFigures seen;
  std::int64_t rows = 0;
  if (candidate.kind == signals::STREAM_ANALYTICS_CSV_KIND) {
    // This importer returns its counts as a struct, so the tally is copied out instead of being
    // filled through a reference. No source name is passed, which leaves the importer's default in
    // force.
    const auto result = signals::import_stream_analytics_csv_counts(db, path);
    seen = result.dropped;
    rows = result.imported;
  } else if (candidate.kind == signals::STREAM_ANALYTICS_TEXT_KIND) {
    rows = signals::import_stream_analytics_text(db, path, signals::DASHBOARD_TEXT_SOURCE_NAME, seen);
  } else if (candidate.kind == signals::NOTIFICATION_CSV_KIND) {
    rows = signals::import_notification_csv(db, path, signals::DASHBOARD_CSV_SOURCE_NAME, seen);
  } else if (candidate.kind == signals::NOTIFICATION_TEXT_KIND) {
    rows = signals::import_notification_text(db, path, signals::DASHBOARD_TEXT_SOURCE_NAME, seen);
  } else {
    // Chat has no tally to hand on, so it returns at once and leaves the caller's untouched.
    return signals::import_chat_file(db, path);
  }
  // Adds to the caller's tally, so one object can collect over several candidates.
  if (dropped != nullptr) *dropped += seen;
  return rows;
}


// Registration depends on what is handed in. External CSV and the guide are always set up; the
// importing commands that print readiness need a summary function; counts and clipboard have
// fallbacks.
void register_ingest_commands(CommandParser& parser, ReadinessSummaryFn summary, ClipboardReaderFn clipboard,
                              ReadinessSummaryFn counts) {
  Command& ingest = parser.command("ingest");
  // Reserve the help order of the whole family; only runnable commands are listed.
  for (const char* name : {"external-csv", "notification-csv", "notification-text", "stream-analytics-csv",
                           "stream-analytics-text", "chat-file", "guide", "scan", "auto", "clipboard"}) {
    ingest.command(name);
  }
  Command& external = ingest.command("external-csv");
  external.arg("file").path();
  external.arg("--source-name").default_value(std::string(signals::EXTERNAL_CSV_SOURCE));
  external.handler(cmd_ingest_external_csv);

  Command& guide = ingest.command("guide", "Show collection status and exact import next steps");
  guide.arg("path").path().zero_or_more().help("Files or directories to scan. Defaults to import folders and Downloads");
  guide.arg("--days").integer().default_value(30);
  guide.arg("--limit").integer().default_value(80);
  guide.arg("--create-dirs").flag().help("Create local data/imports folders");
  guide.arg("--write").flag();
  guide.arg("--output").path().help("Write guide to this path instead of reports/import-guide.md");
  guide.handler(ingest_guide);
  // The handlers registered below call the summary without testing it, and calling an empty
  // std::function throws, so they are not set up at all without one.
  if (!summary) return;
  // The cheaper counts function is used for the reading before an import only. Its counters must
  // agree with those of the full summary, or the delta would show changes that no import made.
  const ReadinessFns readiness{summary, counts ? counts : summary};

  const std::string csv_source(signals::DASHBOARD_CSV_SOURCE_NAME);
  const std::string text_source(signals::DASHBOARD_TEXT_SOURCE_NAME);
  const char* text_file_help = "Dashboard text file, or '-' to read from stdin";
  // The source is a reference to one of the two local strings above, so rows of this table must
  // not outlive this function. The handlers take a copy of lines alone.
  struct FileCommand {
    const char* name;
    const std::string& source;
    const char* file_help;
    ImportLines lines;
  };
  // The flag in each row says whether the import prompts chat linking: true for the two stream
  // analytics commands, false for the two notification commands. Only the text commands carry a
  // message for input that gave no rows.
  const FileCommand file_commands[] = {
      {"notification-csv", csv_source, nullptr,
       {"notification rows imported: ", signals::import_notification_csv, false}},
      {"notification-text", text_source, text_file_help,
       {"notification text rows imported: ", signals::import_notification_text, false, kOnlyJapanesePanelText}},
      {"stream-analytics-csv", csv_source, nullptr,
       {"stream analytics rows imported: ", import_analytics_csv_noting_totals, true}},
      {"stream-analytics-text", text_source, text_file_help,
       {"stream analytics text rows imported: ", signals::import_stream_analytics_text, true,
        kOnlyJapanesePanelText}},
  };
  for (const auto& spec : file_commands) {
    Command& command = ingest.command(spec.name);
    Argument& file = command.arg("file").path();
    if (spec.file_help != nullptr) file.help(spec.file_help);
    command.arg("--source-name").default_value(spec.source);
    command.handler(file_import_handler(readiness, spec.lines));
  }

  Command& chat = ingest.command("chat-file");
  chat.arg("file").path();
  // Neither option has a default, so leaving it out stays distinguishable from giving a value.
  chat.arg("--stream-id");
  chat.arg("--source-name");
  chat.handler([readiness](const Args& args) { return ingest_chat_file(args, readiness); });

  Command& automatic = ingest.command("auto", "Dry-run or apply imports for recognized local export files");
  automatic.arg("path").path().zero_or_more().help("Files or directories to scan. Defaults to import folders and Downloads");
  automatic.arg("--days").integer().default_value(14);
  automatic.arg("--limit").integer().default_value(80);
  automatic.arg("--apply").flag().help("Actually import recognized non-ambiguous files");
  automatic.handler([readiness](const Args& args) { return ingest_auto(args, readiness); });

  // Has to run before the handler below copies the reader, since the copy would otherwise be
  // empty.
  if (!clipboard) clipboard = platform::read_clipboard_text;
  Command& paste =
      ingest.command("clipboard", "Import copied Twitch Creator Dashboard text directly from the OS clipboard");
  // The choices must match the strings compared in ingest_clipboard: a choice added here alone
  // would run neither importer and end as unrecognised text.
  paste.arg("--kind")
      .choices({"auto", "stream-analytics", "notification"})
      .default_value("auto")
      .help("Dashboard text type. auto tries stream summary and notification parsing.");
  paste.arg("--source-name").default_value(text_source);
  paste.handler([readiness, clipboard](const Args& args) { return ingest_clipboard(args, readiness, clipboard); });
}

}  // namespace corvane::app
