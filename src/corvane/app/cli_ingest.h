#pragma once
// Importing exported files by hand (`ingest ...`), and the lines the import
// workflows share: how the collection counters moved, the readiness line and the
// chat auto-link line.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/app/cli_import_scan.h"
#include "corvane/app/cli_parser.h"
#include "corvane/signals/dashboard_values.h"
#include "corvane/store/db.h"

namespace corvane::app {

// Imports one scanned file with its kind's operation; the rows it stored. Figures
// left empty because they did not fit their type are added to dropped when given.
std::int64_t import_candidate(store::Db& db, const ImportCandidate& candidate,
                              signals::DroppedFigures* dropped = nullptr);
// "figures too large to store, left empty: N" when any were, else nothing.
void print_dropped_figures(const signals::DroppedFigures& dropped);

inline constexpr std::array<std::string_view, 15> COLLECTION_COUNT_KEYS = {
    "stream_session_skeletons",
    "metric_ready_sessions",
    "vod_skeletons",
    "stream_metrics_creator_dashboard",
    "notifications",
    "notification_engagement_rows",
    "notification_open_rows",
    "notification_ctr_rows",
    "chat_messages",
    "chat_messages_linked",
    "chat_messages_unlinked",
    "eventsub_events",
    "outcomes",
    "open_missing_data",
    "open_high_missing_data",
};

// The readiness summary of the store (sync first), as the reports build it.
using ReadinessSummaryFn = std::function<nlohmann::json(store::Db&)>;

// The collection counters of a readiness summary's counts, in COLLECTION_COUNT_KEYS
// order; an absent or empty count is 0.
std::vector<std::int64_t> collection_counts_of(const nlohmann::json& readiness_summary);

// "collection delta:" and one line per changed counter, or "  no count changes".
void print_collection_delta(const std::vector<std::int64_t>& before, const std::vector<std::int64_t>& after);

// "readiness: ..." with the summary's status and key counts, then its first
// blockers and first next command when it has them.
void print_readiness_status(const nlohmann::json& readiness_summary);

// The chat link result of a real link run over at most 5000 messages, or nothing
// when it checked no message.
std::optional<nlohmann::json> link_chat_after_ingest(store::Db& db);

// "chat auto-link: checked=... linked=... unmatched=... ambiguous=... invalid_time=...";
// nothing for nothing.
void print_chat_auto_link_result(const std::optional<nlohmann::json>& result);

// The clipboard's text; the desktop clipboard unless a test hands another reader.
using ClipboardReaderFn = std::function<std::string()>;

int cmd_ingest_external_csv(const Args& args);

// The `ingest` family. The commands that report how the collection moved need the
// readiness summary; without one only those that do not are registered. `counts`
// gives the counters taken before an import without the rest of the summary (the
// summary itself when not given).
void register_ingest_commands(CommandParser& parser, ReadinessSummaryFn readiness = nullptr,
                              ClipboardReaderFn clipboard = nullptr, ReadinessSummaryFn counts = nullptr);

}  // namespace corvane::app
