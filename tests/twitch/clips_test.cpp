/*
 * Checks the clip scope test, clip creation from a VOD and the download look-up against scripted
 * Twitch replies. A test stores settings, queues the replies it needs before the call, and then
 * compares three things: the thrown message or result, the request sent, and the missing-data row
 * left in the store. The calls check scope first, then credentials, then the editor and
 * broadcaster ids, so each test supplies just enough settings to reach the check it is about.
 */
#include "corvane/twitch/clips.h"

#include <gtest/gtest.h>

#include "corvane/platform/url.h"
#include "corvane/store/missing_data.h"
#include "twitch/auth_fixture.h"

namespace corvane::twitch {
namespace {

using nlohmann::json;

// Turns the expected exception into its text so that it can be compared directly. A call that does
// not throw yields the placeholder text, which fails the comparison readably; an exception of
// another type passes through and fails the test.
template <typename Call>
std::string twitch_error_of(Call call) {
  try {
    call();
  } catch (const TwitchError& e) {
    return e.what();
  }
  return "(no TwitchError)";
}

class ClipsTest : public test::TwitchAuthTest {
 protected:
  // Stores everything the clip calls require. TWITCH_BROADCASTER_ID is left unset, so both the
  // editor and the broadcaster id in a request come from the user id 42 unless a test says
  // otherwise.
  void ready(const char* scopes = R"(["user:read:chat","channel:manage:clips"])") {
    save_login();
    set("TWITCH_SCOPES", scopes);
    set("TWITCH_USER_ID", "42");
  }
  // A row that does not exist gives null here, not an error, because indexing a null json value
  // with a key turns it into an object.
  json status_of(std::string_view name, std::string_view source) { return missing(name, source)["status"]; }
  platform::QueryItems query_of(const platform::HttpRequest& request) {
    // With no '?' in the URL, npos + 1 wraps to 0 and the whole URL is parsed as a query.
    return platform::parse_query(request.url.substr(request.url.find('?') + 1));
  }
};

TEST_F(ClipsTest, ScopeTestComesFirstAndAcceptsEitherClipScope) {
  EXPECT_FALSE(has_clip_management_scope(db));
  // Text that is not JSON, an object that has the scope only as a key, and a list without a clip
  // scope all count as no permission and raise nothing.
  for (const char* stored : {"not json", R"({"channel:manage:clips":1})", R"(["user:read:chat"])"}) {
    set("TWITCH_SCOPES", stored);
    EXPECT_FALSE(has_clip_management_scope(db)) << stored;
  }
  set("TWITCH_SCOPES", R"(["editor:manage:clips"])");
  EXPECT_TRUE(has_clip_management_scope(db));

  // No credentials at all, yet the scope item is what gets recorded.
  set("TWITCH_SCOPES", "[]");
  // Credentials are missing as well at this point, so getting the scope message proves that the
  // scope is checked first. The null credentials row further down confirms that the later check
  // was not reached.
  EXPECT_EQ(twitch_error_of([&] { create_clip_from_vod(db, http, {.vod_id = "v1", .vod_offset = 60}); }),
            "Twitch clip management scope is missing; re-authorize with channel:manage:clips.");
  EXPECT_EQ(twitch_error_of([&] { get_clip_downloads(db, http, {"c1"}); }),
            "Twitch clip management scope is missing; re-authorize with channel:manage:clips.");
  EXPECT_EQ(missing("twitch_clip_management_scope", "twitch_oauth"),
            (json{{"status", "open"},
                  {"priority", "high"},
                  {"why_needed", "Create and download selected short-form clips from the broadcaster's Twitch VODs."},
                  {"failure_reason",
                   "The saved Twitch user token does not include channel:manage:clips or editor:manage:clips."},
                  {"possible_workaround",
                   "Re-run Twitch device authorization with user:read:chat, moderator:read:chatters, "
                   "moderator:read:followers, and channel:manage:clips."}}));
  EXPECT_EQ(missing("twitch_api_credentials", "twitch_helix"), nullptr);
  EXPECT_TRUE(http.requests().empty());
}

TEST_F(ClipsTest, ClipRangeIsKeptWithinTwitchsLimits) {
  struct Case {
    double duration;
    double offset;
    std::string title;
    const char* sent_duration;
    const char* sent_offset;
    std::string sent_title;
  };
  const std::string long_title(150, 'x');
  // Durations are held between 5 and 60 seconds and sent with one decimal: 90 becomes 60.0 and
  // 2.04 becomes 5.0. Offsets are rounded up, 10.2 to 11, and raised to at least the clip's
  // length, so 30 becomes 60 for a 60 second clip and 0 becomes 13 for one of 12.35. Runs of
  // whitespace in a title, the ideographic space included, collapse to one space, an empty title
  // gets a default, and 150 characters are cut to 100.
  const Case cases[] = {
      {90, 30, "  Best\n moment\t ever ", "60.0", "60", "Best moment ever"},
      {2.04, 10.2, "", "5.0", "11", "Selected short"},
      {30.25, 100, "配信 の\u3000まとめ", "30.2", "100", "配信 の まとめ"},
      {12.35, 0, long_title, "12.3", "13", std::string(100, 'x')},
  };
  ready();
  for (const Case& c : cases) {
    http.enqueue_json(200, {{"data", {{{"id", "clip1"}, {"edit_url", "https://e"}}}}});
    create_clip_from_vod(db, http, {.vod_id = "777", .vod_offset = c.offset, .duration = c.duration, .title = c.title});
    const auto request = http.requests().back();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.url.substr(0, request.url.find('?')), "https://api.twitch.tv/helix/videos/clips");
    // The comparison covers the order of the parameters as well as their values.
    EXPECT_EQ(query_of(request), (platform::QueryItems{{"editor_id", "42"},
                                                       {"broadcaster_id", "42"},
                                                       {"vod_id", "777"},
                                                       {"vod_offset", c.sent_offset},
                                                       {"duration", c.sent_duration},
                                                       {"title", c.sent_title}}))
        << c.duration;
  }
}

TEST_F(ClipsTest, CreatedClipResolvesItsItemsAndFailuresKeepThem) {
  ready();
  set("TWITCH_BROADCASTER_ID", "100");
  http.enqueue(answer(500, R"({"message":"internal"})"));
  // The explicit editor id 55 must win over the stored user id 42, while the broadcaster id comes
  // from its own setting, 100.
  const ClipFromVodRequest clip{.vod_id = "v", .vod_offset = 90, .duration = 30, .title = "t", .editor_id = "55"};
  EXPECT_EQ(twitch_error_of([&] { create_clip_from_vod(db, http, clip); }),
            R"(Twitch API HTTP 500: {"message":"internal"})");
  json item = missing("twitch_vod_clip_creation", "twitch_helix");
  EXPECT_EQ(item["failure_reason"], R"(Twitch API HTTP 500: {"message":"internal"})");
  EXPECT_EQ(item["possible_workaround"], "Verify VOD availability, clips setting, OAuth scope, and retry.");
  EXPECT_EQ(query_of(http.requests().back())[0], (std::pair<std::string, std::string>{"editor_id", "55"}));
  EXPECT_EQ(query_of(http.requests().back())[1], (std::pair<std::string, std::string>{"broadcaster_id", "100"}));

  // A reply with status 200 is still a failure when it holds no usable id: an empty list, an empty
  // id, or a top-level array where an object is expected.
  for (const json& reply : {json{{"data", json::array()}}, json{{"data", {{{"id", ""}}}}}, json::array()}) {
    http.enqueue_json(200, reply);
    EXPECT_EQ(twitch_error_of([&] { create_clip_from_vod(db, http, clip); }),
              "Twitch Create Clip From VOD returned no clip id.");
  }
  EXPECT_EQ(status_of("twitch_vod_clip_creation", "twitch_helix"), "open");

  // These two rows stand for earlier failures of other checks. They are planted so that the later
  // assertions can show one successful creation resolving them along with the creation item.
  store::upsert_missing(db, "twitch_clip_management_scope", "w", "twitch_oauth", "f");
  store::upsert_missing(db, "twitch_vod_clip", "w", "twitch_helix", "f");
  http.enqueue_json(200, {{"data", {{{"id", "AwkwardClip"}, {"edit_url", "https://clips/edit"}}}}});
  // The result is the first entry of the reply's data list, unwrapped.
  EXPECT_EQ(create_clip_from_vod(db, http, clip), (json{{"id", "AwkwardClip"}, {"edit_url", "https://clips/edit"}}));
  EXPECT_EQ(status_of("twitch_vod_clip_creation", "twitch_helix"), "resolved");
  EXPECT_EQ(status_of("twitch_clip_management_scope", "twitch_oauth"), "resolved");
  EXPECT_EQ(status_of("twitch_vod_clip", "twitch_helix"), "resolved");
}

TEST_F(ClipsTest, ClipOperationsNeedCredentialsAndAnOwnId) {
  set("TWITCH_SCOPES", R"(["channel:manage:clips"])");
  EXPECT_EQ(twitch_error_of([&] { create_clip_from_vod(db, http, {.vod_id = "v"}); }),
            "Twitch credentials are unavailable for VOD clip creation.");
  EXPECT_EQ(twitch_error_of([&] { get_clip_downloads(db, http, {"c"}); }),
            "Twitch credentials are unavailable for clip download.");
  EXPECT_EQ(status_of("twitch_api_credentials", "twitch_helix"), "open");

  // With credentials saved but no user or broadcaster id, the same two calls now get one step
  // further and stop at the id check.
  save_login();
  EXPECT_EQ(twitch_error_of([&] { create_clip_from_vod(db, http, {.vod_id = "v"}); }),
            "Twitch broadcaster/editor id is missing for VOD clip creation.");
  EXPECT_EQ(twitch_error_of([&] { get_clip_downloads(db, http, {"c"}); }),
            "Twitch broadcaster/editor id is missing for clip download.");
  EXPECT_EQ(missing("twitch_vod_clip", "twitch_helix")["failure_reason"],
            "TWITCH_USER_ID or TWITCH_BROADCASTER_ID is not configured.");
  EXPECT_EQ(status_of("twitch_clip_download", "twitch_helix"), "open");

  set("TWITCH_USER_ID", "42");
  // Ids that are blank after trimming do not count, so this list is treated as empty and refused
  // before a request is made.
  EXPECT_EQ(twitch_error_of([&] { get_clip_downloads(db, http, {" ", ""}); }),
            "At least one Twitch clip id is required for download.");
  EXPECT_TRUE(http.requests().empty());
}

TEST_F(ClipsTest, DownloadsAskForTheFirstTenDistinctIds) {
  ready();
  // Without blanks and the second "a", eleven ids remain. The request takes the first ten in their
  // given order, with " b " trimmed, so "k" is left out.
  const std::vector<std::string> ids = {"a", " b ", "", "c", "a", "d", "e", "  ", "f", "g", "h", "i", "j", "k"};
  // Four entries come back but two are usable: the one with an empty clip_id and the bare string
  // are dropped, which moves "b" to index 1 of the result.
  http.enqueue_json(200, {{"data",
                           {{{"clip_id", "a"}, {"portrait_download_url", "https://p/a"}, {"landscape_download_url", nullptr}},
                            {{"clip_id", ""}},
                            "junk",
                            {{"clip_id", "b"}, {"landscape_download_url", "https://l/b"}}}}});

  json downloads = get_clip_downloads(db, http, ids);

  ASSERT_EQ(downloads.size(), 2u);
  EXPECT_EQ(downloads[0]["portrait_download_url"], "https://p/a");
  EXPECT_EQ(downloads[1]["clip_id"], "b");
  const auto request = http.requests().at(0);
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.url,
            "https://api.twitch.tv/helix/clips/downloads?editor_id=42&broadcaster_id=42&clip_id=a&clip_id=b&clip_id=c"
            "&clip_id=d&clip_id=e&clip_id=f&clip_id=g&clip_id=h&clip_id=i&clip_id=j");
}

