// The baselines and the review read every earlier session's figures in a few
// set-based statements. On a seeded history of many streams (mixed coverage,
// summary marks, follower checkpoints, clips, notifications, ends in the past, in
// the future and in unusual forms) they must give exactly what reading each
// session on its own gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "corvane/platform/clock.h"
#include "corvane/store/json.h"
#include "corvane/store/sessions.h"
#include "corvane/store/settings.h"
#include "corvane/store/timeutil.h"
#include "corvane/strategy/baselines.h"
#include "corvane/strategy/baselines_detail.h"
#include "support/fresh_store.h"
#include "support/stream_rows.h"

namespace corvane::strategy {
namespace {

using nlohmann::json;
using store::Value;
using test::utc_plus;

constexpr const char* kStart = "2024-05-01T20:00:00+00:00";
// About 30.7 days after kStart. It has no zone suffix, so code that parses it as an instant adds
// "+00:00".
constexpr const char* kNow = "2024-06-01T12:00:00";
constexpr int kStreams = 60;

// The session rows one at a time, each with its own per-stream reads: the
// candidates of a session baseline as a plain reading of the rules gives them.
json one_by_one_candidates(store::Db& db, const std::optional<std::string>& stream_id,
                           const std::optional<std::string>& target_start, const std::optional<std::string>& category) {
  // Selects sessions that have an end and at least one figure, leaves out the target itself and
  // keeps those that started before it. A null parameter switches its condition off. IS NOT is
  // used for the stream because, unlike !=, it keeps rows whose stream_id is null.
  std::string sql =
      "SELECT ss.* FROM stream_sessions ss WHERE ss.ended_at IS NOT NULL"
      " AND (ss.avg_viewers IS NOT NULL OR ss.peak_viewers IS NOT NULL OR ss.chat_count IS NOT NULL"
      " OR ss.unique_chatters IS NOT NULL OR ss.messages_per_minute IS NOT NULL"
      " OR ss.first_15min_chat_count IS NOT NULL OR ss.first_15min_unique_chatters IS NOT NULL)"
      " AND (?1 IS NULL OR ss.stream_id IS NOT ?1) AND (?2 IS NULL OR ss.started_at < ?2)";
  // Names are compared trimmed and in lower case, so " just chatting " counts as "Just Chatting".
  // A session is dropped if a live sample saw a different game: a "Chess" sample rules out a
  // Minecraft session, while an empty name or unreadable JSON rules out nothing. json_valid comes
  // first because json_extract raises an error on malformed text.
  if (category) {
    sql +=
        " AND lower(trim(ss.category)) = lower(trim(?3)) AND NOT EXISTS (SELECT 1 FROM stream_metrics m"
        " WHERE m.stream_id = ss.stream_id AND m.source_name = 'twitch_live_monitor'"
        " AND lower(trim(COALESCE(CASE WHEN json_valid(m.raw_json) THEN json_extract(m.raw_json, '$.game_name') END,"
        " ''))) NOT IN ('', lower(trim(ss.category))))";
  }
  const std::vector<Value> params = {Value(stream_id), Value(target_start), Value(category)};
  const std::int64_t now = store::epoch_micros(store::now_utc());
  json rows = json::array();
  // The statement has a third parameter only when a category was added, so the number of bound
  // values has to follow.
  for (const store::Row& row : db.query(sql, store::Params(params.data(), category ? 3 : 2))) {
    // The end is parsed here rather than compared in SQL, because the seeded ends are written in
    // several forms whose text order is not their time order. An unreadable end drops the row, and
    // an end exactly at the clock counts as ended.
    const auto end = store::utc_datetime(row["ended_at"].text_or_null());
    if (!end || store::epoch_micros(*end) > now) continue;
    rows.push_back(session_outcome_values(db, row.to_json()));
  }
  return rows;
}

json one_by_one_session_baseline(store::Db& db, const std::optional<std::string>& stream_id,
                                 const std::optional<std::string>& category) {
  // Stays empty for an unknown stream, or when no stream is given, and then sessions of any start
  // time are candidates.
  std::optional<std::string> target_start;
  if (stream_id) {
    if (const auto row = db.query_one("SELECT started_at FROM stream_sessions WHERE stream_id = ?1", {*stream_id})) {
      target_start = (*row)["started_at"].text_or_null();
    }
  }
  if (category) {
    const json rows = one_by_one_candidates(db, stream_id, target_start, category);
    // A single usable session of the category is enough to keep the narrow scope. Only when there
    // is none does the baseline widen to all categories, and the record says which of the two was
    // used.
    if (!rows.empty()) {
      json record = summarize_baseline_rows(rows);
      record["baseline_scope"] = "same_category";
      record["baseline_category"] = *category;
      return record;
    }
  }
  json record = summarize_baseline_rows(one_by_one_candidates(db, stream_id, target_start, std::nullopt));
  record["baseline_scope"] = "all_categories";
  record["baseline_category"] = nullptr;
  return record;
}

// The clip summaries of each window on its own: its linked clips, then each of its
// broadcaster's unlinked clips tested against every ended session.
json one_by_one_clip_summaries(store::Db& db, const std::vector<std::string>& stream_ids) {
  const std::int64_t now = store::epoch_micros(store::now_utc());
  auto micros = [](const Value& text) -> std::optional<std::int64_t> {
    const auto t = store::utc_datetime(text.text_or_null());
    return t ? std::optional<std::int64_t>(store::epoch_micros(*t)) : std::nullopt;
  };
  json summaries = json::object();
  // The set drops repeated ids, so a stream asked for twice is worked out once.
  for (const std::string& id : std::set<std::string>(stream_ids.begin(), stream_ids.end())) {
    // The left join keeps a session that has no streams row. Its linked clips still count; only
    // the search by broadcaster is left out.
    const auto row = db.query_one(
        "SELECT ss.started_at, ss.ended_at, s.broadcaster_id FROM stream_sessions ss"
        " LEFT JOIN streams s ON s.id = ss.stream_id WHERE ss.stream_id = ?1",
        {id});
    // Blank ids and ids without a session get no entry in the result.
    if (id.find_first_not_of(' ') == std::string::npos || !row) continue;
    const auto start = micros((*row)["started_at"]), end = micros((*row)["ended_at"]);
    if (!start || !end || *end > now) continue;
    // Keyed by clip id, so a clip can be counted once at most. An empty value means that its view
    // count is unknown.
    std::map<std::string, std::optional<std::int64_t>> clips;
    // Clips tied to the stream through its archive video. Their creation time is not tested, so
    // one made an hour before the start still counts.
    for (const store::Row& c : db.query("SELECT c.id, c.view_count FROM clips c WHERE c.platform = 'twitch' AND"
                                        " c.video_id IN (SELECT v.video_id FROM twitch_videos v"
                                        " WHERE v.local_stream_id = ?1)",
                                        {id})) {
      clips.emplace(c["id"].as_text(), c["view_count"].int_or_null());
    }
    if (const auto broadcaster = (*row)["broadcaster_id"].text_or_null()) {
      // The ended sessions of this broadcaster, including the one being summarized, which a clip's
      // time is tested against.
      std::vector<std::pair<std::int64_t, std::int64_t>> spans;
      for (const store::Row& r : db.query("SELECT ss.started_at, ss.ended_at FROM stream_sessions ss CROSS JOIN"
                                          " streams s ON s.id = ss.stream_id WHERE s.platform = 'twitch'"
                                          " AND s.broadcaster_id = ?1",
                                          {*broadcaster})) {
        const auto a = micros(r["started_at"]), b = micros(r["ended_at"]);
        if (a && b && *b <= now) spans.emplace_back(*a, *b);
      }
      // Clips that no stream owns: they have no video, or their video is not known or has a null
      // or empty local_stream_id. Such a clip can be placed by its time alone.
      for (const store::Row& c : db.query(
               "SELECT c.id, c.view_count, c.created_at FROM clips c WHERE c.platform = 'twitch'"
               " AND c.broadcaster_id = ?1 AND (c.video_id IS NULL OR NOT EXISTS (SELECT 1 FROM twitch_videos v"
               " WHERE v.video_id = c.video_id AND v.local_stream_id IS NOT NULL AND v.local_stream_id != ''))",
               {*broadcaster})) {
        const auto t = micros(c["created_at"]);
        // Both ends belong to the session, so a clip made in its first or last instant is inside.
        if (!t || *t < *start || *t > *end) continue;
        const auto holding =
            std::count_if(spans.begin(), spans.end(), [&](const auto& s) { return s.first <= *t && *t <= s.second; });
        // A clip is credited only if exactly one session holds it. A session lasting 30 hours from
        // day 5 is still running when the next starts on day 6, so a clip made half an hour into
        // the second lies in both and counts for neither.
        if (holding == 1) clips.emplace(c["id"].as_text(), c["view_count"].int_or_null());
      }
    }
    // No clips means no entry at all, rather than an entry of zeros.
    if (clips.empty()) continue;
    long long with_views = 0, views = 0;
    // Clips viewed 10, unknown and 5 times give clip_count 3, clip_view_count 2 and clip_views 15.
    // The middle figure tells how many clips the sum rests on.
    for (const auto& [clip, count] : clips) {
      if (count) ++with_views, views += *count;
    }
    summaries[id] = {{"clip_count", clips.size()}, {"clip_view_count", with_views}, {"clip_views", views}};
  }
  return summaries;
}

// The newest own session that has ended, by reading every session in order.
json one_by_one_latest_target(store::Db& db) {
  const store::SqlCondition own = store::own_stream_session_filter(db, "s");
  const std::int64_t now = store::epoch_micros(store::now_utc());
  // Rows come in the text order of ended_at, where "later" and "not yet" sort above anything that
  // begins with a digit. The loop steps over these and over ends still ahead of the clock, and
  // takes the first row left.
  for (const store::Row& row :
       db.query("SELECT ss.stream_id, ss.ended_at FROM stream_sessions ss CROSS JOIN streams s ON s.id = ss.stream_id"
                " WHERE ss.ended_at IS NOT NULL AND " + own.sql + " ORDER BY ss.ended_at DESC, ss.started_at DESC",
                store::Params(own.params))) {
    const auto end = store::utc_datetime(row["ended_at"].text_or_null());
    if (end && store::epoch_micros(*end) <= now) return row["stream_id"].to_json();
  }
  return nullptr;
}

// Seeds one history for each test from a fixed random sequence. The members depend on their order:
// the clock exists before the store opens, and db refers into store.
class BaselineSetReadsTest : public ::testing::Test {
 protected:
  platform::TestClock clock{0};
  test::FreshStore store;
  store::Db& db = store.db();
  // The standard fixes the numbers this engine gives for a seed, so the history repeats from run
  // to run. Each draw depends on those before it: adding or removing one roll changes the rows
  // seeded after it, and with them the counts that the tests require.
  std::mt19937 random{20240501};
  std::vector<std::string> ids;

