/*
 * Checks how external sources get canonical names, profiles and an on/off state, and how an
 * interest profile becomes search feeds and watch terms. A feed's bare name, prefixed with "rss:",
 * is its name as a source and, prefixed with "rss_feed:", its name as a missing-data item, so the
 * tests build both from one string. Tests that need state open a FreshStore and share it between
 * calls through settings and tables. Saving a profile compares it with what is stored, which makes
 * the order of saves, inserted rows and switches part of what is tested.
 */
#include <gtest/gtest.h>

#include "corvane/signals/external_sources.h"
#include "corvane/signals/interest_profile.h"
#include "corvane/store/missing_data.h"
#include "corvane/store/settings.h"
#include "support/fresh_store.h"
#include "support/scoped_env.h"

namespace corvane::signals {
namespace {

using nlohmann::json;
using Strings = std::vector<std::string>;

TEST(ExternalSourcesTest, BuiltInFeedsAndProfiles) {
  const auto profiles = DEFAULT_RSS_PROFILES();
  ASSERT_EQ(profiles.size(), 19u);
  EXPECT_EQ(profiles.front().first, "automaton");
  EXPECT_EQ(profiles.back().first, "google_news_minecraft_jp");
  EXPECT_EQ(DEFAULT_RSS_FEEDS().size(), 19u);

  // The override ends in a slash while the expected address has a single slash before "rss", so
  // the endpoint is joined without doubling it.
  test::ScopedEnv news("CORVANE_ENDPOINT_GOOGLE_NEWS", "http://127.0.0.1:9/");
  // The query is form-encoded from its UTF-8 bytes: a blank becomes "+", a bracket becomes %28 or
  // %29, and マ becomes the three bytes %E3%83%9E.
  EXPECT_EQ(google_news_rss("(Minecraft OR マイクラ)"),
            "http://127.0.0.1:9/rss/search?q=%28Minecraft+OR+%E3%83%9E%E3%82%A4%E3%82%AF%E3%83%A9%29"
            "&hl=ja&gl=JP&ceid=JP%3Aja");
  // The profile list was already read before the override was set, yet the address of the built-in
  // feed must follow the override.
  EXPECT_EQ(*default_rss_feed_url("google_news_minecraft_jp"), google_news_rss("(Minecraft OR マイクラ)"));

  const RssProfile ign = rss_profile_for_source("rss:ign_jp");
  EXPECT_EQ(profile_json(ign), (json{{"category", "game_news"},
                                     {"score", 64.0},
                                     {"tags", {"game", "review", "japanese"}},
                                     {"url", "https://jp.ign.com/feed.xml"}}));
  // A name with the "interest_" prefix gets the personal-interest profile whatever its hash is,
  // and the JSON leaves out "url" instead of writing null.
  EXPECT_EQ(profile_json(rss_profile_for_source("rss:interest_0123456789ab")),
            (json{{"category", "personal_interest_news"},
                  {"score", 66.0},
                  {"tags", {"personal_interest", "conversation_card"}}}));
  // A name that is neither built in nor an interest feed still gets a usable profile: neutral
  // category, score 50 and an empty tag list.
  EXPECT_EQ(profile_json(rss_profile_for_source("my_feed")),
            (json{{"category", "news"}, {"score", 50.0}, {"tags", json::array()}}));
}

TEST(ExternalSourcesTest, CanonicalSourceNames) {
  struct Case {
    std::string value;
    std::string canonical;
  } cases[] = {
      {"automaton", "rss:automaton"},   {"  rss:automaton ", "rss:automaton"}, {" ign_jp\n", "rss:ign_jp"},
      {"x_trends:japan", "x_trends:japan"}, {"my_feed", "my_feed"},          {"", ""},
      {"Automaton", "Automaton"},
  };
  // Surrounding whitespace is trimmed, then a bare built-in name gains "rss:", so " ign_jp\n"
  // becomes "rss:ign_jp". Names with another prefix, unknown names and the empty text come back
  // unchanged. The lookup is case-sensitive, which is why "Automaton" is treated as unknown and
  // gets no prefix.
  for (const Case& c : cases) EXPECT_EQ(canonical_source_name(c.value), c.canonical) << c.value;
}

TEST(ExternalSourcesTest, UnreadableSwitchSettingsReadAsNothingDisabled) {
  test::FreshStore store;
  // An empty text, broken JSON, an object and a bare string all lack the expected list. The bare
  // string is not taken as a list of one, so ign_jp stays on.
  for (const char* stored : {"", "not json", "{\"a\":1}", "\"rss:ign_jp\""}) {
    store::set_setting(store.db(), DISABLED_EXTERNAL_SOURCES_SETTING, stored);
    EXPECT_TRUE(disabled_external_sources(store.db()).empty()) << stored;
  }
  // Inside a readable list each entry is judged alone: " ign_jp" is trimmed and made canonical,
  // the blank texts and the number 3 are dropped, and the good entries survive beside them.
  store::set_setting(store.db(), DISABLED_EXTERNAL_SOURCES_SETTING, R"([" ign_jp", "", "  ", 3, "x_news:game_jp"])");
  EXPECT_EQ(disabled_external_sources(store.db()), (std::set<std::string>{"rss:ign_jp", "x_news:game_jp"}));
}

TEST(ExternalSourcesTest, SwitchingAFeedOffAndOnAgain) {
  test::FreshStore store;
  store::Db& db = store.db();
  // An open failure item is needed first, because switching the feed off is expected to close it.
  store::upsert_missing(db, "rss_feed:ign_jp", "why", "rss:ign_jp", "HTTP Error 500: Boom");

  // The returned name is the canonical one, which is also the form that lands in the setting and
  // in data_sources.
  EXPECT_EQ(set_external_source_enabled(db, " ign_jp ", false), "rss:ign_jp");
  EXPECT_EQ(set_external_source_enabled(db, "x_news:vtuber_jp", false), "x_news:vtuber_jp");
  // The switch has finished its own transaction, so a caller does not have to commit after it.
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(*store::get_setting(db, DISABLED_EXTERNAL_SOURCES_SETTING), R"(["rss:ign_jp","x_news:vtuber_jp"])");
  const auto item = db.query_one("SELECT status, failure_reason FROM missing_data WHERE data_name = 'rss_feed:ign_jp'");
  EXPECT_EQ((*item)["status"].as_text(), "resolved");
  EXPECT_EQ((*item)["failure_reason"].as_text(), "Source disabled by operator.");
  // The test inserts no data_sources row for this feed, so the row read here, with its address and
  // reliability, is there without the caller having prepared it.
  auto row = db.query_one("SELECT url, enabled, reliability, source_type FROM data_sources WHERE name = 'rss:ign_jp'");
  EXPECT_EQ((*row)["url"].as_text(), "https://jp.ign.com/feed.xml");
  EXPECT_EQ((*row)["enabled"].as_int(), 0);
  EXPECT_EQ((*row)["reliability"].as_double(), 0.8);
  EXPECT_EQ((*row)["source_type"].as_text(), "auto");
  // This source has no built-in feed address, so its row carries a null url instead of an empty
  // text.
  EXPECT_TRUE(db.query_value("SELECT url FROM data_sources WHERE name = 'x_news:vtuber_jp'").is_null());

  // An address the fetch wrote stays when the switch comes back on.
  db.execute("UPDATE data_sources SET url = 'https://mirror.example/ign.xml' WHERE name = 'rss:ign_jp'");
  db.commit();
  EXPECT_EQ(set_external_source_enabled(db, "rss:ign_jp", true), "rss:ign_jp");
  // Switching one source back on removes just its own name from the stored list.
  EXPECT_EQ(disabled_external_sources(db), (std::set<std::string>{"x_news:vtuber_jp"}));
  row = db.query_one("SELECT url, enabled FROM data_sources WHERE name = 'rss:ign_jp'");
  EXPECT_EQ((*row)["enabled"].as_int(), 1);
  EXPECT_EQ((*row)["url"].as_text(), "https://jp.ign.com/feed.xml");
}

TEST(InterestProfileTest, NormalizeInterestTerms) {
  const std::string fifty(50, 'a');
  // One b and 39 c's make exactly 40 characters, the longest term that is kept whole.
  const std::string b39 = std::string(1, 'b').append(39, 'c');
  struct Case {
    const char* name;
    json values;
    Strings expected;
  } cases[] = {
      {"search words and brackets", "Steam, AND 任天堂、(ゲーム)", {"Steam", "任天堂", "ゲーム"}},
      {"list of texts", json::array({"a; bb", "\"cc\"\r\n[dd]", 7, "BB"}), {"bb", "cc", "dd"}},
      {"ninth term dropped", "t1,t2,t3,t4,t5,t6,t7,t8,t9", {"t1", "t2", "t3", "t4", "t5", "t6", "t7", "t8"}},
      {"one character dropped", "x, 猫, ok", {"ok"}},
      {"cut to forty", json(fifty + "," + b39 + " d"), {std::string(40, 'a'), b39}},
      {"edges and inner words", " +-:Final Fantasy: ,android, OR, not", {"Final Fantasy", "android"}},
      {"case-folded repeat", "Straße, STRASSE", {"Straße"}},
      {"not a text", json(12), {}},
      {"null", json(nullptr), {}},
  };
  // Each text is split at separators, brackets, quotes and line breaks, then trimmed and filtered.
  // Blanks inside a term do not split it, so "Final Fantasy" stays whole, and the 42 characters of
  // b39 plus " d" are cut back to b39. Terms need at least two characters, so 猫 goes despite its
  // three bytes. Repeats are found by case folding: "STRASSE" and "Straße" both fold to "strasse",
  // and the first spelling stays.
  for (const Case& c : cases) EXPECT_EQ(normalize_interest_terms(c.values), c.expected) << c.name;
}

TEST(InterestProfileTest, PersonalisedFeedsOfAProfile) {
  test::ScopedEnv news("CORVANE_ENDPOINT_GOOGLE_NEWS", "http://127.0.0.1:9");
  json profile = {{"configured", true},
                  {"domains", {"games"}},
                  {"custom_terms", {"キャンプ"}},
                  {"avoid_terms", {"政治"}},
                  {"updated_at", nullptr}};
  // The custom term comes first and the domain's query second, and the avoid term is appended to
  // both as "-政治". Because the feed name is a hash of that full query, changing an avoid term
  // renames the feeds.
  const FeedMap feeds = personalized_rss_feeds_for_profile(profile);
  ASSERT_EQ(feeds.size(), 2u);
  // SHA-1 of the UTF-8 effective queries.
  EXPECT_EQ(feeds[0].first, "interest_d24d4ab26e6c");
  EXPECT_EQ(feeds[0].second, google_news_rss("\"キャンプ\" -政治"));
  EXPECT_EQ(feeds[1].second, google_news_rss("(ゲーム OR Steam OR Nintendo OR PlayStation OR Xbox) -政治"));
  for (const auto& feed : feeds) EXPECT_EQ(feed.first.size(), std::string("interest_").size() + 12);

  // The flag outranks the content: the terms are still in the profile, but an unconfigured one
  // gives no feeds.
  profile["configured"] = false;
  EXPECT_TRUE(personalized_rss_feeds_for_profile(profile).empty());

  // Six custom terms and four domains would make ten feeds, and the cap is eight. The custom terms
  // take indexes 0 to 5, so index 7 is the second domain, technology, while food and sports fall
  // away. The missing "avoid_terms" key is accepted and leaves the queries without an exclusion.
  profile = {{"configured", true},
             {"domains", {"games", "technology", "food", "sports"}},
             {"custom_terms", {"c1", "c2", "c3", "c4", "c5", "c6"}}};
  const FeedMap capped = personalized_rss_feeds_for_profile(profile);
  ASSERT_EQ(capped.size(), 8u);
  EXPECT_EQ(capped[7].second, google_news_rss("(AI OR 人工知能 OR ガジェット OR テクノロジー)"));
}

TEST(InterestProfileTest, LoadingAnUnsavedOrDamagedProfile) {
  test::FreshStore store;
  const json empty = {{"configured", false}, {"domains", json::array()}, {"custom_terms", json::array()},
                      {"avoid_terms", json::array()}, {"updated_at", nullptr}};
  EXPECT_EQ(load_interest_profile(store.db()), empty);
  // Valid JSON of the wrong shape counts as no profile at all, unlike the object below, which is
  // repaired field by field.
  store::set_setting(store.db(), INTEREST_PROFILE_SETTING, "[1, 2]");
  EXPECT_EQ(load_interest_profile(store.db()), empty);
  // The number 1 reads as true. Of the domains, "nope", the second "food" and 3 are dropped and
  // the order is kept. Terms pass through the normal cleaning, so "a" and "x" are too short and
  // "BB" repeats "bb".
  store::set_setting(store.db(), INTEREST_PROFILE_SETTING,
                     R"({"configured": 1, "domains": ["food", "nope", "food", 3, "games"],
                         "custom_terms": "a, bb, BB", "avoid_terms": ["x", "yy"], "updated_at": "2024-01-01"})");
  EXPECT_EQ(load_interest_profile(store.db()), (json{{"configured", true},
                                                     {"domains", {"food", "games"}},
                                                     {"custom_terms", {"bb"}},
                                                     {"avoid_terms", {"yy"}},
                                                     {"updated_at", "2024-01-01"}}));
}

TEST(InterestProfileTest, SavingWritesWatchTermsAndSwitchesFeeds) {
  test::FreshStore store;
  store::Db& db = store.db();
  save_interest_profile(db, json::array({"games", "unknown"}), "キャンプ", "政治");
  const FeedMap first = personalized_rss_feeds(db);
  // The unknown domain adds nothing, leaving one feed for キャンプ and one for games.
  ASSERT_EQ(first.size(), 2u);
  for (const auto& [name, address] : first) {
    db.execute("INSERT INTO data_sources (id, name, source_type, url, enabled, reliability, created_at)"
               " VALUES (?, ?, 'auto', ?, 0, 0.8, '2024-01-01T00:00:00+00:00')",
               {"src_" + name, "rss:" + name, address});
    // Each feed gets an open failure item so that the next save has something to resolve when the
    // feed leaves the profile.
    store::upsert_missing(db, "rss_feed:" + name, "why", "rss:" + name, "failed");
  }

  // The custom term Steam is also a fit term of games: it ends with weight 1.0.
  const json saved = save_interest_profile(db, json::array({"games"}), json::array({"Steam"}), json::array());
  EXPECT_EQ(saved["configured"], true);
  EXPECT_EQ(saved["custom_terms"], json::array({"Steam"}));
  // The returned JSON must equal a fresh load, including the "updated_at" value.
  EXPECT_EQ(load_interest_profile(db), saved);
  EXPECT_FALSE(db.in_transaction());

  const auto terms = db.query("SELECT term, kind, weight, enabled FROM watchlist_terms ORDER BY kind, term");
  std::map<std::string, std::pair<double, std::int64_t>> by_term;
  for (const auto& row : terms) {
    // The key joins kind and term, since the same text could be stored under more than one kind;
    // the value is weight, then enabled.
    by_term[row["kind"].as_text() + "/" + row["term"].as_text()] = {row["weight"].as_double(),
                                                                     row["enabled"].as_int()};
  }
  EXPECT_EQ(by_term["profile_interest/Steam"], std::make_pair(1.0, std::int64_t{1}));
  EXPECT_EQ(by_term["profile_interest/任天堂"], std::make_pair(0.8, std::int64_t{1}));
  // Terms that left the profile keep their row and weight and are switched off, not deleted.
  EXPECT_EQ(by_term["profile_interest/キャンプ"], std::make_pair(1.0, std::int64_t{0}));
  EXPECT_EQ(by_term["profile_avoid/政治"], std::make_pair(1.0, std::int64_t{0}));

  // Both old feeds left the profile (the avoid term changed every query).
  for (const auto& [name, address] : first) {
    EXPECT_EQ(db.query_value("SELECT enabled FROM data_sources WHERE name = ?", {"rss:" + name}).as_int(), 0);
    const auto item = db.query_one("SELECT status, failure_reason FROM missing_data WHERE data_name = ?",
                                   {"rss_feed:" + name});
    EXPECT_EQ((*item)["status"].as_text(), "resolved");
    EXPECT_EQ((*item)["failure_reason"].as_text(), "Interest was removed from the conversation-card profile.");
  }

  // Feeds of the new profile come back on, unless the operator switched them off.
  const FeedMap second = personalized_rss_feeds(db);
  ASSERT_EQ(second.size(), 2u);
  for (const auto& [name, address] : second) {
    db.execute("INSERT INTO data_sources (id, name, source_type, url, enabled, reliability, created_at)"
               " VALUES (?, ?, 'auto', ?, 0, 0.8, '2024-01-01T00:00:00+00:00')",
               {"src_" + name, "rss:" + name, address});
  }
  // The order matters: the operator's choice has to be stored before the next save, which would
  // otherwise turn this feed on like its neighbour.
  set_external_source_enabled(db, "rss:" + second[1].first, false);
  // Plain texts stand for the same terms as the arrays above, so the queries and hashed names are
  // unchanged and the names in `second` still apply.
  save_interest_profile(db, json::array({"games"}), "Steam", "");
  EXPECT_EQ(db.query_value("SELECT enabled FROM data_sources WHERE name = ?", {"rss:" + second[0].first}).as_int(), 1);
  EXPECT_EQ(db.query_value("SELECT enabled FROM data_sources WHERE name = ?", {"rss:" + second[1].first}).as_int(), 0);

  const FeedMap enabled = enabled_default_rss_feeds(db);
  // The 19 built-in feeds come first, followed by the one interest feed that is still on.
  ASSERT_EQ(enabled.size(), 20u);
  EXPECT_EQ(enabled.front().first, "automaton");
  EXPECT_EQ(enabled.back().first, second[0].first);
}

}  // namespace
}  // namespace corvane::signals
