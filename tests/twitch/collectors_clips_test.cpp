// The own clips of a window, every page, and the names of their categories.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "twitch/collectors_fixture.h"

namespace corvane::twitch {
namespace {

using nlohmann::json;

// Builds clip, page and category replies for the scripted transport, so each test spells out only
// what differs.
class ClipCollectorsTest : public test::CollectorsTest {
 protected:
  void SetUp() override {
    ready();
    // The fraction of a second is there to show that it is dropped from the window's bounds in the
    // request.
    clock.set_wall_utc("2026-05-08T12:30:45.250000");
  }
  // Without a game id the field is left out altogether, so such a clip causes no category look-up.
  static json clip(const std::string& id, const std::string& game_id = "") {
    json record = {{"id", id}, {"title", "clip " + id}, {"view_count", 10}, {"duration", 30.5}};
    if (!game_id.empty()) record["game_id"] = game_id;
    return record;
  }
  // An empty cursor produces an empty pagination object, which marks the last page.
  static json page(const json& rows, const std::string& cursor = "") {
    return {{"data", rows}, {"pagination", cursor.empty() ? json::object() : json{{"cursor", cursor}}}};
  }
  static json games(const std::vector<std::string>& ids) {
    // The names are padded with spaces so that a stored "Game g050" proves they are trimmed.
    json data = json::array();
    for (const auto& id : ids) data.push_back({{"id", id}, {"name", " Game " + id + " "}, {"box_art_url", "art"}});
    return {{"data", data}};
  }
  // Uses the fixture's own transport, so requests made through this client share its queue of
  // replies and its request log with those of fetch_clips.
  TwitchClient client{{"cid", "at-1"}, http};
};

TEST_F(ClipCollectorsTest, EveryPageOfTheWindowIsFetchedWhateverTheFirst) {
  json all = json::array();
  for (int i = 0; i < 12; ++i) all.push_back(clip(fmt::format("c{:02}", i)));
  // Twelve clips are split 5, 5 and 2, and the third page has no cursor. The page size of 5 limits
  // a single request and not the total, so all twelve are returned.
  http.enqueue_json(200, page(json(std::vector<json>(all.begin(), all.begin() + 5)), "p2"));
  http.enqueue_json(200, page(json(std::vector<json>(all.begin() + 5, all.begin() + 10)), "p3"));
  http.enqueue_json(200, page(json(std::vector<json>(all.begin() + 10, all.end()))));
  // A window of 0 days is raised to one day, which is why started_at in the request below is
  // exactly 24 hours before ended_at.
  EXPECT_EQ(fetch_clips(db, http, std::nullopt, 5, 0), 12);

  const auto requests = http.requests();
  ASSERT_EQ(requests.size(), 3u);  // no game ids, so no category look-up
  EXPECT_EQ(requests[0].url,
            "https://api.twitch.tv/helix/clips?broadcaster_id=42&first=5&started_at=2026-05-07T12%3A30%3A45%2B00%3A00"
            "&ended_at=2026-05-08T12%3A30%3A45%2B00%3A00");
  EXPECT_EQ(param(requests[1], "after"), "p2");
  EXPECT_EQ(param(requests[2], "after"), "p3");
  EXPECT_EQ(count("SELECT count(*) FROM clips WHERE platform = 'twitch'"), 12);
  EXPECT_EQ(count("SELECT count(*) FROM external_items WHERE source_name = 'twitch_clips'"), 12);
  EXPECT_EQ(run_of("twitch_clips")["fetched_count"], 12);

  http.enqueue_json(200, page(json::array()));
  // An empty listing is a success with 0 clips, distinct from the -1 of a failed fetch. Thirty
  // days back from 8 May is 8 April.
  EXPECT_EQ(fetch_clips(db, http, std::nullopt, 20, 30), 0);
  EXPECT_EQ(param(http.requests().at(3), "started_at"), "2026-04-08T12:30:45+00:00");
}

TEST_F(ClipCollectorsTest, UntrustworthyClipListingsStoreNothing) {
  struct Case {
    const char* name;
    std::vector<json> pages;
    std::string error;
  };
  // In the last case both pages are valid by themselves; the second naming the cursor "p" again is
  // what makes the listing fail, since following it would loop.
  const Case cases[] = {
      {"not a map", {json::array()}, "Twitch clips returned an invalid paginated payload."},
      {"row not a map", {page(json::array({clip("a"), 5}))}, "Twitch clips returned an invalid clip row."},
      {"pagination not a map", {json::parse(R"({"data":[{"id":"a"}],"pagination":[]})")},
       "Twitch clips returned an invalid pagination object."},
      {"repeated cursor", {page(json::array({clip("a")}), "p"), page(json::array({clip("b")}), "p")},
       "Twitch clips returned a repeated pagination cursor; refusing partial results."},
  };
  for (const Case& c : cases) {
    // Each case has to use up all its queued pages, or a leftover would answer the next case's
    // request.
    for (const json& reply : c.pages) http.enqueue_json(200, reply);
    EXPECT_EQ(fetch_clips(db, http), -1) << c.name;
    EXPECT_EQ(run_of("twitch_clips")["error"], c.error) << c.name;
    EXPECT_EQ(missing("twitch_clips", "twitch_helix")["priority"], "medium");
  }
  // Clips "a" and "b" arrived in good order before some of these failures and are still not
  // stored, so the listing has to be checked completely before the first write.
  EXPECT_EQ(count("SELECT count(*) FROM clips"), 0);
}

TEST_F(ClipCollectorsTest, AWindowBeyondThePageLimitIsRefusedWhole) {
  // Each page holds a valid clip and a new cursor, the last one included, so nothing but the page
  // limit can end the fetch. The request count then shows that no page past the limit is asked
  // for.
  for (int page_number = 1; page_number <= TWITCH_CLIP_MAX_PAGES; ++page_number) {
    http.enqueue_json(200, page(json::array({clip(fmt::format("c{}", page_number))}), fmt::format("p{}", page_number)));
  }
  EXPECT_EQ(fetch_clips(db, http), -1);
  EXPECT_EQ(http.requests().size(), static_cast<std::size_t>(TWITCH_CLIP_MAX_PAGES));
  // The number is written out here, so a change to TWITCH_CLIP_MAX_PAGES also needs a change to
  // this text.
  EXPECT_EQ(run_of("twitch_clips")["error"],
            "Twitch clips exceeded the safety limit of 1000 pages; refusing partial results.");
  EXPECT_EQ(count("SELECT count(*) FROM clips"), 0);
}

TEST_F(ClipCollectorsTest, AStoredClipKeepsItsFirstOwnerAndCreationTime) {
  json first = {{"id", "c1"},
                {"broadcaster_id", "42"},
                {"created_at", "2026-05-01T00:00:00Z"},
                {"title", "first"},
                {"url", "https://clips.example/c1"},
                {"creator_name", "fan"},
                {"language", "ja"},
                {"view_count", 3},
                {"duration", 30},
                {"vod_offset", 120},
                {"game_id", "509658"}};
  EXPECT_EQ(store_clips(db, json::array({first})), 1);
  const json id = rows("SELECT id FROM clips")[0]["id"];

  // The second version alters the owner and creation time, which must not stick, and spoils the
  // title, view count and duration, which must replace the good values: an empty title becomes the
  // default, while text that is not a number and a missing field become null.
  json again = first;
  again["broadcaster_id"] = "other";
  again["created_at"] = "2030-01-01T00:00:00Z";
  again["title"] = "";
  again["view_count"] = "many";
  again.erase("duration");
  // The two extra rows have no usable id and are skipped, so one clip is counted.
  EXPECT_EQ(store_clips(db, json::array({again, {{"id", ""}}, {{"title", "no id"}}})), 1);
  EXPECT_EQ(rows("SELECT id, broadcaster_id, created_at, title, view_count, duration, vod_offset FROM clips"),
            (json{{{"id", id},
                   {"broadcaster_id", "42"},
                   {"created_at", "2026-05-01T00:00:00Z"},
                   {"title", "Untitled Twitch clip"},
                   {"view_count", nullptr},
                   {"duration", nullptr},
                   {"vod_offset", 120}}}));
  // The external item does not share the clip's protection of its first creation time:
  // published_at follows the latest reply, 2030, while the clips row keeps 2026.
  EXPECT_EQ(rows("SELECT external_id, category, title, url, author, published_at, language, summary, tags_json,"
                 " score FROM external_items WHERE source_name = 'twitch_clips'"),
            (json{{{"external_id", "clip:c1"},
                   {"category", "clip"},
                   {"title", "Untitled Twitch clip"},
                   {"url", "https://clips.example/c1"},
                   {"author", "fan"},
                   {"published_at", "2030-01-01T00:00:00Z"},
                   {"language", "ja"},
                   {"summary", "view count unavailable; duration unavailable"},
                   {"tags_json", R"(["twitch","clip","game:509658"])"},
                   {"score", nullptr}}}));
}

TEST_F(ClipCollectorsTest, FeaturedFlagAndSummaryReadLooseValues) {
  struct Case {
    json is_featured;
    json stored;
    json views;
    json duration;
    const char* summary;
  };
  // The flag accepts booleans, 0 and 1, also as text; other values such as 2 or "yes" are stored
  // as null and not guessed. View counts may be numeric text and are cut to whole numbers, so 2.9
  // gives 2. A duration is shown as it was received, so 60 and "12.0" keep their forms.
  const Case cases[] = {
      {true, 1, 1200, 30.5, "1200 views; duration=30.5s"},
      {false, 0, "7", 60, "7 views; duration=60s"},
      {1, 1, nullptr, "12.0", "view count unavailable; duration=12.0s"},
      {"0", 0, 2.9, nullptr, "2 views; duration unavailable"},
      {2, nullptr, 0, 5, "0 views; duration=5s"},
      {"yes", nullptr, 1, 5, "1 views; duration=5s"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A new id per case keeps one case from updating the row of another.
    const std::string id = fmt::format("c{}", n++);
    store_clips(db, json::array({{{"id", id}, {"is_featured", c.is_featured}, {"view_count", c.views},
                                  {"duration", c.duration}}}));
    EXPECT_EQ(rows("SELECT is_featured FROM clips WHERE platform_clip_id = ?", {id})[0]["is_featured"], c.stored)
        << c.is_featured;
    EXPECT_EQ(rows("SELECT summary FROM external_items WHERE external_id = ?", {"clip:" + id})[0]["summary"],
              c.summary);
  }
}

TEST_F(ClipCollectorsTest, CategoryNamesAreLookedUpInBatchesForClipsWithoutThem) {
  // Nothing to look up: resolved without a request.
  EXPECT_EQ(refresh_clip_game_metadata(db, client), 0);
  EXPECT_TRUE(http.requests().empty());
  EXPECT_EQ(missing("twitch_game_metadata", "twitch_helix"), nullptr);

  // A game id of blanks only is treated as no category and is not looked up.
  json clips = json::array({clip("blank", " ")});
  std::vector<std::string> ids;
  // Of the 105 ids g000 to g104, g000 is used by two clips but stored below under a name, which
  // leaves 104 to look up: one request of 100 and one of 4.
  for (int i = 0; i < 105; ++i) ids.push_back(fmt::format("g{:03}", i));
  for (const auto& id : ids) clips.push_back(clip("c" + id, id));
  clips.push_back(clip("dup", "g000"));
  store_clips(db, clips);
  store_games(db, json::array({{{"id", "g000"}, {"name", "Known"}}}));

  // g001..g100 in the first batch (with a stray id Twitch added), g101..g104 in the
  // second, where g104 is unknown to Twitch.
  json first_batch = games(std::vector<std::string>(ids.begin() + 1, ids.begin() + 101));
  first_batch["data"].push_back({{"id", "g999"}, {"name", "stray"}});
  http.enqueue_json(200, first_batch);
  http.enqueue_json(200, games({"g101", "g102", "g103"}));
  // 100 names from the first batch and 3 from the second are stored; the stray g999 is neither
  // counted nor kept, since it was not asked for.
  EXPECT_EQ(refresh_clip_game_metadata(db, client), 103);
  const auto requests = http.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(path_of(requests[0]), "games");
  EXPECT_EQ(query_of(requests[0]).size(), 100u);
  EXPECT_EQ(param(requests[0], "id"), "g001");
  EXPECT_EQ(query_of(requests[1]).size(), 4u);
  EXPECT_EQ(count("SELECT count(*) FROM twitch_games WHERE game_id = 'g999'"), 0);
  EXPECT_EQ(rows("SELECT name, box_art_url FROM twitch_games WHERE game_id = 'g050'"),
            (json{{{"name", "Game g050"}, {"box_art_url", "art"}}}));
  EXPECT_EQ(missing("twitch_game_metadata", "twitch_helix"),
            (json{{"status", "open"},
                  {"priority", "low"},
                  {"why_needed", "Official game names make observed clip categories usable as channel-fit evidence."},
                  {"failure_reason", "Twitch Get Games returned no metadata for 1 observed clip category ID(s)."},
                  {"possible_workaround", "Retry later; unresolved IDs may refer to retired Twitch categories."}}));

  // Once named, the item is resolved with its own note.
  http.enqueue_json(200, games({"g104"}));
  // Only the id still without a name is requested again, so a retry costs one small request.
  EXPECT_EQ(refresh_clip_game_metadata(db, client), 1);
  EXPECT_EQ(param(http.requests().at(2), "id"), "g104");
  EXPECT_EQ(missing("twitch_game_metadata", "twitch_helix")["status"], "resolved");
  EXPECT_EQ(missing("twitch_game_metadata", "twitch_helix")["failure_reason"],
            "All observed Twitch clip category IDs have official names.");
}

TEST_F(ClipCollectorsTest, AFailedCategoryLookUpStoresNoNamesButLeavesTheClipsCounted) {
  struct Case {
    json reply;
    std::string failure;
  };
  // The third reply has a valid g1 next to a g2 with a blank name. No name is stored even then, so
  // a reply is checked as a whole before it is written.
  const Case cases[] = {
      {json::array(), "Twitch games returned an invalid payload."},
      {{{"data", {"x"}}}, "Twitch games returned an invalid game row."},
      {{{"data", {{{"id", "g1"}, {"name", "One"}}, {{"id", "g2"}, {"name", " "}}}}},
       "Twitch games returned a row without an id or name."},
  };
  int n = 0;
  for (const Case& c : cases) {
    // All the cases use g1. It needs a new look-up each time only because the failed replies
    // before it left no name behind.
    http.enqueue_json(200, page(json::array({clip(fmt::format("c{}", n++), "g1")})));
    http.enqueue_json(200, c.reply);
    // The clips are stored and the run ends as ok although the look-up failed; the failure is
    // recorded under the category item alone.
    EXPECT_EQ(fetch_clips(db, http), 1) << c.failure;
    EXPECT_EQ(run_of("twitch_clips")["status"], "ok");
    const json item = missing("twitch_game_metadata", "twitch_helix");
    EXPECT_EQ(item["failure_reason"], c.failure);
    EXPECT_EQ(item["possible_workaround"], "Retry the Twitch clip fetch after the API is available.");
    EXPECT_EQ(count("SELECT count(*) FROM twitch_games"), 0);
  }
  EXPECT_EQ(missing("twitch_clips", "twitch_helix"), nullptr);
}

}  // namespace
}  // namespace corvane::twitch