  // Gives 0 to n - 1, and n must be above zero. Plain remainder is used, since the results of the
  // library's distributions may differ between implementations.
  int roll(int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); }
  template <typename T>
  const T& pick(const std::vector<T>& choices) {
    // The list must not be empty. The result refers into it, so with a temporary list it has to be
    // copied within the same expression, as the callers do.
    return choices[static_cast<std::size_t>(roll(static_cast<int>(choices.size())))];
  }
  // Gives null one time in four. The value has already been drawn by then, so a null uses up as
  // many rolls as a kept value.
  json maybe(json value) { return roll(4) == 0 ? json(nullptr) : value; }

  void SetUp() override {
    clock.set_wall_utc(kNow);
    // Makes "own-1" the user's own channel, which the ownership filter of the review depends on.
    store::set_setting(db, "TWITCH_BROADCASTER_ID", "own-1");
    const std::vector<std::string> coverages = {"full", "summary", "partial", "none", "observed_only", ""};
    const std::vector<std::string> categories = {"Just Chatting", "Minecraft", " just chatting "};
    for (int n = 0; n < kStreams; ++n) {
      const std::string id = "s" + std::to_string(n);
      ids.push_back(id);
      // Mostly a day apart; the last dozen run up to and past the clock.
      const double offset = n < kStreams - 12 ? n * 86400.0 : (kStreams - 12) * 86400.0 + (n % 12) * 3 * 86400.0;
      // Streams 0 to 48 start one day apart, and from there the step is three days, up to day 81
      // for stream 59. The clock stands about 30.7 days after kStart, so streams from 31 on start
      // ahead of it.
      const std::string started = utc_plus(kStart, offset);
      // Some sessions run into the next one's.
      std::string ended = utc_plus(started, n % 10 == 5 ? 30 * 3600 : 3600);
      // Ends in forms other than the plain one: naive, compact, a week date, unreadable.
      switch (roll(12)) {
        // Cuts the text after the seconds, for example to "2024-05-03 21:00:00", which leaves a
        // space in the middle and no zone.
        case 0: ended = store::isoformat(*store::parse_iso(ended), ' ').substr(0, 19); break;
        // A fixed moment, 2 May at 01:00. For stream 0 it is five hours after the start, but for
        // later streams it lies before the start, so their session spans hold no clip at all.
        case 1: ended = "20240502T010000Z"; break;
        case 2: ended = "2024-W18-4T21:00:00+00:00"; break;
        case 3: ended = "later"; break;
        default: break;
      }
      // The streams row keeps a plain end one hour after the start; only the session row gets the
      // long or oddly written one.
      test::StreamRow stream = test::ended_stream(id, started, 3600);
      stream.category = pick(categories);
      if (n % 9 == 4) stream.broadcaster_id = "other-1";
      // These streams have no broadcaster, so ownership can't be told from an id. They carry a
      // flag instead, true for 7 and 25 and false for 16.
      if (n % 9 == 7) {
        stream.broadcaster_id = std::nullopt;
        stream.raw_json = store::json_dumps({{"ownership_verified", n % 2 == 1}});
      }
      test::insert_stream(db, stream);
      json marks = json::object();
      // Each mark is missing half of the time and otherwise true in two of three cases, so a
      // figure may be marked available, marked unavailable or not marked at all.
      for (const char* key : {"avg_viewers", "peak_viewers", "chat_count", "unique_chatters"}) {
        if (roll(2)) marks[key] = roll(3) != 0;
      }
      // About one session in eight has text that is not JSON, which both ways of reading must
      // survive with the same result.
      const std::string raw = roll(8) == 0 ? std::string("{not json")
                                           : store::json_dumps({{"summary_metric_availability", marks}});
      db.execute(
          "INSERT INTO stream_sessions (id, stream_id, title, category, started_at, ended_at, duration_seconds,"
          " avg_viewers, peak_viewers, chat_count, unique_chatters, messages_per_minute, first_15min_chat_count,"
          " first_15min_unique_chatters, viewer_coverage_status, chat_coverage_status, first_15min_coverage_status,"
          " source_type, source_name, raw_json, updated_at)"
          " VALUES (?1, ?2, 'Title', ?3, ?4, ?5, 3600, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, 'auto',"
          " 'stream_sync', ?16, ?4)",
          {Value("session-" + id), Value(id), Value(*stream.category), Value(started), Value(ended),
           Value(maybe(50.0 + roll(100))), Value(maybe(80 + roll(100))), Value(maybe(roll(500))),
           Value(maybe(roll(60))), Value(maybe(roll(90) / 10.0)), Value(maybe(roll(120))), Value(maybe(roll(30))),
           Value(maybe(pick(coverages))), Value(maybe(pick(coverages))),
           Value(maybe(pick(std::vector<std::string>{"full", "partial"}))),
           Value(raw)});
      // The helper gets a plain end one hour after the start, because it does arithmetic on it,
      // which "later" would not allow.
      aux_rows(id, started, utc_plus(started, 3600));
    }
    db.commit();
  }

