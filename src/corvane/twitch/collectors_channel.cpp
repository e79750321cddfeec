// The own channel: its information, followers and current chatters, each kept as
// rows of their own, a channel snapshot and (for the totals) an hourly item.
#include "corvane/store/ids.h"
#include "corvane/store/json.h"
#include "corvane/store/timeutil.h"
#include "corvane/store/values.h"
#include "corvane/twitch/collectors.h"
#include "corvane/twitch/collectors_detail.h"
#include "corvane/twitch/stream_values.h"
#include "corvane/twitch/streams.h"

namespace corvane::twitch {

namespace {

using store::Value;

// Name, reason and workaround that run_collector receives along with the channel-info collector,
// as it does the two items below for the other fetches.
constexpr detail::CollectorItem kChannelInfoItem{
    CHANNEL_INFO_FETCH,
    "Need current channel title, category, language, tags, and branded-content state for proposal context.",
    "Retry later, validate token, or import a channel snapshot."};
constexpr detail::CollectorItem kFollowersItem{
    FOLLOWERS_FETCH, "Follower total and recent follower velocity help evaluate title/topic appeal and retention.",
    "Re-auth with moderator:read:followers or import dashboard follower snapshots."};
constexpr detail::CollectorItem kChattersItem{
    CHATTERS_FETCH,
    "Current chat participants indicate live momentum and help explain topic fit beyond message count.",
    "Re-auth with moderator:read:chatters or rely on OMBREL comment-viewer chat logs."};

// An absent text becomes a default Value instead of an empty string, so a field that was not given
// stays distinct from one given as "".
Value text_value(const std::optional<std::string>& text) { return text ? Value(*text) : Value(); }

// Counts the rows as given, including those the storing loops skip for want of a user_id: a page
// of 20 rows with one such row still counts 20, although 19 are stored. Anything but an array
// counts 0.
std::int64_t row_count(const nlohmann::json& rows) {
  return rows.is_array() ? static_cast<std::int64_t>(rows.size()) : 0;
}

// A total not tied to a stream.
void add_channel_metric(store::Db& db, const std::string& now, std::optional<std::int64_t> follower_count,
                        std::optional<std::int64_t> unique_chatters, const nlohmann::json& raw) {
  // Each caller fills one of the two counts and passes nullopt for the other, so a follower metric
  // has no unique_chatters and a chatter metric has no follower_count. Both stream references stay
  // NULL. Nothing is committed here; the storing operation does that once at its end.
  db.execute(
      "INSERT INTO stream_metrics (id, stream_id, external_id, captured_at, viewer_count, chat_count,"
      " unique_chatters, follower_count, avg_viewers, peak_viewers, source_type, source_name, raw_json)"
      " VALUES (?, NULL, NULL, ?, NULL, NULL, ?, ?, NULL, NULL, 'auto', ?, ?)",
      {store::new_id(METRIC_ID_PREFIX), now, unique_chatters, follower_count, HELIX_SOURCE, store::json_dumps(raw)});
}

// The hourly "followers:" / "chatters:" item of an audience total.
void upsert_audience_item(store::Db& db, std::string_view kind, std::string_view broadcaster_id, std::int64_t total,
                          const nlohmann::json& rows, const std::string& now) {
  // Everything other than "followers" is handled as chatters. The kind is also written out
  // literally as the id prefix, a tag and the key of the rows in the raw JSON, so changing its
  // spelling changes stored data.
  const bool followers = kind == "followers";
  detail::ExternalItem item;
  item.source_name = followers ? std::string(FOLLOWERS_FETCH) : std::string(CHATTERS_FETCH);
  // The hour is part of the id, so two fetches for one channel within the same hour address the
  // same item, and a fetch in the next hour starts a new one.
  item.external_id = std::string(kind) + ":" + std::string(broadcaster_id) + ":" + detail::hour_of(now);
  item.category = "audience";
  item.title = (followers ? "Twitch followers total: " : "Twitch current chatters: ") + std::to_string(total);
  // The title and score carry the channel's whole total, while this counts only the fetched page.
  // With 5000 followers and a page of 20, the title says 5000 and the summary 20.
  item.summary = (followers ? "Recent follower rows fetched: " : "Current chatter rows fetched: ") +
                 std::to_string(row_count(rows));
  item.tags = nlohmann::json::array({"twitch", kind, "audience"});
  item.score = static_cast<double>(total);
  item.raw = nlohmann::json{{"broadcaster_id", broadcaster_id}, {"total", total}, {std::string(kind), rows}};
  item.fetched_at = now;
  detail::upsert_external_item(db, item);
}

}  // namespace

// Shared by the three storing operations below. They leave unknown fields unset, so one channel's
// state is spread over several snapshots: channel info writes title and category, the audience
// fetches write a single count each.
std::string store_channel_snapshot(store::Db& db, const ChannelSnapshot& snapshot) {
  const std::string id = store::new_id(CHANNEL_SNAPSHOT_ID_PREFIX);
  // Values are bound by position: platform and source_type are literals in the SQL, and the other
  // 16 columns take the values in exactly the listed order. A new column needs its name, its
  // placeholder and its value at the same position. Optional fields that are empty are bound as
  // empty values.
  db.execute(
      "INSERT INTO channel_snapshots (id, platform, broadcaster_id, broadcaster_login, display_name, title,"
      " category, category_id, language, follower_count, chatter_count, live_viewer_count, live_stream_id,"
      " fetch_run_id, captured_at, source_type, source_name, raw_json)"
      " VALUES (?, 'twitch', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'auto', ?, ?)",
      {id, snapshot.broadcaster_id, text_value(snapshot.broadcaster_login), text_value(snapshot.display_name),
       text_value(snapshot.title), text_value(snapshot.category), text_value(snapshot.category_id),
       text_value(snapshot.language), snapshot.follower_count, snapshot.chatter_count, snapshot.live_viewer_count,
       text_value(snapshot.live_stream_id), text_value(snapshot.fetch_run_id),
       snapshot.captured_at.value_or(store::now_iso()), HELIX_SOURCE, store::json_dumps(snapshot.raw)});
  return id;
}

std::int64_t store_channel_info(store::Db& db, const nlohmann::json& channels) {
  // Taken once, so all snapshots of one reply carry the same captured_at.
  const std::string now = store::now_iso();
  std::int64_t stored = 0;
  if (channels.is_array()) {
    for (const auto& channel : channels) {
      // Only the id is required. The remaining fields are read as optional text, so a channel
      // without a title or category still gets its snapshot, while a row without an id is skipped
      // and not counted.
      const auto broadcaster_id = detail::non_empty_text(channel, "broadcaster_id");
      if (!broadcaster_id) continue;
      ChannelSnapshot snapshot;
      snapshot.broadcaster_id = *broadcaster_id;
      snapshot.broadcaster_login = detail::field_text(channel, "broadcaster_login");
      snapshot.display_name = detail::field_text(channel, "broadcaster_name");
      snapshot.title = detail::field_text(channel, "title");
      snapshot.category = detail::field_text(channel, "game_name");
      snapshot.category_id = detail::field_text(channel, "game_id");
      snapshot.language = detail::field_text(channel, "broadcaster_language");
      snapshot.captured_at = now;
      snapshot.raw = nlohmann::json{{"channel", channel}};
      store_channel_snapshot(db, snapshot);
      ++stored;
    }
  }
  // Commits once after the loop, also when there was nothing to store.
  db.commit();
  return stored;
}

std::int64_t store_followers(store::Db& db, std::string_view broadcaster_id, const nlohmann::json& followers,
                             std::optional<std::int64_t> total, const std::optional<std::string>& fetch_run_id) {
  const std::string now = store::now_iso();
  if (followers.is_array()) {
    for (const auto& follower : followers) {
      const auto user_id = detail::non_empty_text(follower, "user_id");
      if (!user_id) continue;
      // The pair of broadcaster and user identifies a follower. On a repeat the new id is
      // discarded and the row keeps its first one, while names, follow date and fetch time are
      // replaced. Followers absent from this page are left untouched, so fetched_at tells when a
      // row was last seen.
      db.execute(
          "INSERT INTO twitch_followers (id, broadcaster_id, user_id, user_login, user_name, followed_at,"
          " fetched_at, source_type, source_name, raw_json) VALUES (?, ?, ?, ?, ?, ?, ?, 'auto', ?, ?)"
          " ON CONFLICT(broadcaster_id, user_id) DO UPDATE SET user_login = excluded.user_login,"
          " user_name = excluded.user_name, followed_at = excluded.followed_at, fetched_at = excluded.fetched_at,"
          " source_type = excluded.source_type, source_name = excluded.source_name, raw_json = excluded.raw_json",
          {store::new_id(FOLLOWER_ID_PREFIX), broadcaster_id, *user_id,
           text_value(detail::field_text(follower, "user_login")),
           text_value(detail::field_text(follower, "user_name")),
           text_value(detail::field_text(follower, "followed_at")), now, HELIX_SOURCE, store::json_dumps(follower)});
    }
  }
  // Tests whether a total was given, not its size: a total of 0 still writes the metric, the
  // snapshot and the item. Without a total only the follower rows are written.
  if (total) {
    // The total goes in the follower position and nullopt in the chatter position. All three
    // records use the same now, so they can be matched by time.
    add_channel_metric(db, now, total, std::nullopt, {{"broadcaster_id", broadcaster_id}, {"total", *total}});
    ChannelSnapshot snapshot;
    snapshot.broadcaster_id = std::string(broadcaster_id);
    snapshot.follower_count = total;
    snapshot.fetch_run_id = fetch_run_id;
    snapshot.captured_at = now;
    snapshot.raw = nlohmann::json{{"followers_total", *total}, {"followers_sample", followers}};
    store_channel_snapshot(db, snapshot);
    upsert_audience_item(db, "followers", broadcaster_id, *total, followers, now);
  }
  // Rows, metric, snapshot and item share this one commit, because none of the shown helpers
  // commits by itself.
  db.commit();
  return row_count(followers);
}

std::int64_t store_chatters(store::Db& db, std::string_view broadcaster_id, const nlohmann::json& chatters,
                            std::optional<std::int64_t> total) {
  const std::string now = store::now_iso();
  if (chatters.is_array()) {
    for (const auto& chatter : chatters) {
      const auto user_id = detail::non_empty_text(chatter, "user_id");
      if (!user_id) continue;
      // A plain insert without a conflict clause, unlike the follower upsert: someone present
      // during two fetches gets two rows, distinguished by captured_at, so the table keeps a
      // history of presence.
      db.execute(
          "INSERT INTO twitch_chatters (id, broadcaster_id, user_id, user_login, user_name, captured_at,"
          " source_type, source_name, raw_json) VALUES (?, ?, ?, ?, ?, ?, 'auto', ?, ?)",
          {store::new_id(CHATTER_ID_PREFIX), broadcaster_id, *user_id,
           text_value(detail::field_text(chatter, "user_login")),
           text_value(detail::field_text(chatter, "user_name")), now, HELIX_SOURCE, store::json_dumps(chatter)});
    }
  }
  if (total) {
    // Here the total is the second count, unique_chatters. Swapping the two optional arguments
    // would still compile and would record the audience in chat as followers.
    add_channel_metric(db, now, std::nullopt, total, {{"broadcaster_id", broadcaster_id}, {"total", *total}});
    ChannelSnapshot snapshot;
    snapshot.broadcaster_id = std::string(broadcaster_id);
    snapshot.chatter_count = total;
    snapshot.captured_at = now;
    snapshot.raw = nlohmann::json{{"chatters_total", *total}, {"chatters_sample", chatters}};
    store_channel_snapshot(db, snapshot);
    upsert_audience_item(db, "chatters", broadcaster_id, *total, chatters, now);
  }
  db.commit();
  return row_count(chatters);
}

std::int64_t fetch_channel_info(store::Db& db, platform::HttpTransport& http,
                                const std::optional<std::string>& broadcaster_id) {
  // run_collector settles the broadcaster id and hands the lambda the client, the ids and the run
  // id. The lambda makes the request and stores the reply, and the count it returns becomes the
  // collector's result.
  return detail::run_collector(db, http, CHANNEL_INFO_FETCH, kChannelInfoItem, detail::OwnIds::broadcaster,
                               broadcaster_id, std::nullopt, [&](const detail::CollectorCall& call) {
                                 const nlohmann::json reply =
                                     call.client.request("channels", {{"broadcaster_id", call.broadcaster_id}});
                                 return store_channel_info(db, detail::reply_data(reply, "channels"));
                               });
}

std::int64_t fetch_followers(store::Db& db, platform::HttpTransport& http,
                             const std::optional<std::string>& broadcaster_id, std::int64_t first) {
  return detail::run_collector(
      db, http, FOLLOWERS_FETCH, kFollowersItem, detail::OwnIds::broadcaster, broadcaster_id, std::nullopt,
      [&](const detail::CollectorCall& call) {
        const nlohmann::json reply = call.client.request(
            "channels/followers", {{"broadcaster_id", call.broadcaster_id}, {"first", bounded_first(first)}});
        const nlohmann::json rows = detail::reply_page(reply, "followers", first);
        // The total is read from the top of the reply, not from the page, so it can far exceed the
        // rows. If it cannot be read as an integer the optional is empty and only the rows are
        // stored. The run id links the snapshot to this fetch.
        return store_followers(db, call.broadcaster_id, rows, store::safe_int(detail::member_of(reply, "total")),
                               call.run_id);
      });
}

std::int64_t fetch_chatters(store::Db& db, platform::HttpTransport& http,
                            const std::optional<std::string>& broadcaster_id,
                            const std::optional<std::string>& moderator_id, std::int64_t first) {
  // Asks run_collector for both ids, since the request below sends a moderator_id next to the
  // broadcaster_id; the two fetches above ask for the broadcaster alone.
  return detail::run_collector(
      db, http, CHATTERS_FETCH, kChattersItem, detail::OwnIds::broadcaster_and_moderator, broadcaster_id,
      moderator_id, [&](const detail::CollectorCall& call) {
        const nlohmann::json reply = call.client.request("chat/chatters", {{"broadcaster_id", call.broadcaster_id},
                                                                           {"moderator_id", call.moderator_id},
                                                                           {"first", bounded_first(first)}});
        const nlohmann::json rows = detail::reply_page(reply, "chatters", first);
        return store_chatters(db, call.broadcaster_id, rows, store::safe_int(detail::member_of(reply, "total")));
      });
}

}  // namespace corvane::twitch
