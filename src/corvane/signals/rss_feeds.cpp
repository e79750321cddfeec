/*
 * Refreshes RSS feeds into the store and reports how it went. The public fetch functions lead to
 * fetch_one, which registers the source, opens a fetch run, downloads and parses through
 * download_items, then hands the items to store_rss_items or records the failure. The bulk refresh
 * runs that path feed after feed and folds the outcomes into one JSON record, from which the plain
 * total is read. A count of -1 marks failure, while 0 is a feed that worked but gave nothing to
 * store. The probe shares the download step but takes no database.
 */
#include "corvane/signals/rss_feeds.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "corvane/platform/outside_text.h"
#include "corvane/platform/unicode.h"
#include "corvane/signals/feed_parser.h"
#include "corvane/signals/interest_profile.h"
#include "corvane/signals/keywords.h"
#include "corvane/store/fetch_runs.h"
#include "corvane/store/ids.h"
#include "corvane/store/json.h"
#include "corvane/store/missing_data.h"
#include "corvane/store/schema.h"
#include "corvane/store/timeutil.h"

namespace corvane::signals {
namespace {

constexpr std::string_view kExternalItemPrefix = "ext";
constexpr std::string_view kFeedWhy = "Daily topic intelligence needs external game and streaming news feeds.";

// Compared with text that source_score has put through platform::lower, so a Latin term added here
// must be in lower case or it would not match.
constexpr std::array<std::string_view, 13> kStreamingTerms = {
    "twitch", "youtube", "streamer", "streaming", "vtuber", "steam", "minecraft",
    "マイクラ", "配信",   "実況",     "ストリーマー", "ゲーム", "新作"};

std::string text_of(const nlohmann::json& item, const char* key) {
  const auto it = item.find(key);
  return it != item.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Unlike text_of, keeps a missing or non-text field apart from an empty one: the first becomes a
// null Value, the second an empty text.
store::Value nullable_text(const nlohmann::json& item, const char* key) {
  const auto it = item.find(key);
  if (it == item.end() || !it->is_string()) return store::Value();
  return store::Value(it->get<std::string>());
}

// Items of a download (a status outside 2xx is a failure).
std::vector<nlohmann::json> download_items(platform::HttpTransport& transport, std::string_view address,
                                           double timeout_seconds) {
  platform::HttpRequest request;
  request.url = std::string(address);
  request.headers.add("User-Agent", std::string(SIGNALS_USER_AGENT));
  request.timeout_seconds = timeout_seconds;
  request.max_body_bytes = platform::MAX_FEED_ANSWER_BYTES;
  const platform::HttpResponse response = transport.send(request);
  // Checked before parsing, so the page a server sends along with a 404 is not read as a feed. The
  // reason phrase comes from the remote server, hence the detour through outside_error_text.
  if (!response.ok()) throw FeedHttpError(platform::outside_error_text(fmt::format("HTTP Error {}: ", response.status), response.reason));
  return parse_rss_items(response.body, response.headers.get("Content-Type").value_or(""));
}

// On success count is 0 or more and error is empty; on failure count is -1 and error holds the
// message to report.
struct FeedOutcome {
  std::int64_t count = -1;
  std::string error;
};

// Both names derive from the feed name: for "games" the source is "rss:games" and the missing-data
// item "rss_feed:games". Failure raises that item and success resolves it, so the two calls must
// keep using the same pair. Storing sits outside the try, so a database exception goes on to the
// caller instead of being recorded as a feed failure.
FeedOutcome fetch_one(store::Db& db, platform::HttpTransport& transport, std::string_view name,
                      std::string_view address) {
  const std::string source_name = std::string(RSS_SOURCE_PREFIX) + std::string(name);
  const std::string item_name = "rss_feed:" + std::string(name);
  // A known name keeps its row, with its id, reliability and created_at, and takes the new
  // address; the fresh id counts only for a first insert. The update also sets enabled to 1, so
  // fetching a disabled source turns it back on.
  db.execute(
      "INSERT INTO data_sources (id, name, source_type, url, enabled, reliability, created_at)"
      " VALUES (?, ?, 'auto', ?, 1, ?, ?)"
      " ON CONFLICT(name) DO UPDATE SET url = excluded.url, enabled = 1",
      {store::new_id(store::DATA_SOURCE_ID_PREFIX), source_name, address, DATA_SOURCE_RELIABILITY,
       store::now_iso()});
  // Committed before the network call, so the source row is kept even when the download then
  // fails.
  db.commit();
  const std::string run_id = store::start_fetch_run(db, source_name);
  std::vector<nlohmann::json> items;
  std::string error;
  try {
    items = download_items(transport, address, FEED_TIMEOUT_SECONDS);
  } catch (const platform::NetworkError& e) {
    error = e.what();
  } catch (const FeedHttpError& e) {
    error = e.what();
  } catch (const FeedParseError& e) {
    error = e.what();
  } catch (const corvane::ValueError& e) {
    // An address the transport cannot send (no http or https) fails this feed only.
    error = e.what();
  }
  if (!error.empty()) {
    store::upsert_missing(db, item_name, kFeedWhy, source_name, error,
                          {.possible_workaround = fmt::format("Retry later, run sources disable {}, or replace it "
                                                              "with another RSS source.",
                                                              source_name),
                           .priority = "medium"});
    store::finish_fetch_run(db, run_id, "error", 0, error);
    return {-1, error};
  }
  // Reached with an empty list too: the run then ends "ok" with count 0 and an earlier
  // missing-data item is still resolved, because the feed did answer.
  const std::int64_t count = store_rss_items(db, source_name, items);
  store::resolve_missing(db, item_name, source_name);
  store::finish_fetch_run(db, run_id, "ok", count);
  return {count, ""};
}

// Names at most five sources to bound the message: with 7 of 19 failed it lists five and ends in
// ", and 2 more".
std::string failure_text(const std::vector<std::string>& failed, std::size_t source_count) {
  std::string names;
  for (std::size_t i = 0; i < failed.size() && i < 5; ++i) {
    if (i > 0) names += ", ";
    names += failed[i];
  }
  std::string text = fmt::format("{} of {} RSS feeds failed: {}", failed.size(), source_count, names);
  if (failed.size() > 5) text += fmt::format(", and {} more", failed.size() - 5);
  return text;
}

}  // namespace

// A term counts once however often it occurs, and it also matches inside longer words. With a base
// of 68, "New Steam game on Twitch" finds steam and twitch and gives 76. A base of 90 with three
// terms would reach 102 and is cut to 100. There is no lower bound.
double source_score(std::optional<double> base_score, std::string_view title, std::string_view body) {
  double score = base_score.value_or(50.0);
  // The space keeps the end of the title and the start of the body from joining into a term that
  // neither contains.
  const std::string text = platform::lower(std::string(title) + " " + std::string(body));
  for (std::string_view term : kStreamingTerms) {
    if (text.find(term) != std::string::npos) score += 4.0;
  }
  return std::min(score, 100.0);
}

// Profile and fetch time are read once, so the whole batch shares one category, base score and
// timestamp. The count rises per item passed to the upsert, not per row that is new.
std::int64_t store_rss_items(store::Db& db, std::string_view source_name, const std::vector<nlohmann::json>& items) {
  const RssProfile profile = rss_profile_for_source(source_name);
  const nlohmann::json profile_record = profile_json(profile);
  const std::string fetched_at = store::now_iso();
  const std::string sql = std::string(
                              "INSERT INTO external_items (id, source_type, source_name, external_id, category, "
                              "title, url, author, published_at, fetched_at, language, body_text, summary, "
                              "tags_json, score, raw_json) VALUES (?, 'auto', ?, ?, ?, ?, ?, ?, ?, ?, 'ja', ?, ?, "
                              "?, ?, ?)") +
                          store::EXTERNAL_ITEM_UPSERT;
  std::int64_t count = 0;
  for (const nlohmann::json& item : items) {
    const std::string title = text_of(item, "title");
    // The title is the one required field: it becomes the summary when there is no body and part
    // of the identity when there is no link.
    if (title.empty()) continue;
    const std::string body = text_of(item, "body_text");
    const store::Value url = nullable_text(item, "url");
    const store::Value published = nullable_text(item, "published_at");
    const bool has_url = !url.is_null() && !url.as_text().empty();
    // The link identifies an item that has one. Otherwise title and date stand in, the date as it
    // was before to_utc_iso: "Patch notes" with neither link nor date gets "Patch notes:None". An
    // empty link counts as none here, though the url column still receives the empty text.
    // Changing this format would give items already stored a different id.
    const std::string external_id =
        has_url ? url.as_text() : title + ":" + (published.is_null() ? "None" : published.as_text());
    // Profile tags go first, so they lead the stored list and the keywords follow once
    // unique_preserve_order has run.
    std::vector<std::string> tags = profile.tags;
    for (std::string& keyword : extract_keywords({title, body}, 8)) tags.push_back(std::move(keyword));
    // The values follow the placeholders in order; source_type and language are literals in the
    // SQL and take none. raw_json keeps the item together with the profile used, so a stored score
    // can be traced to its base.
    db.execute(sql, {store::new_id(kExternalItemPrefix), source_name, external_id,
                     profile.category.empty() ? std::string("news") : profile.category, title, url,
                     nullable_text(item, "author"), store::to_utc_iso(published.text_or_null()), fetched_at, body,
                     body.empty() ? title : body, store::json_dumps(unique_preserve_order(tags)),
                     source_score(profile.score, title, body),
                     store::json_dumps({{"item", item}, {"profile", profile_record}})});
    ++count;
  }
  db.commit();
  return count;
}

std::int64_t fetch_rss_feed(store::Db& db, platform::HttpTransport& transport, std::string_view name,
                            std::string_view address) {
  return fetch_one(db, transport, name, address).count;
}

nlohmann::json fetch_rss_feeds_detailed(store::Db& db, platform::HttpTransport& transport,
                                        const std::optional<FeedMap>& feeds) {
  // The enabled defaults are looked up only when no map is given; an empty map stays empty and
  // leads to "skipped".
  const FeedMap chosen = feeds ? *feeds : enabled_default_rss_feeds(db);
  std::int64_t total = 0;
  std::int64_t successes = 0;
  std::vector<std::string> failed;
  nlohmann::json sources = nlohmann::json::object();
  for (const auto& [name, address] : chosen) {
    const std::string source_name = std::string(RSS_SOURCE_PREFIX) + name;
    const FeedOutcome outcome = fetch_one(db, transport, name, address);
    // A failed feed is noted and the loop goes on, so one dead address does not cost the others
    // their refresh. Its -1 must stay out of total.
    if (outcome.count < 0) {
      failed.push_back(source_name);
      sources[source_name] = {{"status", "error"},
                              {"count", nullptr},
                              {"error", outcome.error.empty() ? std::string(RSS_FETCH_FAILED) : outcome.error}};
    } else {
      ++successes;
      total += outcome.count;
      sources[source_name] = {{"status", "ok"}, {"count", outcome.count}, {"error", nullptr}};
    }
  }
  const std::size_t source_count = chosen.size();
  std::string status = "ok";
  // The empty case comes first, since 0 failures of 0 feeds would otherwise match the next test
  // and read as "unavailable". With 19 feeds, 19 failures give "unavailable", 1 to 18 "partial"
  // and 0 "ok".
  if (source_count == 0) {
    status = "skipped";
  } else if (failed.size() == source_count) {
    status = "unavailable";
  } else if (!failed.empty()) {
    status = "partial";
  }
  return {
      {"status", status},
      {"count", status == "unavailable" ? nlohmann::json(nullptr) : nlohmann::json(total)},
      {"source_count", source_count},
      {"success_count", successes},
      {"failure_count", failed.size()},
      {"failed_sources", failed},
      {"error", failed.empty() ? nlohmann::json(nullptr) : nlohmann::json(failure_text(failed, source_count))},
      {"sources", sources},
  };
}

std::int64_t fetch_rss_feeds(store::Db& db, platform::HttpTransport& transport, const std::optional<FeedMap>& feeds) {
  const nlohmann::json status = fetch_rss_feeds_detailed(db, transport, feeds);
  // Must come before the conversion: count is null in this state, and get would throw on it.
  if (status["status"] == "unavailable") return -1;
  return status["count"].get<std::int64_t>();
}

nlohmann::json probe_rss_feed(platform::HttpTransport& transport, std::string_view name, std::string_view address,
                              double timeout_seconds) {
  // The catch is broader than the list in fetch_one: a std::exception of whatever kind becomes an
  // ok false result.
  try {
    const std::vector<nlohmann::json> items = download_items(transport, address, timeout_seconds);
    return {{"ok", true},
            {"name", name},
            {"url", address},
            {"item_count", items.size()},
            {"first_title", items.empty() ? nlohmann::json(nullptr) : items.front()["title"]}};
  } catch (const std::exception& e) {
    return {{"ok", false}, {"name", name}, {"url", address}, {"item_count", 0}, {"error", e.what()}};
  }
}

}  // namespace corvane::signals
