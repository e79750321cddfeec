/*
 * Fills a SQLite store with a reproducible channel history. The bulk rows come from INSERT ...
 * SELECT statements over recursive number sequences, so SQLite generates them itself; only capture
 * runs are looped over in C++. The rows of an own stream derive from its number n: own_cte gives
 * the SQL its id, start and duration, while own_start, own_duration and history_own_stream_id
 * repeat that arithmetic in C++, so both sides must change together. Helpers such as time_of and
 * chat_sent return SQL text whose n, j, s0 and dur are resolved by the surrounding statement.
 * Finished stores are cached on disk and copied for each caller.
 */
#include "support/history_store.h"

#include <fmt/format.h>
#include <unistd.h>

#include <system_error>

#include "corvane/store/connect.h"
#include "corvane/store/init_db.h"
#include "corvane/store/json.h"
#include "corvane/store/timeutil.h"
#include "corvane/store/sessions.h"
#include "support/stream_rows.h"

namespace corvane::test {
namespace {

using store::Value;

constexpr std::int64_t kBaseEpoch = 1640000000;  // 2021-12-20
// 94,608 seconds is a little over 26 hours, and 1,000 times that is exactly 3 * 365 days. It
// exceeds the longest own stream (14,400 seconds), so own streams never overlap.
constexpr std::int64_t kStreamSpacing = 94608;   // three years over 1,000 streams

std::string utc_text(std::int64_t epoch) {
  return store::isoformat(store::from_epoch_seconds(static_cast<double>(epoch), 0));
}

// The cast widens n before the multiplication, which would overflow a 32-bit int from about n =
// 22,700.
std::int64_t own_start(int n) { return kBaseEpoch + static_cast<std::int64_t>(n) * kStreamSpacing; }
// Cycles through five lengths from two to four hours: n = 3 gives 7200 + 3 * 1800 = 12,600
// seconds. own_cte has the same formula as its dur column.
std::int64_t own_duration(int n) { return 7200 + (n % 5) * 1800; }

// The own streams as a CTE "own(n, id, s0, dur)" over `count` streams; the id
// expression matches history_own_stream_id.
// (Or over the streams from `first` on.)
std::string own_cte(int count, int first = 0) {
  // `count` is the exclusive end, not the number of rows: count 100 with first 50 yields n = 50 to
  // 99. The seed SELECT is unconditional, so even an empty range yields one row, n = first. The
  // modulus is 2^48 and the multiplier is odd, so different n below 2^48 get different ids; n = 1
  // gives stream_000000009e3779b1.
  return fmt::format(
      "WITH RECURSIVE k(n) AS (SELECT {} UNION ALL SELECT n + 1 FROM k WHERE n < {}),"
      " own(n, id, s0, dur) AS (SELECT n, printf('stream_%016x', (n * 2654435761) % 281474976710656),"
      " {} + n * {}, 7200 + (n % 5) * 1800 FROM k) ",
      first, count - 1, kBaseEpoch, kStreamSpacing);
}

// The {} is filled by fmt with an SQL expression in epoch seconds, while the % codes are left for
// SQLite. Fixed-width UTC text in this form sorts in time order.
constexpr const char* kTime = "strftime('%Y-%m-%dT%H:%M:%S+00:00', {}, 'unixepoch')";

std::string time_of(const std::string& epoch_expr) { return fmt::format(fmt::runtime(kTime), epoch_expr); }

void insert_streams(store::Db& db, const HistoryStoreSize& size) {
  // Shared by both inserts below, so each one's src must supply n, s0, bid and title. The json()
  // calls make false and the arrays real JSON values instead of quoted strings. This text is only
  // concatenated, never used as a fmt pattern: fmt would take {width} and {height} for named
  // arguments.
  const std::string raw =
      "json_object('game_id', '509658', 'game_name', 'Just Chatting', 'id', '4' || n, 'is_mature', json('false'),"
      " 'language', 'ja', 'started_at', " +
      time_of("s0") +
      ", 'tag_ids', json('[]'), 'tags', json('[\"日本語\",\"雑談\",\"初見歓迎\"]'),"
      " 'thumbnail_url', 'https://static-cdn.example/previews-ttv/live_user_{width}x{height}.jpg',"
      " 'title', title, 'type', 'live', 'user_id', bid, 'user_login', 'user' || n, 'user_name', 'ユーザー' || n,"
      " 'viewer_count', 10 + n % 500)";
  // The single ? is the bid column of src, from where the broadcaster id reaches both the row and
  // its raw JSON. Categories rotate with n % 3, so n = 4 is Minecraft; insert_eventsub_history
  // repeats that CASE and the title in its channel.update events.
  db.execute(own_cte(size.own_streams) +
             ", src AS (SELECT n, id, s0, dur, ? AS bid, '【雑談】まったり話そう #' || n AS title FROM own)"
             " INSERT INTO streams (id, platform, platform_stream_id, broadcaster_id, broadcaster_login, title,"
             " category, language, started_at, ended_at, duration_seconds, source_type, source_name, raw_json,"
             " created_at, updated_at) SELECT id, 'twitch', '4' || n, bid, 'own_login', title,"
             " CASE n % 3 WHEN 0 THEN 'Just Chatting' WHEN 1 THEN 'Minecraft' ELSE 'Apex Legends' END, 'ja', " +
             time_of("s0") + ", " + time_of("s0 + dur") + ", dur, 'auto', 'twitch_eventsub', " + raw + ", " +
             time_of("s0") + ", " + time_of("s0 + dur") + " FROM src",
             {Value(HISTORY_OWN_BROADCASTER)});
  // Starts step by 1,579 seconds and wrap at the end of the period: 60,000 rows cover 94,740,000
  // seconds, just over three years' 94,608,000, so the last few land near the beginning again. Ids
  // count up from 2^48, above every own id, so the two groups cannot collide. The 3,000
  // broadcasters recur, and these streams get no end or duration.
  db.execute(fmt::format("WITH RECURSIVE k(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM k WHERE n < {}),"
                         " src AS (SELECT n, {} + (n * 1579) % {} AS s0, '2' || (n % 3000) AS bid,"
                         " 'Other stream title number ' || n AS title FROM k)",
                         size.other_streams - 1, kBaseEpoch, static_cast<std::int64_t>(size.years) * 31536000) +
             " INSERT INTO streams (id, platform, platform_stream_id, broadcaster_id, broadcaster_login, title,"
             " category, language, started_at, ended_at, duration_seconds, source_type, source_name, raw_json,"
             " created_at, updated_at) SELECT printf('stream_%016x', 281474976710656 + n * 40503), 'twitch',"
             " '5' || n, bid, 'other' || (n % 3000), title, 'Just Chatting', 'ja', " +
             time_of("s0") + ", NULL, NULL, 'auto', 'twitch_helix', " + raw + ", " + time_of("s0") + ", " +
             time_of("s0") + " FROM src");
}

// Live samples are numbered n * 100000 + j and dashboard rows 900000000 + n. The ids stay distinct
// while a stream has at most 100,000 samples and there are at most 9,000 own streams. The max(1,
// ...) in the time step avoids dividing by zero for a single sample. With 200 samples over 7,200
// seconds, j = 0 falls at 20 seconds, j = 1 at 20 + 7160 / 199 = 55, and j = 199 at 7,180.
void insert_metrics(store::Db& db, const HistoryStoreSize& size) {
  // Live samples spread over each stream, 20 seconds in from both ends.
  db.execute(own_cte(size.own_streams) +
             fmt::format(", i(j) AS (SELECT 0 UNION ALL SELECT j + 1 FROM i WHERE j < {})", size.samples_per_stream - 1) +
             " INSERT INTO stream_metrics (id, stream_id, external_id, captured_at, viewer_count, source_type,"
             " source_name, raw_json) SELECT printf('metric_%016x', n * 100000 + j), id, NULL, " +
             time_of(fmt::format("s0 + 20 + j * (dur - 40) / {}", std::max(1, size.samples_per_stream - 1))) +
             ", 20 + (n * 7 + j * 3) % 90, 'auto', 'twitch_live_monitor',"
             " json_object('game_name', 'Just Chatting', 'id', '4' || n, 'type', 'live', 'viewer_count', 20 + j)"
             " FROM own, i");
  // Dashboard summaries for a third of the streams.
  db.execute(own_cte(size.own_streams) +
             " INSERT INTO stream_metrics (id, stream_id, external_id, captured_at, viewer_count, chat_count,"
             " unique_chatters, avg_viewers, peak_viewers, source_type, source_name, raw_json)"
             " SELECT printf('metric_%016x', 900000000 + n), id, 'csv-' || n, " +
             time_of("s0 + dur + 86400") +
             ", NULL, 1400 + n % 200, 250 + n % 50, 35.5 + n % 20, 80 + n % 40, 'import', 'creator_dashboard_csv',"
             " '{}' FROM own WHERE n % 3 = 0");
}

// The j-th chat message of own stream n: as the EventSub listener keeps it, under
// the event's message id (its raw_json the event alone; a copy of the whole
// notification, a kilobyte each, is left to insert_eventsub_history, which stores
// it as an EventSub event and makes the row refer to it).
constexpr const char* kChatId = "printf('%08x-0000-4000-8000-%012x', n, j)";
// 13 and 300 share no factor, so 300 consecutive messages of a stream come from 300 different
// chatters. The outer parentheses keep the expression whole when it is spliced next to || or +.
constexpr const char* kChatUser = "((n * 7 + j * 13) % 300)";
constexpr const char* kChatBody = "'こんばんは！今日の配信も楽しみにしてました ' || j";
// Its notification's metadata message id, in the k-th copy of the history.
std::string chat_event_id(int copy) { return fmt::format("printf('%08x-{:04x}-4000-9000-%012x', n, j)", copy + 1); }
// Used for both the chat row and its stored event, which keeps their times equal. It multiplies
// before the integer division, so rounding does not build up: with 1,500 messages in 7,200
// seconds, j = 1 is at 5 + 4 = 9 seconds and j = 1499 at 5 + 7195 = 7,200.
std::string chat_sent(const HistoryStoreSize& size) {
  return time_of(fmt::format("s0 + 5 + j * dur / {}", size.chat_per_stream));
}

void insert_chat(store::Db& db, const HistoryStoreSize& size) {
  // User ids are shifted by 300 for each n % 10, giving a pool of 3,000, while logins and display
  // names stay within 300. For n = 11, j = 2 the base is (77 + 26) % 300 = 103, so the row has
  // user u403 and login103. chat_event_json uses the same expressions, so a message and its event
  // name the same chatter.
  db.execute(own_cte(size.own_streams) +
             fmt::format(", i(j) AS (SELECT 0 UNION ALL SELECT j + 1 FROM i WHERE j < {})", size.chat_per_stream - 1) +
             " INSERT INTO chat_messages (id, stream_id, platform, user_id, user_login, display_name, body, sent_at,"
             " is_first_message, is_mod, is_sub, badges_json, emotes_json, source_type, source_name, raw_json)"
             " SELECT " + std::string(kChatId) + ", id, 'twitch', 'u' || (" + kChatUser + " + (n % 10) * 300),"
             " 'login' || " + kChatUser + ", 'なまえ' || " + kChatUser + ", " + kChatBody + ", " + chat_sent(size) +
             ", NULL, NULL, NULL, CASE WHEN j % 5 = 0 THEN '[{\"id\":\"1\",\"info\":\"3\",\"set_id\":\"subscriber\"}]'"
             " ELSE '[]' END, '[]', 'auto', 'twitch_eventsub',"
             " json_object('broadcaster_user_id', '100000001', 'chatter_user_id', 'u' || j, 'message',"
             " json_object('fragments', json('[]'), 'text', 'こんばんは！今日の配信も楽しみにしてました'),"
             " 'message_id', " + kChatId + ", 'message_type', 'text')"
             " FROM own, i");
}

// An EventSub notification as the listener stores it whole (canonical JSON: keys in
// order), over "n" (the own stream) and the SQL texts given.
std::string notification_json(const std::string& type, int type_code, const std::string& event_id,
                              const std::string& at, const std::string& event) {
  // event_id, at and event are spliced in as SQL expressions and evaluated per row, whereas type
  // is placed inside quotes as a literal. json_object keeps its arguments in the order written, so
  // the sorted keys here are what makes the output canonical. type_code goes into the subscription
  // id: code 1 gives the 0001 group that the revocation rows repeat for the chat subscription.
  return fmt::format(
      "json_object('metadata', json_object('message_id', {1}, 'message_timestamp', {2}, 'message_type',"
      " 'notification', 'subscription_type', '{0}', 'subscription_version', '1'), 'payload', json_object('event', {3},"
      " 'subscription', json_object('condition', json_object('broadcaster_user_id', '{5}', 'user_id', '{5}'),"
      " 'cost', 0, 'created_at', {4}, 'id', printf('%08x-{6:04x}-4000-a000-000000000000', n), 'status', 'enabled',"
      " 'transport', json_object('method', 'websocket', 'session_id', printf('AgoQ%08x', n)), 'type', '{0}',"
      " 'version', '1')))",
      type, event_id, at, event, time_of("s0 - 60"), HISTORY_OWN_BROADCASTER, type_code);
}

// A bare list of key and value pairs without outer commas, to be spliced into a json_object call.
// The id is written out and has to stay equal to HISTORY_OWN_BROADCASTER.
constexpr const char* kBroadcasterFields =
    "'broadcaster_user_id', '100000001', 'broadcaster_user_login', 'own_login', 'broadcaster_user_name', 'オーナー'";

std::string chat_event_json(const std::string& body) {
  // Needs both n and j in the surrounding statement. The doubled braces are fmt escapes for the
  // literal braces of the badge JSON; body arrives as an argument, so fmt does not interpret its
  // contents.
  return fmt::format(
      "json_object('badges', json(CASE WHEN j % 5 = 0 THEN '[{{\"id\":\"1\",\"info\":\"3\",\"set_id\":"
      "\"subscriber\"}}]' ELSE '[]' END), {0}, 'channel_points_custom_reward_id', NULL, 'chatter_user_id',"
      " 'u' || ({1} + (n % 10) * 300), 'chatter_user_login', 'login' || {1}, 'chatter_user_name', 'なまえ' || {1},"
      " 'cheer', NULL, 'color', '#1E90FF', 'message', json_object('fragments', json_array(json_object('cheermote',"
      " NULL, 'emote', NULL, 'mention', NULL, 'text', {2}, 'type', 'text')), 'text', {2}), 'message_id', {3},"
      " 'message_type', 'text', 'reply', NULL)",
      kBroadcasterFields, kChatUser, body, kChatId);
}

// One INSERT of eventsub_events rows from `rows` (a SELECT giving n, id, eid, type,
// stream, at, payload, status, error), each received a second after its event;
// over the own streams from `first` to `last` (all by default).
void insert_events(store::Db& db, const HistoryStoreSize& size, const std::string& ctes, const std::string& rows,
                   int first = 0, int last = -1) {
  // `last` is exclusive, and a negative value stands for size.own_streams. `ctes` continues the
  // WITH list begun by own_cte, so it must be empty or start with a comma. Pending rows get no
  // projected_at; the others are marked as projected in the second they were received.
  db.execute(own_cte(last < 0 ? size.own_streams : last, first) + ctes +
             " INSERT INTO eventsub_events (id, subscription_type, event_id, stream_id, event_time, payload_json,"
             " source_type, source_name, received_at, projection_status, projected_at, projection_error)"
             " SELECT id, type, eid, stream, at, payload, 'auto', 'twitch_eventsub',"
             " strftime('%Y-%m-%dT%H:%M:%S+00:00', at, '+1 second'), status,"
             " CASE WHEN status = 'pending' THEN NULL ELSE strftime('%Y-%m-%dT%H:%M:%S+00:00', at, '+1 second') END,"
             " error FROM (" + rows + ")");
}

}  // namespace

// Copy 0 expects the rows of insert_chat to be there already, because it rewrites their raw_json.
// Without commit_often nothing is committed here and the caller has to do it.
void insert_eventsub_history(store::Db& db, const HistoryStoreSize& size, int copy, bool commit_often) {
  const std::string chats = fmt::format(", i(j) AS (SELECT 0 UNION ALL SELECT j + 1 FROM i WHERE j < {})",
                                        size.chat_per_stream - 1);
  // Every chat message. The copies beyond the first are the same chat again under
  // other notification ids with a short payload.
  const std::string rows =
      copy == 0 ? fmt::format("SELECT printf('evt_%016x', n * 100000 + j) AS id, {0} AS eid,"
                              " 'channel.chat.message' AS type, own.id AS stream, {1} AS at, {2} AS payload,"
                              " 'applied' AS status, NULL AS error FROM own, i",
                              chat_event_id(0), chat_sent(size),
                              notification_json("channel.chat.message", 1, chat_event_id(0), chat_sent(size),
                                                chat_event_json(kChatBody)))
                : fmt::format("SELECT printf('e%x.%x.%x', {0}, n, j) AS id, printf('%x.%x.%x', {0}, n, j) AS eid,"
                              " 'channel.chat.message' AS type, own.id AS stream, {1} AS at, '{{}}' AS payload,"
                              " 'applied' AS status, NULL AS error FROM own, i",
                              copy, chat_sent(size));
  // Own streams are handled in half-open groups, so 120 streams run as 0-50, 50-100 and 100-120.
  // Each group is one possible commit point, which bounds how much a single transaction writes.
  constexpr int kStreamsAtOnce = 50;
  for (int first = 0; first < size.own_streams; first += kStreamsAtOnce) {
    const int last = std::min(size.own_streams, first + kStreamsAtOnce);
    insert_events(db, size, chats, rows, first, last);
    // Only copy 0 has the event ids the chat rows point to. For n = 1, j = 2 the chat id
    // 00000001-0000-4000-8000-000000000002 keeps its first nine characters and everything from
    // character 25 on, giving 00000001-0001-4000-9000-000000000002, which is what chat_event_id(0)
    // yields. A change to either id pattern must be carried into these substr positions.
    if (copy == 0) {
      // The chat rows now refer to their stored events, as the listener writes them then.
      // (The notification id is the message id with its second and third groups
      // changed, see chat_event_id.)
      db.execute(own_cte(last, first) + chats +
                 " UPDATE chat_messages SET raw_json = json_object('chat_message_id', id, 'eventsub_event_id',"
                 " substr(id, 1, 9) || '0001-4000-9000-' || substr(id, 25), 'raw_event_stored', json('true'),"
                 " 'subscription_type', 'channel.chat.message') WHERE id IN (SELECT " + std::string(kChatId) +
                 " FROM own, i)");
    }
    // Comes after both the events and the chat update, so a committed group never has one without
    // the other.
    if (commit_often) db.commit();
  }
  // The rows below have ids that do not depend on copy, so a further copy would insert the same
  // ids again.
  if (copy > 0) return;
  // Each stream's start, title and category, and end.
  const std::string online = fmt::format("json_object({}, 'id', '4' || n, 'started_at', {}, 'type', 'live')",
                                         kBroadcasterFields, time_of("s0"));
  const std::string update = fmt::format(
      "json_object({}, 'category_id', '509658', 'category_name', CASE n % 3 WHEN 0 THEN 'Just Chatting' WHEN 1 THEN"
      " 'Minecraft' ELSE 'Apex Legends' END, 'content_classification_labels', json('[]'), 'language', 'ja', 'title',"
      " '【雑談】まったり話そう #' || n)",
      kBroadcasterFields);
  const std::string offline = fmt::format("json_object({})", kBroadcasterFields);
  // Builds the SELECT for one event per own stream. The code, 1 to 3, keeps row ids apart within
  // each block of four: n = 5 with code 2 gives 900000000 + 22. It also sets the second group of
  // the event id, here 0102, away from the 0001 of the chat events.
  const auto boundary = [&](const char* type, int code, const std::string& at, const std::string& event) {
    const std::string eid = fmt::format("printf('%08x-{:04x}-4000-9000-000000000000', n)", 0x100 + code);
    return fmt::format("SELECT printf('evt_%016x', 900000000 + n * 4 + {4}) AS id, {0} AS eid, '{1}' AS type,"
                       " own.id AS stream, {2} AS at, {3} AS payload, 'applied' AS status, NULL AS error FROM own",
                       eid, type, at, notification_json(type, code, eid, at, event), code);
  };
  insert_events(db, size, "",
                boundary("stream.online", 1, time_of("s0"), online) + " UNION ALL " +
                    boundary("channel.update", 2, time_of("s0 + 10"), update) + " UNION ALL " +
                    boundary("stream.offline", 3, time_of("s0 + dur"), offline));
  // A few that did not apply: a repeated end after the archive confirmed it, chat
  // without text, two that met a locked store, and the newest stream's last chat
  // still waiting.
  const std::string repeat_eid = "printf('%08x-0200-4000-9000-000000000000', n)";
  // n % 97 = 5 picks streams 5, 102, 199 and so on, 11 of 1,000. The repeat comes ten minutes
  // after the real end and has its own 0200 group, so its event id differs from that of the first
  // stream.offline.
  insert_events(db, size, "",
                fmt::format("SELECT printf('evt_%016x', 950000000 + n) AS id, {0} AS eid, 'stream.offline' AS type,"
                            " own.id AS stream, {1} AS at, {2} AS payload, 'skipped' AS status,"
                            " 'stream end already confirmed' AS error FROM own WHERE n % 97 = 5",
                            repeat_eid, time_of("s0 + dur + 600"),
                            notification_json("stream.offline", 3, repeat_eid, time_of("s0 + dur + 600"), offline)));
  // j goes on where the stored chat stops, 1500 to 1511 by default, so these twelve events share
  // no message or notification id with chat already inserted.
  const std::string extra = fmt::format(", i(j) AS (SELECT {0} UNION ALL SELECT j + 1 FROM i WHERE j < {0} + 11)",
                                        size.chat_per_stream);
  // The offset j - chat_per_stream decides the outcome: 0 to 5 are pending, 6 to 8 skipped and 9
  // to 11 errors. Only the errors carry a stream id. They belong to the last own stream and fall
  // one second apart, starting 30 seconds before its end.
  insert_events(db, size, extra,
                fmt::format("SELECT printf('evt_%016x', 960000000 + n * 100 + j - {0}) AS id, {1} AS eid,"
                            " 'channel.chat.message' AS type, CASE WHEN j - {0} < 9 THEN NULL ELSE own.id END AS stream,"
                            " {2} AS at, {3} AS payload,"
                            " CASE WHEN j - {0} < 6 THEN 'pending' WHEN j - {0} < 9 THEN 'skipped' ELSE 'error' END"
                            " AS status, CASE WHEN j - {0} < 6 THEN NULL WHEN j - {0} < 9 THEN 'missing message text'"
                            " ELSE 'database is locked' END AS error FROM own, i WHERE n = {4}",
                            size.chat_per_stream, chat_event_id(0), time_of("s0 + dur - 30 + (j - " +
                            std::to_string(size.chat_per_stream) + ")"),
                            notification_json("channel.chat.message", 1, chat_event_id(0),
                                              time_of("s0 + dur - 30 + (j - " + std::to_string(size.chat_per_stream) +
                                                      ")"),
                                              chat_event_json(kChatBody)),
                            size.own_streams - 1));
  // Subscriptions revoked now and then (the chat one, when the streamer took the
  // authorization back), kept apart from the events.
  db.execute(own_cte(size.own_streams) +
             " INSERT INTO eventsub_revocations (id, subscription_type, subscription_id, event_id, reason, payload_json,"
             " source_name, received_at) SELECT printf('rev_%016x', n), 'channel.chat.message',"
             " printf('%08x-0001-4000-a000-000000000000', n), printf('%08x-0300-4000-9000-000000000000', n),"
             " 'authorization_revoked', json_object('metadata', json_object('message_id',"
             " printf('%08x-0300-4000-9000-000000000000', n), 'message_timestamp', " + time_of("s0 + dur") +
             ", 'message_type', 'revocation', 'subscription_type', 'channel.chat.message', 'subscription_version',"
             " '1'), 'payload', json_object('subscription', json_object('condition', json_object('broadcaster_user_id',"
             " '100000001', 'user_id', '100000001'), 'cost', 0, 'created_at', " + time_of("s0 - 60") +
             ", 'id', printf('%08x-0001-4000-a000-000000000000', n), 'status', 'authorization_revoked', 'transport',"
             " json_object('method', 'websocket', 'session_id', printf('AgoQ%08x', n)), 'type', 'channel.chat.message',"
             " 'version', '1'))), 'twitch_eventsub', " + time_of("s0 + dur + 1") + " FROM own WHERE n % 211 = 17");
  // Covers the boundary, unapplied and revocation rows, which were added after the last group's
  // commit.
  if (commit_often) db.commit();
}

namespace {

void insert_capture_runs(store::Db& db, const HistoryStoreSize& size) {
  for (int n = 0; n < size.own_streams; ++n) {
    const std::int64_t s0 = own_start(n);
    const std::int64_t end = s0 + own_duration(n);
    std::vector<std::pair<std::int64_t, std::int64_t>> spans;
    // Zero or less turns second runs off, and testing that first also avoids a modulo by zero.
    // With the default of 2, even n get two runs, so 1,000 streams have 1,500.
    if (size.second_run_every > 0 && n % size.second_run_every == 0) {
      const std::int64_t mid = s0 + own_duration(n) / 2;
      // The two runs leave a 30-second hole in the middle of the stream. For n = 0 they cover -60
      // to 3,600 and 3,630 to 7,260 seconds from the start.
      spans = {{s0 - 60, mid}, {mid + 30, end + 60}};
    } else {
      spans = {{s0 - 60, end + 60}};
    }
    for (std::size_t r = 0; r < spans.size(); ++r) {
      const auto [a, b] = spans[r];
      std::vector<ConnectionSpan> closed;
      const std::int64_t step = (b - a) / 4;
      for (int c = 0; c < 4; ++c) {
        // Each run is cut into four connections with seven seconds between them. A run of 3,660
        // seconds has step 915, so the first lasts from 5 to 913 and the second begins at 920.
        // Only the fourth closes with the stream's end.
        closed.push_back({utc_text(a + 5 + c * step), utc_text(a + (c + 1) * step - 2), 12.5 + c,
                          c == 3 ? "stream_offline" : "reconnected"});
      }
      CaptureRunRow run;
      // Four numbers are set aside per stream and at most two are used, so ids stay unique: n = 2,
      // r = 1 gives 9.
      run.id = fmt::format("capture_{:016x}", static_cast<std::uint64_t>(n) * 4 + r);
      run.stream_id = history_own_stream_id(n);
      run.started_at = utc_text(a);
      run.ended_at = utc_text(b);
      // Made up from n rather than taken from a live process, which keeps two builds equal.
      run.owner_pid = 1000 + n;
      run.viewer_sample_count = size.samples_per_stream;
      run.telemetry = eventsub_telemetry(closed);
      insert_capture_run(db, run);
    }
  }
}

void insert_snapshots_videos_items(store::Db& db, const HistoryStoreSize& size) {
  // `snapshots` is a target that integer division rounds down: 100,000 over 3,333 streams is 30
  // each, 99,990 in total. The inner max avoids dividing by zero and the outer one gives every
  // stream at least one. Snapshot ids are n * 1000 + j, so more than 1,000 per stream would run
  // into the next stream's ids.
  const int per_stream = std::max(1, size.snapshots / std::max(1, size.own_streams));
  // Three streams in ten have no snapshot in their first 15 minutes.
  db.execute(own_cte(size.own_streams) +
                 fmt::format(", i(j) AS (SELECT 0 UNION ALL SELECT j + 1 FROM i WHERE j < {})", per_stream - 1) +
                 " INSERT INTO channel_snapshots (id, platform, broadcaster_id, broadcaster_login, display_name,"
                 " title, category, category_id, language, follower_count, chatter_count, live_viewer_count,"
                 " live_stream_id, fetch_run_id, captured_at, source_type, source_name, raw_json)"
                 " SELECT printf('snapshot_%016x', n * 1000 + j), 'twitch', ?, 'own_login', 'オーナー',"
                 " '【雑談】まったり話そう #' || n, CASE n % 3 WHEN 0 THEN 'Just Chatting' WHEN 1 THEN 'Minecraft'"
                 " ELSE 'Apex Legends' END, '509658', 'ja', 1000 + n, 30, 40, '4' || n, NULL, " +
                 time_of("s0 + CASE WHEN n % 10 < 3 THEN 1200 ELSE 60 END + j * 240") +
                 ", 'auto', 'twitch_channel_info', '{}' FROM own, i",
             {Value(HISTORY_OWN_BROADCASTER)});
  // One archive per own stream, linked twice: stream_id holds the platform's id ('4' || n, as in
  // streams.platform_stream_id) and local_stream_id the store's own.
  db.execute(own_cte(size.own_streams) +
                 " INSERT INTO twitch_videos (id, video_id, stream_id, local_stream_id, broadcaster_id,"
                 " broadcaster_login, title, url, created_at, published_at, language, video_type, duration_seconds,"
                 " view_count, fetched_at, source_type, source_name, raw_json)"
                 " SELECT printf('video_%016x', n), '2' || (100000 + n), '4' || n, id, ?, 'own_login',"
                 " 'アーカイブ #' || n, 'https://www.twitch.tv/videos/' || (100000 + n), " +
                 time_of("s0") + ", " + time_of("s0") + ", 'ja', 'archive', dur, 100 + n, " + time_of("s0 + dur") +
                 ", 'auto', 'twitch_videos', '{}' FROM own",
             {Value(HISTORY_OWN_BROADCASTER)});
  // Items are 315 seconds apart, so 300,000 of them span 94,500,000 seconds, nearly the full three
  // years. Dividing by 100.0 instead of 100 keeps the score a fraction: n = 37 gives 0.37, where
  // integer division would give 0.
  db.execute(fmt::format("WITH RECURSIVE k(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM k WHERE n < {})",
                         size.external_items - 1) +
             " INSERT INTO external_items (id, source_type, source_name, external_id, category, title, url, author,"
             " published_at, fetched_at, language, body_text, summary, tags_json, score, raw_json)"
             " SELECT printf('item_%016x', n), 'auto', 'rss:feed' || (n % 20), 'ext-' || n, 'game_news',"
             " '新作ゲームの最新情報まとめ その' || n, 'https://news.example/' || n, 'editor', " +
             time_of(fmt::format("{} + n * 315", kBaseEpoch)) + ", " +
             time_of(fmt::format("{} + n * 315 + 600", kBaseEpoch)) +
             ", 'ja', '本文のテキストがここに入ります。ゲームの発表や配信者の話題など、' || n, NULL, '[\"game\"]',"
             " (n % 100) / 100.0, '{}' FROM k");
}

}  // namespace

std::string history_own_stream_id(int n) {
  // For any non-negative int the product stays below 2^63, so this unsigned arithmetic and
  // SQLite's signed 64-bit arithmetic in own_cte give the same id.
  return fmt::format("stream_{:016x}", (static_cast<std::uint64_t>(n) * 2654435761ULL) % 281474976710656ULL);
}

void build_history_store(const std::filesystem::path& path, const HistoryStoreSize& size) {
  store::Db db = store::connect(path);
  store::init_db(db);
  db.execute("INSERT INTO settings (key, value, updated_at) VALUES ('TWITCH_BROADCASTER_ID', ?, ?)",
             {Value(HISTORY_OWN_BROADCASTER), Value(utc_text(kBaseEpoch))});
  // Streams go in first, as the rows after them carry their ids, and chat must precede the
  // EventSub history, which updates it.
  insert_streams(db, size);
  insert_metrics(db, size);
  insert_chat(db, size);
  if (size.eventsub_history) insert_eventsub_history(db, size);
  insert_capture_runs(db, size);
  insert_snapshots_videos_items(db, size);
  db.commit();
  // Moves everything from the write-ahead log into the main file and empties the log. It has to
  // follow the commit: copy_history_store renames and copies the main file alone, so rows still in
  // the log would be lost.
  db.exec_script("PRAGMA wal_checkpoint(TRUNCATE);");
}

void copy_history_store(const std::filesystem::path& dest, const HistoryStoreSize& size) {
  namespace fs = std::filesystem;
  const fs::path cache_dir = fs::path(CORVANE_BINARY_DIR) / "bench-fixtures";
  // The version in the name changes whenever the rows built here change.
  const fs::path cached = cache_dir / fmt::format("history-v3-{}y.sqlite", size.years);
  // Only `years` is part of the name, so a size that differs in other counts but has the same
  // years gets the file already there.
  if (!fs::exists(cached)) {
    fs::create_directories(cache_dir);
    std::error_code ignored;
    // Older layouts' caches (a few gigabytes each).
    fs::remove(cache_dir / "history-v1.sqlite", ignored);
    fs::remove(cache_dir / fmt::format("history-v2-{}y.sqlite", size.years), ignored);
    // The process id keeps test programs that build at the same time out of each other's files.
    const fs::path partial = cache_dir / fmt::format("history-v3-{}y.{}.partial.sqlite", size.years, ::getpid());
    build_history_store(partial, size);
    // A rename within one directory replaces the target in a single step on POSIX, so other
    // processes find either no cached file or a complete one. If two build at once, the later
    // rename wins with equal rows.
    fs::rename(partial, cached);
    fs::remove(partial.string() + "-wal", ignored);
    fs::remove(partial.string() + "-shm", ignored);
  }
  fs::create_directories(dest.parent_path());
  fs::copy_file(cached, dest, fs::copy_options::overwrite_existing);
}

// `path` is initialised from `dir`, which works because the struct declares dir first; swapping
// the members would read it before it is constructed.
HistoryWithSessions::HistoryWithSessions() : path(dir / "corvane.sqlite") {
  copy_history_store(path);
  store::Db db = store::connect(path);
  store::sync_stream_sessions(db);
  db.commit();
}

HistoryWithSessions& history_with_sessions() {
  // Built on the first call and, as a function-local static, only once even with several threads.
  // Every caller gets the same store, so whatever one test writes is seen by the later ones in
  // that process.
  static HistoryWithSessions fixture;
  return fixture;
}

}  // namespace corvane::test