TEST_F(ClipsTest, DownloadFailuresAndEmptyAnswers) {
  ready();
  // A transport failure has no HTTP status, so the recorded reason carries the network error text
  // in its place.
  http.enqueue_failure(platform::NetworkErrorKind::connection_reset, "Connection reset by peer");
  EXPECT_EQ(twitch_error_of([&] { get_clip_downloads(db, http, {"c"}); }),
            "Twitch API request failed: Connection reset by peer");
  json item = missing("twitch_clip_download", "twitch_helix");
  EXPECT_EQ(item["failure_reason"], "Twitch API request failed: Connection reset by peer");
  EXPECT_EQ(item["possible_workaround"], "Verify clip availability and channel:manage:clips, then retry.");

  // Here data is an object and not a list, which is reported as an invalid payload. The next reply
  // is a proper list whose only entry has no id, and that gets a different message.
  http.enqueue_json(200, {{"data", {{"clip_id", "c"}}}});
  EXPECT_EQ(twitch_error_of([&] { get_clip_downloads(db, http, {"c"}); }),
            "Twitch Get Clips Download returned an invalid payload.");
  http.enqueue_json(200, {{"data", json::array({json{{"clip_id", ""}}})}});
  const std::string still_processing = twitch_error_of([&] { get_clip_downloads(db, http, {"c"}); });
  EXPECT_EQ(still_processing, "Twitch Get Clips Download returned no downloadable clips.");
  // The exported phrase has to stay part of this message, so the two must be changed together.
  EXPECT_NE(still_processing.find(NO_DOWNLOADABLE_CLIPS_PHRASE), std::string::npos);
  EXPECT_EQ(status_of("twitch_clip_download", "twitch_helix"), "open");

  // An entry with an id but no download URL still counts as a result and resolves the item.
  http.enqueue_json(200, {{"data", {{{"clip_id", "c"}}}}});
  EXPECT_EQ(get_clip_downloads(db, http, {"c"}).size(), 1u);
  EXPECT_EQ(status_of("twitch_clip_download", "twitch_helix"), "resolved");
}

}  // namespace
}  // namespace corvane::twitch
