#include "corvane/app/cli_ingest.h"

#include <iostream>
#include <string>

#include "corvane/app/cli_args.h"
#include "corvane/app/cli_store.h"
#include "corvane/signals/chat_import.h"
#include "corvane/signals/external_csv.h"

namespace corvane::app {
namespace {

std::int64_t count_of(const nlohmann::json& record, std::string_view key) {
  if (!record.is_object()) return 0;
  const auto found = record.find(std::string(key));
  if (found == record.end() || found->is_null()) return 0;
  if (found->is_number_integer()) return found->get<std::int64_t>();
  if (found->is_number()) return static_cast<std::int64_t>(found->get<double>());
  if (found->is_boolean()) return found->get<bool>() ? 1 : 0;
  if (found->is_string()) {
    try {
      return std::stoll(found->get<std::string>());
    } catch (const std::exception&) {
      return 0;
    }
  }
  return 0;
}

const nlohmann::json& counts_of(const nlohmann::json& summary) {
  static const nlohmann::json empty = nlohmann::json::object();
  if (!summary.is_object()) return empty;
  const auto found = summary.find("counts");
  return found != summary.end() && found->is_object() ? *found : empty;
}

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

std::vector<std::int64_t> collection_counts_of(const nlohmann::json& readiness_summary) {
  const nlohmann::json& counts = counts_of(readiness_summary);
  std::vector<std::int64_t> out;
  out.reserve(COLLECTION_COUNT_KEYS.size());
  for (const auto key : COLLECTION_COUNT_KEYS) out.push_back(count_of(counts, key));
  return out;
}

void print_collection_delta(const std::vector<std::int64_t>& before, const std::vector<std::int64_t>& after) {
  std::cout << "collection delta:\n";
  bool changed = false;
  for (std::size_t i = 0; i < COLLECTION_COUNT_KEYS.size(); ++i) {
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
    for (std::size_t i = 0; i < blockers.size() && i < 3; ++i) std::cout << (i ? "; " : "") << blockers[i];
    std::cout << "\n";
  }
  const auto next = texts_of(summary, "next_commands");
  if (!next.empty()) std::cout << "readiness next: " << next.front() << "\n";
}

std::optional<nlohmann::json> link_chat_after_ingest(store::Db& db) {
  signals::ChatLinkOptions options;
  options.dry_run = false;
  options.limit = 5000;
  nlohmann::json result = signals::link_chat_messages_to_sessions(db, options);
  if (count_of(result, "checked") <= 0) return std::nullopt;
  return result;
}

void print_chat_auto_link_result(const std::optional<nlohmann::json>& result) {
  if (!result) return;
  std::cout << "chat auto-link: checked=" << count_of(*result, "checked") << " linked=" << count_of(*result, "linked")
            << " unmatched=" << count_of(*result, "unmatched") << " ambiguous=" << count_of(*result, "ambiguous")
            << " invalid_time=" << count_of(*result, "invalid_time") << "\n";
}

int cmd_ingest_external_csv(const Args& args) {
  const std::string file = text_arg(args, "file").value_or("");
  const std::string source = text_arg(args, "source_name").value_or(std::string(signals::EXTERNAL_CSV_SOURCE));
  store::Db db = open_db(args);
  const std::int64_t count = signals::import_external_csv(db, file, source);
  std::cout << "external items imported: " << count << "\n";
  return 0;
}

void register_ingest_commands(CommandParser& parser) {
  Command& ingest = parser.command("ingest");
  // Reserve the help order of the whole family; only runnable commands are listed.
  for (const char* name : {"external-csv", "notification-csv", "notification-text", "stream-analytics-csv",
                           "stream-analytics-text", "chat-file", "guide", "scan", "auto", "clipboard"}) {
    ingest.command(name);
  }
  Command& external = ingest.command("external-csv");
  external.arg("file");
  external.arg("--source-name").default_value(std::string(signals::EXTERNAL_CSV_SOURCE));
  external.handler(cmd_ingest_external_csv);
}

}  // namespace corvane::app
