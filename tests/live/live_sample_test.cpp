#include "corvane/live/live_sample.h"

#include <gtest/gtest.h>

#include "corvane/store/missing_data.h"
#include "live/live_fixture.h"

namespace corvane::live {
namespace {

using nlohmann::json;
using test::RoutingTransport;

class LiveSampleTest : public test::LiveTest {
 protected:
  json open_item() {
    return missing("twitch_live_viewer_samples", "twitch_helix_streams");
  }
};

TEST_F(LiveSampleTest, ALiveStreamIsStoredUnderTheMonitorSourceResolvesTheItemAndAsksForABinding) {
  test::RecordingHooks hooks;
  store::upsert_missing(db, "twitch_live_viewer_samples", "why", "twitch_helix_streams", "earlier failure");
  transport.answer_live("s-1");
  const json sample = sample_own_live_stream(db, transport);

  EXPECT_EQ(sample["status"], "sampled");
  EXPECT_EQ(sample["sampled"], 1);
  ASSERT_TRUE(sample["stream_id"].is_string());
  const std::string stream_id = sample["stream_id"];
  EXPECT_EQ(sample["broadcaster_login"], "owner");
  EXPECT_EQ(sample["viewer_count"], 12);
  EXPECT_EQ(sample["title"], "Morning talk");
  EXPECT_EQ(sample["category"], "Just Chatting");
  EXPECT_EQ(sample["sampled_at"], "2026-01-01T00:00:00+00:00");
  EXPECT_EQ(sample["experiment_binding"]["reason"], "no_single_unbound_experiment");
  EXPECT_EQ(hooks.calls, (std::vector<std::string>{"bind_single:" + stream_id}));

  EXPECT_EQ(transport.urls().back(), "https://api.twitch.tv/helix/streams?user_id=42&first=1");
  EXPECT_EQ(db.query_value("SELECT source_name FROM streams WHERE id = ?", {stream_id}).as_text(),
            "twitch_live_monitor");
  EXPECT_EQ(db.query_value("SELECT count(*) FROM stream_metrics WHERE stream_id = ? AND source_name = "
                           "'twitch_live_monitor' AND viewer_count = 12",
                           {stream_id})
                .as_int(),
            1);
  EXPECT_EQ(db.query_value("SELECT count(*) FROM stream_sessions WHERE stream_id = ?", {stream_id}).as_int(), 1);
  EXPECT_EQ(db.query_value("SELECT count(*) FROM external_items").as_int(), 0);
  EXPECT_EQ(open_item()["status"], "resolved");
  EXPECT_FALSE(db.in_transaction());
}

TEST_F(LiveSampleTest, RefusalsAndFailuresComeBackAsStatuses) {
  // Helix answers an error: a high item with the error text.
  transport.streams = {RoutingTransport::reply(500, {{"message", "boom"}})};
  json failed = sample_own_live_stream(db, transport);
  EXPECT_EQ(failed["status"], "error");
  EXPECT_EQ(failed["sampled"], 0);
  EXPECT_TRUE(failed["stream_id"].is_null());
  EXPECT_EQ(failed["error"], R"(Twitch API HTTP 500: {"message":"boom"})");
  const json item = open_item();
  EXPECT_EQ(item["status"], "open");
  EXPECT_EQ(item["priority"], "high");
  EXPECT_EQ(item["failure_reason"], failed["error"]);
  EXPECT_EQ(item["why_needed"],
            "Automatic outcome evaluation needs real live viewer samples while the stream is running.");

  // A reply without a data list is a failure, not an offline channel.
  transport.streams = {RoutingTransport::reply(200, {{"data", "odd"}})};
  EXPECT_EQ(sample_own_live_stream(db, transport)["status"], "error");

  // Offline: nothing stored, nothing resolved.
  transport.streams = {RoutingTransport::reply(200, {{"data", json::array()}})};
  EXPECT_EQ(sample_own_live_stream(db, transport), (json{{"status", "offline"}, {"sampled", 0}, {"stream_id", nullptr}}));
  EXPECT_EQ(open_item()["status"], "open");
  EXPECT_EQ(db.query_value("SELECT count(*) FROM streams").as_int(), 0);

  // The given broadcaster id wins over the settings.
  sample_own_live_stream(db, transport, std::string("99"));
  EXPECT_EQ(transport.urls().back(), "https://api.twitch.tv/helix/streams?user_id=99&first=1");

  db.execute("DELETE FROM settings WHERE key IN ('TWITCH_BROADCASTER_ID', 'TWITCH_USER_ID')");
  db.commit();
  const std::size_t asked = transport.urls().size();
  EXPECT_EQ(sample_own_live_stream(db, transport)["status"], "missing_broadcaster_id");
  EXPECT_EQ(missing("twitch_live_viewer_samples", "twitch_helix")["priority"], "high");

  db.execute("DELETE FROM settings WHERE key = 'TWITCH_ACCESS_TOKEN'");
  db.commit();
  EXPECT_EQ(sample_own_live_stream(db, transport)["status"], "missing_credentials");
  EXPECT_EQ(transport.urls().size(), asked);
}

}  // namespace
}  // namespace corvane::live
