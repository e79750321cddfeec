// The watchlist's rows: identifiers, channels, refreshes and outlier scores.
#include "corvane/signals/competitors.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "corvane/platform/endpoints.h"
#include "corvane/platform/unicode.h"
#include "corvane/store/ids.h"
#include "corvane/store/json.h"
#include "corvane/store/values.h"

namespace corvane::signals {

using nlohmann::json;

namespace {

constexpr std::string_view TWITCH_IDENTIFIER_MESSAGE = "Twitchにはチャンネル名またはチャンネルURLを指定してください。";
constexpr std::string_view YOUTUBE_IDENTIFIER_MESSAGE =
    "YouTubeはUCで始まるチャンネルIDが必要です。@handleはAPIなしで推測しません。";

// Compares plain ASCII ranges, so the answer doesn't depend on the locale and the bytes of a
// multi-byte UTF-8 character are simply refused.
bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool is_id_char(char c) { return is_ascii_alnum(c) || c == '_' || c == '-'; }

std::string normalized_platform(std::string_view platform) { return platform::lower(platform::strip(platform)); }

[[noreturn]] void unsupported(std::string_view platform) {
  throw CompetitorError(fmt::format("Unsupported competitor platform: {}", platform));
}

// Folds only the text's ASCII letters; the prefix has to be given in lower case or it never
// matches.
bool starts_with_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

std::string normalize_twitch(std::string_view identifier) {
  std::string_view text = platform::strip(identifier);
  for (std::string_view prefix : {"https://", "http://"}) {
    if (!starts_with_ci(text, prefix)) continue;
    std::string_view rest = text.substr(prefix.size());
    if (starts_with_ci(rest, "www.")) rest.remove_prefix(4);
    if (starts_with_ci(rest, "twitch.tv/")) text = rest.substr(10);
    break;
  }
  const std::string login = platform::lower(platform::strip(text.substr(0, text.find('/'))));
  if (!is_twitch_login(login)) throw CompetitorError(std::string(TWITCH_IDENTIFIER_MESSAGE));
  return login;
}

std::string normalize_youtube(std::string_view identifier) {
  std::string text(platform::strip(identifier));
  // Tries each "UC" in the text, since an earlier one may belong to another word, and takes the
  // first that starts a long enough run of id characters. A channel URL thus yields its id without
  // the path around it. Case is kept, because YouTube ids are case-sensitive.
  for (std::size_t start = text.find("UC"); start != std::string::npos; start = text.find("UC", start + 1)) {
    std::size_t end = start + 2;
    while (end < text.size() && is_id_char(text[end])) ++end;
    // Counts the characters after "UC"; 20 here is the same bound as the total of 22 in
    // is_youtube_channel_id, so the two must change together.
    if (end - start - 2 >= 20) {
      text = text.substr(start, end - start);
      break;
    }
  }
  // Without a match the text is still the whole stripped input, which then fails here.
  if (!is_youtube_channel_id(text)) throw CompetitorError(std::string(YOUTUBE_IDENTIFIER_MESSAGE));
  return text;
}

// Anything other than "twitch" gets a YouTube page, so the platform must have been checked before;
// add_channel does that through normalize_identifier.
std::string channel_page(std::string_view platform, std::string_view identifier) {
  if (platform == "twitch") return fmt::format("{}/{}", platform::endpoint(platform::endpoints::TWITCH_WEB), identifier);
  return fmt::format("{}/channel/{}", platform::endpoint(platform::endpoints::YOUTUBE_WEB), identifier);
}

// A missing key, a value that is not a string and an empty string all count as no value, which
// lets refresh_channel keep what the row already has.
std::optional<std::string> nonempty_text(const json& record, const char* key) {
  if (!record.contains(key) || !record[key].is_string()) return std::nullopt;
  std::string text = record[key].get<std::string>();
  if (text.empty()) return std::nullopt;
  return text;
}

std::string cut(std::string_view text) {
  return std::string(platform::truncate_code_points(text, COMPETITOR_ERROR_LIMIT));
}

// Takes a copy because it sorts, and the caller's order must survive. Needs at least one value.
// For an even count it averages the middle two: 10, 20, 30, 40 gives 25.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

store::Value rounded(std::optional<double> value, int decimals) {
  if (!value || !std::isfinite(*value)) return nullptr;
  return store::round_to(*value, decimals);
}

}  // namespace

bool is_twitch_login(std::string_view text) {
  return text.size() >= 2 && text.size() <= 25 &&
         std::all_of(text.begin(), text.end(), [](char c) { return is_ascii_alnum(c) || c == '_'; });
}

// The length test comes first, so skipping the two prefix characters stays within the text.
bool is_youtube_channel_id(std::string_view text) {
  return text.size() >= 22 && text.substr(0, 2) == "UC" && std::all_of(text.begin() + 2, text.end(), is_id_char);
}

std::string normalize_identifier(std::string_view platform, std::string_view identifier) {
  const std::string name = normalized_platform(platform);
  if (name == "twitch") return normalize_twitch(identifier);
  if (name == "youtube") return normalize_youtube(identifier);
  unsupported(name);
}

json add_channel(store::Db& db, std::string_view platform, std::string_view identifier) {
  const std::string name = normalized_platform(platform);
  if (std::find(PLATFORMS.begin(), PLATFORMS.end(), name) == PLATFORMS.end()) unsupported(name);
  const std::string normalized = normalize_identifier(name, identifier);
  const std::string url = channel_page(name, normalized);
  const std::string now = store::now_iso();
  // Adding a known channel switches it on again and clears its error, but keeps its id and
  // created_at; the new id made for the insert is then dropped.
  db.execute(
      "INSERT INTO competitor_channels (id, platform, identifier, channel_url, enabled, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, 1, ?, ?) ON CONFLICT (platform, identifier) DO UPDATE SET "
      "channel_url = excluded.channel_url, enabled = 1, error = NULL, updated_at = excluded.updated_at",
      {store::new_id(COMPETITOR_ID_PREFIX), name, normalized, url, now, now});
  db.commit();
  // Read back by platform and identifier, not by the new id, which the row doesn't carry if it
  // existed before.
  return db.query_one("SELECT * FROM competitor_channels WHERE platform = ? AND identifier = ?", {name, normalized})
      ->to_json();
}

// False means that no row has this id; a channel already in the wanted state still counts as
// changed.
bool set_channel_enabled(store::Db& db, std::string_view channel_id, bool enabled) {
  const std::int64_t changed = db.execute("UPDATE competitor_channels SET enabled = ?, updated_at = ? WHERE id = ?",
                                          {enabled ? 1 : 0, store::now_iso(), channel_id});
  db.commit();
  return changed > 0;
}

json list_channels(store::Db& db, std::int64_t item_limit) {
  // At least one item, also because SQLite takes a negative LIMIT as no limit.
  const std::int64_t limit = std::max<std::int64_t>(1, item_limit);
  json channels = json::array();
  for (const auto& row : db.query("SELECT * FROM competitor_channels ORDER BY enabled DESC, platform, identifier")) {
    json channel = row.to_json();
    // "IS NULL" sorts as 0 for scored items, so these come first, highest score on top, and
    // unscored ones follow by date. The id settles ties, which keeps the order stable.
    channel["items"] = store::rows_to_dicts(db.query(
        "SELECT * FROM competitor_items WHERE competitor_channel_id = ? "
        "ORDER BY outlier_score IS NULL, outlier_score DESC, published_at DESC, id LIMIT ?",
        {row["id"], limit}));
    channels.push_back(std::move(channel));
  }
  return channels;
}

// Each channel is its own transaction, so one failure neither stops the others nor undoes what
// they stored.
json refresh_all(store::Db& db, platform::HttpTransport& http) {
  const json channels = store::rows_to_dicts(
      db.query("SELECT * FROM competitor_channels WHERE enabled = 1 ORDER BY platform, identifier"));
  if (channels.empty()) return {{"status", "skipped"}, {"count", 0}, {"channels", 0}, {"error", nullptr}};

  std::int64_t total = 0;
  std::vector<std::string> failures;
  for (const auto& channel : channels) {
    try {
      total += refresh_channel(db, http, channel)["count"].get<std::int64_t>();
    } catch (const std::exception& failure) {
      // Drops the failed channel's uncommitted writes first; otherwise the commit below would save
      // them along with the error.
      db.rollback();
      const std::string text = cut(failure.what());
      const std::string now = store::now_iso();
      // last_fetched_at moves on failure too, so it tells the last attempt, not the last success.
      db.execute(
          "UPDATE competitor_channels SET fetch_status = 'error', error = ?, last_fetched_at = ?, updated_at = ? "
          "WHERE id = ?",
          {text, now, now, channel["id"]});
      db.commit();
      failures.push_back(fmt::format("{}:{}: {}", channel["platform"].get<std::string>(),
                                     channel["identifier"].get<std::string>(), text));
    }
  }
  const bool failed = !failures.empty();
  std::string status = "ok";
  // With one failed channel, 12 items from the others give "partial" and a count of 12; no items
  // at all give "error" and a null count.
  if (failed) status = total > 0 ? "partial" : "error";
  return {{"status", status},
          {"count", failed && total == 0 ? json() : json(total)},
          {"channels", channels.size()},
          {"error", failed ? json(fmt::format("{}", fmt::join(failures, "; "))) : json()}};
}

// Throws on a failed fetch or write and leaves the rollback to the caller. The count is of items
// fetched, whether new or already stored.
json refresh_channel(store::Db& db, platform::HttpTransport& http, const json& channel) {
  const std::string platform = channel.value("platform", "");
  const std::string identifier = channel.value("identifier", "");
  const std::string channel_id = channel.at("id").get<std::string>();
  CompetitorFetch fetched;
  if (platform == "twitch") {
    fetched = fetch_twitch_channel(db, http, identifier);
  } else if (platform == "youtube") {
    fetched = fetch_youtube_channel(http, identifier);
  } else {
    unsupported(platform);
  }

  // One instant serves both as the stored fetch time and as the end of each item's age.
  const store::Instant now = store::now_utc();
  const std::string fetched_at = store::utc_iso(now);
  for (const auto& item : fetched.items) {
    // A known item keeps its id, and its publication date when the fetch brings none; its other
    // fetched columns are overwritten.
    db.execute(
        "INSERT INTO competitor_items (id, competitor_channel_id, platform_content_id, title, url, published_at, "
        "view_count, fetched_at, raw_json) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT (competitor_channel_id, platform_content_id) DO UPDATE SET title = excluded.title, "
        "url = excluded.url, view_count = excluded.view_count, fetched_at = excluded.fetched_at, "
        "raw_json = excluded.raw_json, published_at = COALESCE(excluded.published_at, competitor_items.published_at)",
        {store::new_id(COMPETITOR_ITEM_ID_PREFIX), channel_id, item["platform_content_id"], item["title"], item["url"],
         item["published_at"], item["view_count"], fetched_at, store::json_dumps(item["raw"])});
  }
  // Runs after the upserts, to see the new view counts, and before the commit, so items and scores
  // appear together.
  recompute_outliers(db, channel_id, now);
  db.execute(
      "UPDATE competitor_channels SET display_name = COALESCE(?, display_name), "
      "channel_url = COALESCE(?, channel_url), fetch_status = 'ok', error = NULL, last_fetched_at = ?, "
      "updated_at = ? WHERE id = ?",
      {nonempty_text(fetched.identity, "display_name"), nonempty_text(fetched.identity, "channel_url"), fetched_at,
       fetched_at, channel_id});
  db.commit();
  return {{"status", "ok"}, {"count", fetched.items.size()}};
}

// Walks the items from oldest to newest and compares each one's views per hour with the median of
// up to 20 before it. After velocities of 10, 20 and 40, an item with 6000 views in 60 hours has
// 100, a baseline of 20 and a score of 5. Doesn't commit.
void recompute_outliers(store::Db& db, std::string_view channel_id, const store::Instant& now) {
  const auto rows = db.query(
      "SELECT id, published_at, view_count FROM competitor_items WHERE competitor_channel_id = ? "
      "ORDER BY published_at, id",
      {channel_id});
  std::vector<double> velocities;
  for (const auto& row : rows) {
    std::optional<double> velocity;
    std::optional<double> baseline;
    std::optional<double> score;
    const auto published = row["published_at"].is_text() ? store::parse_iso(row["published_at"].as_text())
                                                         : std::optional<store::Instant>();
    const auto views = row["view_count"].is_null() ? std::optional<double>() : row["view_count"].as_double();
    if (published && views) {
      const double hours = store::seconds_between(*published, now) / 3600.0;
      // An age below one hour, or a date in the future, counts as one hour: 500 views after 15
      // minutes give 500, not 2000. This also rules out a division by zero.
      velocity = std::max(0.0, *views) / std::max(1.0, hours);
      if (velocities.size() >= 3) {
        // With 25 earlier velocities this starts at index 5 and so takes the latest 20.
        const std::size_t from = velocities.size() > 20 ? velocities.size() - 20 : 0;
        baseline = median(std::vector<double>(velocities.begin() + static_cast<std::ptrdiff_t>(from), velocities.end()));
        // A baseline of zero is stored, but leaves the score empty.
        if (*baseline > 0) score = *velocity / *baseline;
      }
      // Added only after the baseline is taken, so an item is never measured against itself. Items
      // without a date or views add nothing.
      velocities.push_back(*velocity);
    }
    // Written for unmeasured items too, so values from an earlier run are reset to NULL.
    db.execute("UPDATE competitor_items SET view_velocity = ?, baseline_velocity = ?, outlier_score = ? WHERE id = ?",
               {rounded(velocity, 6), rounded(baseline, 6), rounded(score, 4), row["id"]});
  }
}

}  // namespace corvane::signals
