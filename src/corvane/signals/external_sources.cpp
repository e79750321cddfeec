/*
 * Holds a fixed table of news feeds and the operator's record of which sources are switched off.
 * Addresses, categories, scores and tags of the built-in feeds all come from that one table, with
 * search addresses worked out when asked for. The switches compare and store names in canonical
 * form, so a built-in feed's bare and prefixed names share one switch. The disabled names live as
 * a JSON array in a single setting: switching a source reads the set, changes it, upserts the
 * data_sources row and writes the set back last, because that write commits.
 */
#include "corvane/signals/external_sources.h"

#include "corvane/platform/endpoints.h"
#include "corvane/platform/unicode.h"
#include "corvane/platform/url.h"
#include "corvane/store/ids.h"
#include "corvane/store/json.h"
#include "corvane/store/missing_data.h"
#include "corvane/store/schema.h"
#include "corvane/store/settings.h"
#include "corvane/store/timeutil.h"

namespace corvane::signals {
namespace {

// One row of the built-in table, with either url or query filled. The string views do not own
// their text, so whatever they point to must live as long as the table; string literals do.
struct PublisherFeed {
  std::string_view name;
  std::string_view url;  // empty: a news search of `query`
  std::string_view query;
  std::string_view category;
  double score;
  std::vector<std::string> tags;
};

// Built on the first call and not changed afterwards, so pointers and references to its rows stay
// valid between calls. The row order is the order in which the default profiles and feeds are
// listed.
const std::vector<PublisherFeed>& builtin_feeds() {
  static const std::vector<PublisherFeed> feeds = {
      {"automaton", "https://automaton-media.com/feed/", "", "game_news", 68.0, {"game", "indie", "japanese"}},
      {"ign_jp", "https://jp.ign.com/feed.xml", "", "game_news", 64.0, {"game", "review", "japanese"}},
      {"4gamer", "https://www.4gamer.net/rss/index.xml", "", "game_news", 66.0, {"game", "release", "japanese"}},
      {"gamespark", "https://www.gamespark.jp/rss/index.rdf", "", "game_news", 64.0,
       {"game", "pc", "console", "japanese"}},
      {"denfaminico", "https://news.denfaminicogamer.jp/feed", "", "game_culture", 65.0,
       {"game", "culture", "japanese"}},
      {"game_watch", "https://game.watch.impress.co.jp/data/rss/1.0/gmw/feed.rdf", "", "game_news", 63.0,
       {"game", "release", "japanese"}},
      {"gizmodo_jp", "https://www.gizmodo.jp/index.xml", "", "tech_culture", 50.0, {"tech", "gadget", "culture"}},
      {"lifehacker_jp", "https://www.lifehacker.jp/feed/index.xml", "", "lifestyle", 42.0,
       {"lifehack", "work", "culture"}},
      {"itmedia_news", "https://rss.itmedia.co.jp/rss/2.0/news_bursts.xml", "", "tech_news", 48.0,
       {"tech", "business", "internet"}},
      {"itmedia_ai", "https://rss.itmedia.co.jp/rss/2.0/aiplus.xml", "", "ai_news", 50.0, {"ai", "tech", "internet"}},
      {"itmedia_netlab", "https://rss.itmedia.co.jp/rss/2.0/netlab.xml", "", "internet_culture", 48.0,
       {"internet", "culture", "viral"}},
      {"yahoo_top", "https://news.yahoo.co.jp/rss/topics/top-picks.xml", "", "general_news", 40.0,
       {"general", "japan"}},
      {"yahoo_it", "https://news.yahoo.co.jp/rss/topics/it.xml", "", "tech_news", 44.0, {"tech", "internet", "japan"}},
      {"yahoo_entertainment", "https://news.yahoo.co.jp/rss/topics/entertainment.xml", "", "entertainment", 46.0,
       {"entertainment", "celebrity", "japan"}},
      {"nhk_top", "https://www.nhk.or.jp/rss/news/cat0.xml", "", "general_news", 38.0, {"general", "japan"}},
      {"google_news_streaming_jp", "", "(Twitch OR YouTube OR 配信 OR ストリーマー OR ライブ配信)", "streaming_news",
       62.0, {"streaming", "twitch", "youtube"}},
      {"google_news_game_jp", "", "(ゲーム OR 新作ゲーム OR Steam OR Nintendo OR PlayStation)", "game_news", 58.0,
       {"game", "steam", "console"}},
      {"google_news_vtuber_jp", "", "(VTuber OR ホロライブ OR にじさんじ)", "streaming_culture", 54.0,
       {"vtuber", "streaming", "culture"}},
      {"google_news_minecraft_jp", "", "(Minecraft OR マイクラ)", "game_news", 52.0, {"minecraft", "game"}},
  };
  return feeds;
}

// Matches the bare name exactly, case included; a name that still carries "rss:" is not found. The
// pointer refers to the static table, so callers must not free it.
const PublisherFeed* find_builtin(std::string_view name) {
  for (const PublisherFeed& feed : builtin_feeds()) {
    if (feed.name == name) return &feed;
  }
  return nullptr;
}

std::string feed_address(const PublisherFeed& feed) {
  return feed.url.empty() ? google_news_rss(feed.query) : std::string(feed.url);
}

// Replaces the whole setting, so the caller must pass the complete set and not just a change.
// Being a std::set, it is written sorted and without duplicates.
void store_disabled_set(store::Db& db, const std::set<std::string>& names) {
  nlohmann::json array = nlohmann::json::array();
  for (const std::string& name : names) array.push_back(name);
  store::set_setting(db, DISABLED_EXTERNAL_SOURCES_SETTING, store::json_dumps(array));
}

}  // namespace

// A profile without an address leaves the url key out instead of writing null, so readers must
// test for the key.
nlohmann::json profile_json(const RssProfile& profile) {
  nlohmann::json out = {{"category", profile.category}, {"score", profile.score}, {"tags", profile.tags}};
  if (profile.url) out["url"] = *profile.url;
  return out;
}

std::string google_news_rss(std::string_view query) {
  return platform::build_url(platform::endpoint(platform::endpoints::GOOGLE_NEWS) + "/rss/search",
                             {{"q", std::string(query)}, {"hl", "ja"}, {"gl", "JP"}, {"ceid", "JP:ja"}});
}

// The names are the bare table names, without the "rss:" prefix that canonical source names carry.
std::vector<std::pair<std::string, RssProfile>> DEFAULT_RSS_PROFILES() {
  std::vector<std::pair<std::string, RssProfile>> profiles;
  for (const PublisherFeed& feed : builtin_feeds()) {
    profiles.emplace_back(std::string(feed.name),
                          RssProfile{feed_address(feed), std::string(feed.category), feed.score, feed.tags});
  }
  return profiles;
}

FeedMap DEFAULT_RSS_FEEDS() {
  FeedMap feeds;
  for (const PublisherFeed& feed : builtin_feeds()) feeds.emplace_back(std::string(feed.name), feed_address(feed));
  return feeds;
}

bool is_default_rss_feed(std::string_view name) { return find_builtin(name) != nullptr; }

// Expects the bare feed name; null means that the name is not in the built-in table.
std::optional<std::string> default_rss_feed_url(std::string_view name) {
  const PublisherFeed* feed = find_builtin(name);
  if (feed == nullptr) return std::nullopt;
  return feed_address(*feed);
}

RssProfile rss_profile_for_source(std::string_view source_name) {
  std::string_view name = source_name;
  // substr clamps to the length of the view, so a name shorter than the prefix simply fails the
  // comparison. A single prefix is removed.
  if (name.substr(0, RSS_SOURCE_PREFIX.size()) == RSS_SOURCE_PREFIX) name.remove_prefix(RSS_SOURCE_PREFIX.size());
  // Tested before the table lookup and after the "rss:" prefix is gone, so "rss:interest_chess"
  // and "interest_chess" get the same profile.
  if (name.substr(0, INTEREST_FEED_PREFIX.size()) == INTEREST_FEED_PREFIX) {
    return RssProfile{std::nullopt, "personal_interest_news", 66.0, {"personal_interest", "conversation_card"}};
  }
  if (const PublisherFeed* feed = find_builtin(name)) {
    return RssProfile{feed_address(*feed), std::string(feed->category), feed->score, feed->tags};
  }
  return RssProfile{std::nullopt, "news", 50.0, {}};
}

// "automaton" becomes "rss:automaton", while "rss:automaton", "import:external_csv" and unknown
// names are only trimmed. Applying it to its own result changes nothing, so names may pass through
// it more than once.
std::string canonical_source_name(std::string_view value) {
  const std::string name(platform::strip(value));
  if (name.find(':') == std::string::npos && is_default_rss_feed(name)) return std::string(RSS_SOURCE_PREFIX) + name;
  return name;
}

std::set<std::string> disabled_external_sources(store::Db& db) {
  std::set<std::string> names;
  const nlohmann::json stored = store::json_loads(store::get_setting(db, DISABLED_EXTERNAL_SOURCES_SETTING));
  if (!stored.is_array()) return names;
  for (const nlohmann::json& entry : stored) {
    if (!entry.is_string()) continue;
    // Stored names are made canonical again on reading, so a bare built-in name in the setting
    // still matches and merges with its prefixed form.
    std::string name = canonical_source_name(entry.get<std::string>());
    if (!name.empty()) names.insert(std::move(name));
  }
  return names;
}

// Reads and parses the setting on each call; code that checks many sources can fetch
// disabled_external_sources once and look up canonical names in it.
bool is_external_source_disabled(store::Db& db, std::string_view source_name) {
  return disabled_external_sources(db).count(canonical_source_name(source_name)) != 0;
}

std::string set_external_source_enabled(store::Db& db, std::string_view source_name, bool enabled) {
  const std::string name = canonical_source_name(source_name);
  std::set<std::string> disabled = disabled_external_sources(db);
  const bool is_feed = name.rfind(RSS_SOURCE_PREFIX, 0) == 0;
  // "rss:automaton" gives "automaton", the form the feed table and the missing-data key use.
  const std::string feed_name = is_feed ? name.substr(RSS_SOURCE_PREFIX.size()) : std::string();
  if (enabled) {
    // Erasing a name that is not in the set does nothing, so enabling twice is harmless. A
    // missing-data item resolved when the feed was disabled is not reopened here.
    disabled.erase(name);
  } else {
    disabled.insert(name);
    if (is_feed) store::resolve_missing(db, "rss_feed:" + feed_name, name, SOURCE_DISABLED_NOTE);
  }
  // Stays null for sources that are not feeds and for feeds outside the built-in table; the
  // COALESCE in the upsert then keeps the address already stored in the row.
  std::optional<std::string> url;
  if (is_feed) url = default_rss_feed_url(feed_name);
  // The set is written together with the data_sources row (set_setting commits).
  db.execute(
      "INSERT INTO data_sources (id, name, source_type, url, enabled, reliability, created_at)"
      " VALUES (?, ?, 'auto', ?, ?, ?, ?)"
      " ON CONFLICT(name) DO UPDATE SET enabled = excluded.enabled,"
      " url = COALESCE(excluded.url, data_sources.url)",
      {store::new_id(store::DATA_SOURCE_ID_PREFIX), name, url, enabled ? 1 : 0, DATA_SOURCE_RELIABILITY,
       store::now_iso()});
  store_disabled_set(db, disabled);
  return name;
}

}  // namespace corvane::signals