  // Dashboard followers, collection runs, notifications, clips and live games.
  void aux_rows(const std::string& id, const std::string& started, const std::string& ended) {
    // About a third of the streams get a dashboard row, and half of those a follower count. One
    // count in four is the word "many", to cover a value that is not a number.
    if (roll(3) == 0) {
      test::insert_metric(db, {.stream_id = id, .avg_viewers = 40.0});
      if (roll(2)) {
        db.execute("UPDATE stream_metrics SET follower_count = ?1 WHERE stream_id = ?2",
                   {Value(roll(4) == 0 ? json("many") : json(roll(50))), Value(id)});
      }
    }
    // From none to three runs per stream, so a figure may have no checkpoint, one, or several to
    // choose from.
    for (int r = roll(4); r > 0; --r) {
      const bool start_phase = roll(2) == 0;
      const std::string phase = start_phase ? "start" : pick(std::vector<std::string>{"end", "retry"});
      const std::string boundary = start_phase ? started : ended;
      // The checkpoint is captured from 350 seconds before to 349 seconds after the boundary, so
      // it can fall on either side. One count in five is the text "1010" instead of a number.
      json details = {{"steps",
                       {{"followers", {{"status", roll(4) ? "ok" : "error"}}},
                        {"clips", {{"status", roll(2) ? "ok" : "error"}}}}},
                      {"follower_checkpoint",
                       {{"count", roll(5) ? json(1000 + roll(100)) : json("1010")},
                        {"captured_at", utc_plus(boundary, roll(700) - 350.0)}}}};
      // The runs vary what can make a checkpoint usable: step results, status, a missing end and
      // unreadable details. "ok" is listed twice to make up half of the statuses. Starts are 0, 1
      // or 2 minutes after the end, so two runs can share one, and the order between equals
      // matters.
      db.execute(
          "INSERT INTO stream_collection_runs (id, stream_id, phase, started_at, ended_at, status, source_name,"
          " details_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'auto_stream_reconciliation', ?7)",
          {Value(id + "-run" + std::to_string(r)), Value(id), Value(phase), Value(utc_plus(ended, roll(3) * 60.0)),
           Value(roll(6) ? utc_plus(ended, 600) : std::string()),
           Value(pick(std::vector<std::string>{"ok", "ok", "pending", "invalidated_live_resume"})),
           Value(roll(10) ? store::json_dumps(details) : std::string("broken"))});
    }
    // Up to two notifications, captured at the end or an hour later. They can share a time, and
    // either rate can be null.
    for (int r = roll(3); r > 0; --r) {
      db.execute(
          "INSERT INTO notifications (id, stream_id, engagement_rate, click_through_rate, source_type, source_name,"
          " captured_at) VALUES (?1, ?2, ?3, ?4, 'import', 'creator_dashboard_csv', ?5)",
          {Value(id + "-note" + std::to_string(r)), Value(id), Value(maybe(roll(100) / 100.0)),
           Value(maybe(roll(100) / 100.0)), Value(utc_plus(ended, roll(2) * 3600.0))});
    }
    // An archive video of its own for some streams, one linked to no stream for others.
    const int video = roll(3);
    if (video > 0) {
      test::insert_video(db, {.id = "v-" + id, .local_stream_id = id});
      // Clips refer to video_id, here "vid-s7", and not to the row's own id "v-s7", so the two are
      // kept different. The same update removes the stream link when the roll was 2.
      db.execute("UPDATE twitch_videos SET video_id = ?1, local_stream_id = ?2 WHERE id = ?3",
                 {Value("vid-" + id), video == 1 ? Value(id) : Value(), Value("v-" + id)});
    }
    for (int r = roll(4); r > 0; --r) {
      // Inside the session, an hour before it (inside none), or in another form.
      std::string created = utc_plus(started, roll(4) == 0 ? -3600.0 : roll(3600));
      if (roll(8) == 0) created = store::isoformat(*store::parse_iso(created), ' ').substr(0, 19);
      // The clip's broadcaster is drawn apart from the stream's, so a clip can lie within a
      // session of another channel. With a linked video it belongs to the stream whatever its
      // time; with an unlinked video, or none, it must be placed by time.
      db.execute(
          "INSERT INTO clips (id, platform, platform_clip_id, broadcaster_id, title, video_id, view_count,"
          " created_at, fetched_at, source_type, source_name) VALUES (?1, 'twitch', ?1, ?2, 'clip', ?3, ?4, ?5, ?5,"
          " 'auto', 'twitch_helix')",
          {Value(id + "-clip" + std::to_string(r)), Value(roll(6) ? "own-1" : "other-1"),
           Value(video > 0 && roll(2) ? json("vid-" + id) : json(nullptr)), Value(maybe(roll(40))), Value(created)});
    }
    // A quarter of the streams get a live sample. "Chess" contradicts each seeded category,
    // "Minecraft" contradicts the chatting ones, and the empty name contradicts none.
    if (roll(4) == 0) {
      db.execute(
          "INSERT INTO stream_metrics (id, stream_id, captured_at, viewer_count, source_type, source_name, raw_json)"
          " VALUES (?1, ?2, ?3, 10, 'auto', 'twitch_live_monitor', ?4)",
          {Value(id + "-sample"), Value(id), Value(utc_plus(started, 60)),
           Value(store::json_dumps({{"game_name", pick(std::vector<std::string>{"Minecraft", "Chess", ""})}}))});
    }
  }
};

TEST_F(BaselineSetReadsTest, AuxiliaryMetricsOfManyStreamsMatchEachStreamRead) {
  std::vector<std::string> asked = ids;
  // Adds an empty, a blank and an unknown id, and "s1" a second time. The batch must hold an entry
  // for each of them, since at() throws on a missing key.
  asked.insert(asked.end(), {"", " ", "unknown", "s1"});
  const detail::AuxiliaryMetricsById batch = detail::auxiliary_metrics_of_streams(db, asked);
  // Counts the figures that are not null. Without these counts, two readings that both found
  // nothing would pass as agreement.
  int with_follower_delta = 0, with_clips = 0, notified = 0;
  for (const std::string& id : asked) {
    const json single = stream_auxiliary_metrics(db, id);
    EXPECT_EQ(batch.at(id).to_json(), single) << id;
    with_follower_delta += !single["follower_delta"].is_null();
    with_clips += !single["clip_count"].is_null();
    notified += !single["notification_engagement_rate"].is_null();
  }
  // The seeded history exercises every figure.
  EXPECT_GT(with_follower_delta, 5);
  EXPECT_GT(with_clips, 5);
  EXPECT_GT(notified, 5);
}

TEST_F(BaselineSetReadsTest, ClipSummariesOfManyStreamsMatchEachWindowOnItsOwn) {
  std::vector<std::string> asked = ids;
  asked.insert(asked.end(), {" ", "unknown"});
  const json all = stream_clip_metric_summaries(db, asked);
  EXPECT_EQ(all, one_by_one_clip_summaries(db, asked));
  // Guards against two empty results being equal: more than ten streams must have clips to
  // summarize.
  EXPECT_GT(all.size(), 10u);
  // Asks for each stream alone as well, so a result that depends on which other streams share the
  // request would show up.
  for (const std::string& id : ids) {
    EXPECT_EQ(stream_clip_metric_summaries(db, {id}), one_by_one_clip_summaries(db, {id})) << id;
  }
}

TEST_F(BaselineSetReadsTest, SessionBaselinesMatchReadingEachSession) {
  // The cases are no category, one stored in several spellings, one asked for in another letter
  // case, and "Chess", which no session has and which therefore falls back to all categories.
  for (const std::optional<std::string>& category :
       {std::optional<std::string>(), std::optional<std::string>("Just Chatting"),
        std::optional<std::string>("minecraft"), std::optional<std::string>("Chess")}) {
    std::vector<std::optional<std::string>> targets(ids.begin(), ids.end());
    // The empty target asks for a baseline without a stream to leave out and without a start
    // limit.
    targets.push_back(std::nullopt);
    for (const auto& target : targets) {
      EXPECT_EQ(session_baseline(db, target, category), one_by_one_session_baseline(db, target, category))
          << target.value_or("(none)") << " / " << category.value_or("(none)");
    }
  }
  // With no target and no category, more than 20 sessions must be in the sample, so the
  // comparisons above rest on real data.
  EXPECT_GT(session_baseline(db, std::nullopt, std::nullopt)["sample_count"].get<int>(), 20);
}

TEST_F(BaselineSetReadsTest, ReviewTargetsTheNewestEndedOwnSessionAtAnyClock) {
  // As the clock moves through the last streams, more and then fewer of the newest
  // own sessions lie ahead of it; unreadable ends, which sort above every date,
  // fill more than the few rows the review looks at first.
  for (int n = 0; n < 9; ++n) {
    const std::string id = "unreadable" + std::to_string(n);
    test::insert_stream(db, test::ended_stream(id, utc_plus(kStart, n * 3600.0), 600));
    // The nine ends read "not yet", which sorts above each seeded date, so a read that takes only
    // the first few rows would find nothing usable and has to go on.
    db.execute(
        "INSERT INTO stream_sessions (id, stream_id, started_at, ended_at, avg_viewers, source_type, source_name,"
        " updated_at) VALUES (?1, ?1, ?2, 'not yet', 10, 'auto', 'stream_sync', ?2)",
        {Value(id), Value(utc_plus(kStart, n * 3600.0))});
  }
  int reviewed = 0;
  // Takes 33 clock positions. At -40 days the clock is more than nine days before the first
  // session, so no target is expected; at +40 it stands near day 71, with the last few streams
  // still ahead.
  for (double days = -40; days <= 40; days += 2.5) {
    clock.set_wall_micros(store::epoch_micros(*store::parse_iso(std::string(kNow) + "+00:00")) +
                          static_cast<std::int64_t>(days * 86400e6));
    const json review = latest_completed_stream_review(db, false);
    const json expected = one_by_one_latest_target(db);
    // With no target the review is null and has no stream_id to read, so null is compared with
    // null.
    EXPECT_EQ(review.is_null() ? json(nullptr) : review["stream_id"], expected) << days;
    reviewed += !review.is_null();
  }
  // More than ten of the 33 positions must give a review, or the loop might have compared little
  // but nulls.
  EXPECT_GT(reviewed, 10);
}

}  // namespace
}  // namespace corvane::strategy
