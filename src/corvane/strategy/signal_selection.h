#pragma once
// Selection of the outside signals the strategy context offers: a short, fresh,
// varied list of external items ranked across sources of very different score
// scales, the summary of stored items by source and category, and the two small
// queries shared with the strategy context (own sessions, enabled watchlist terms).
// Everything here reads only, on the caller's connection; unreadable scores, tags
// and times never fail, store errors pass on.
#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/store/db.h"
#include "corvane/store/timeutil.h"

namespace corvane::strategy {

inline constexpr std::array<std::string_view, 4> AVOID_WATCHLIST_KINDS = {"avoid", "blocked", "exclude",
                                                                          "profile_avoid"};

// "news" (source names beginning "rss:" or "x_"), "twitch" ("twitch_") or "other",
// tested on the lower-cased name.
std::string external_item_lane(std::string_view source_name);

// Own stream sessions, newest start (else session date, else update time) first.
nlohmann::json recent_stream_sessions(store::Db& db, long long limit = 10);
// Enabled watchlist terms, highest weight first, then newest.
nlohmann::json enabled_watchlist_terms(store::Db& db, long long limit = 100);

// The item's published time as UTC text with "+00:00", else its fetch time; null
// when neither reads.
nlohmann::json external_item_observed_at(const nlohmann::json& item);
// Observed at most one day before the reference (default now) and at most 12 hours after.
bool is_recent_daily_external_item(const nlohmann::json& item,
                                   std::optional<store::Instant> reference = std::nullopt);
nlohmann::json filter_recent_daily_external_items(const nlohmann::json& items,
                                                  std::optional<store::Instant> reference = std::nullopt);

// Some avoid-kind term occurs (case-folded) in the item's title, summary, body and category.
bool matches_avoided_watchlist_term(const nlohmann::json& item, const nlohmann::json& watchlist_terms);

// {watchlist_terms: [...]}: the positive, non-avoid terms plus the categories of
// recent own sessions and channel snapshots as "derived_category" terms.
nlohmann::json external_item_fit_context(store::Db& db);

// A number, or nothing for null and values that do not read as a number.
std::optional<double> optional_float(const nlohmann::json& value);

double topic_signal_rank(const nlohmann::json& item);
// Copies with `signal_rank` set, sorted by (rank, fetched_at) descending, stable.
nlohmann::json rank_external_items(const nlohmann::json& items);
// NFKC, casefolded, white-space runs collapsed, ends trimmed.
std::string normalized_external_title(const nlohmann::json& value);
// At most `limit` of the ranked items spread over lanes, sources and titles, in ranked order.
nlohmann::json diversify_external_items(const nlohmann::json& ranked_items, long long limit);

// The selection: at most max(1, limit) fresh, usable, varied external items.
nlohmann::json recent_external_items(store::Db& db, long long limit = 25);

// {item_count, top_sources, top_categories} over the newest `limit` items.
nlohmann::json external_signal_summary(store::Db& db, long long limit = 1000);
// At most `limit` {name, count} by count descending, then name.
nlohmann::json top_counts(const std::map<std::string, long long>& counts, long long limit = 10);
// Mean rounded to 4 decimals; null for no values.
nlohmann::json average_score(const std::vector<double>& values);
// Mean; -1 for no values.
double score_rank(const std::vector<double>& values);

}  // namespace corvane::strategy
