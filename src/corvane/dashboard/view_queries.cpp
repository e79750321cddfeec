/*
 * Reads the lists shown on the dashboard from the database and returns them as JSON arrays. The
 * simple lists are one query each, some with a few fields derived per row afterwards. The source
 * status works in stages: it collects source names from several places, counts what each has
 * stored, joins the newest fetch run, then sorts and cuts the list. Counts come from kept tallies
 * where the store has them and from the tables otherwise. The talk flow lookup uses no database
 * and reads a proposal that is already JSON.
 */
#include "corvane/dashboard/view_queries.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "corvane/platform/unicode.h"
#include "corvane/store/quality.h"
#include "corvane/store/row_tallies.h"
#include "corvane/store/sessions.h"
#include "corvane/store/timeutil.h"
#include "corvane/store/values.h"

namespace corvane::dashboard {
namespace {

using nlohmann::json;
using store::Value;

// The parameters are bound to the question marks in order. A query without rows gives an empty
// array, not null, so callers can loop over the result directly.
json rows(store::Db& db, std::string_view sql, std::initializer_list<Value> params = {}) {
  json out = json::array();
  for (const store::Row& row : db.query(sql, params)) out.push_back(row.to_json());
  return out;
}

// The six sources counted in their own tables: (source, storage kind, count SQL).
struct OwnTable {
  // Has to equal the source_name used in fetch_runs, because that name is what joins a source's
  // stored items to its runs.
  const char* source;
  // Shown as the storage kind and also used to choose the counting path: "chat_message" and "vod"
  // can be answered from tallies.
  const char* kind;
  const char* sql;  // count and newest time
};
// Built once, on the first call. Each query returns a single row with the count first and the
// newest time second, and source_collection_status reads them by position.
const std::vector<OwnTable>& own_tables() {
  static const std::vector<OwnTable> tables = {
      {"ombrel_comment_viewer", "chat_message",
       "SELECT count(*), max(sent_at) FROM chat_messages WHERE source_name = 'ombrel_comment_viewer'"},
      {"twitch_videos", "vod", "SELECT count(*), max(fetched_at) FROM twitch_videos"},
      {"twitch_clips", "clip", "SELECT count(*), max(fetched_at) FROM clips WHERE platform = 'twitch'"},
      {"twitch_channel_info", "channel_snapshot",
       "SELECT count(*), max(captured_at) FROM channel_snapshots WHERE source_name = 'twitch_helix'"
       " AND json_valid(raw_json) AND json_type(raw_json, '$.channel') IS NOT NULL"},
      {"twitch_followers", "follower", "SELECT count(*), max(fetched_at) FROM twitch_followers"},
      {"twitch_chatters", "chatter", "SELECT count(*), max(captured_at) FROM twitch_chatters"},
  };
  return tables;
}

// rfind with position 0 can match only at the start, so these are prefix tests. Names outside
// these groups are collected like the others but get no row in the status list.
bool listed_name(std::string_view name) {
  return name.rfind("rss:", 0) == 0 || name.rfind("twitch_", 0) == 0 || name.rfind("x_", 0) == 0 ||
         name == "ombrel_comment_viewer";
}

// Cuts by code points, not bytes, so a multi-byte UTF-8 character is never split.
std::string cut_chars(const std::string& text, std::size_t n) {
  return std::string(platform::truncate_code_points(text, n));
}

}  // namespace

json recent_sessions(store::Db& db, long long limit) {
  // Title and category are selected twice, from the session and from the stream, to be compared
  // below. The join drops a session without a stream row, and in SQLite CROSS JOIN also keeps
  // stream_sessions as the outer table of the loop.
  json out = rows(db,
                  "SELECT ss.stream_id, ss.session_date, ss.title, ss.category, s.title AS latest_title,"
                  " s.category AS latest_category, ss.started_at, ss.duration_seconds, ss.avg_viewers,"
                  " ss.peak_viewers, ss.chat_count, ss.unique_chatters, ss.messages_per_minute,"
                  " ss.first_15min_chat_count, ss.first_15min_unique_chatters, ss.sampled_viewer_mean,"
                  " ss.sampled_peak_viewers, ss.viewer_sample_count, ss.viewer_coverage_status,"
                  " ss.observed_chat_count, ss.observed_messages_per_minute, ss.observed_first_15min_chat_count,"
                  " ss.observed_first_15min_unique_chatters, ss.chat_coverage_status, ss.first_15min_coverage_status"
                  " FROM stream_sessions ss CROSS JOIN streams s ON s.id = ss.stream_id"
                  " ORDER BY COALESCE(ss.started_at, ss.session_date) DESC LIMIT ?",
                  {Value(limit)});
  for (json& row : out) {
    row["title_changed_after_opening"] = store::stream_context_value_changed(row["title"], row["latest_title"]);
    row["category_changed_after_opening"] =
        store::stream_context_value_changed(row["category"], row["latest_category"]);
  }
  return out;
}

json recent_outcomes(store::Db& db, long long limit) {
  // Keeps only outcomes measured on the stream that an accepted proposal was aimed at. The left
  // join keeps an outcome whose stream row is gone, with a null stream title.
  json out = rows(db,
                  "SELECT o.id, o.effect, o.execution_status, o.execution_confirmed_at, o.effectiveness_score,"
                  " o.actual_avg_viewers, o.baseline_avg_viewers, o.actual_chat_rate, o.baseline_chat_rate,"
                  " o.recorded_at, o.calc_json, p.title AS proposal_title, p.response_json, p.experiment_json,"
                  " s.title AS stream_title"
                  " FROM outcomes o JOIN proposals p ON p.id = o.proposal_id LEFT JOIN streams s ON s.id = o.stream_id"
                  " WHERE p.status IN ('accepted', 'partially_accepted') AND p.target_stream_id IS NOT NULL"
                  " AND o.stream_id = p.target_stream_id ORDER BY o.recorded_at DESC LIMIT ?",
                  {Value(limit)});
  for (json& row : out) {
    // The evaluation sits inside the stored calculation text, so it is decoded for each row. When
    // there is no evaluation object the metric is null, and the row is still returned.
    const json calc = store::json_object(row["calc_json"]);
    const json& evaluation = store::json_member(calc, "evaluation");
    row["evaluation_metric"] = evaluation.is_object() ? store::json_member(evaluation, "metric") : json(nullptr);
  }
  return out;
}

// A notification without a send time is ordered by its stream's start, or failing that by when it
// was captured, so it is not pushed to the end merely for lacking sent_at.
json recent_notifications(store::Db& db, long long limit) {
  return rows(db,
              "SELECT notification_text, sent_at, stream_title, sent_count, open_count, click_count, engaged_count,"
              " engagement_rate, open_rate, click_through_rate, followers_notifications_on, total_followers,"
              " notification_reach_rate FROM notifications"
              " ORDER BY COALESCE(sent_at, stream_started_at, captured_at) DESC LIMIT ?",
              {Value(limit)});
}

json recent_topics(store::Db& db, long long limit) {
  // Fetches more rows than asked for because the final choice is made afterwards in code: a limit
  // of 5 reads up to 50 rows, a limit of 10 up to 80. Topics used in today's proposals sort first,
  // so the cut in SQL reaches them last. Topics without an experiment score come after the scored
  // ones.
  const json topics = rows(
      db,
      "SELECT t.id, t.topic_name, t.category, t.source_count, t.mention_count, t.market_score, t.freshness_score,"
      " t.channel_fit_score, t.experiment_score, t.confidence, t.why_now, t.why_for_this_channel, t.risk_reason,"
      " t.suggested_test, t.source_availability_json, t.last_seen_at,"
      " CASE WHEN EXISTS (SELECT 1 FROM proposal_evidence e JOIN proposals p ON p.id = e.proposal_id"
      "   WHERE e.evidence_type = 'trend_topic' AND e.evidence_id = t.id AND p.proposal_date = ?"
      "   AND p.status IN ('pending', 'accepted', 'partially_accepted')) THEN 1 ELSE 0 END AS used_in_proposal"
      " FROM trend_topics t"
      " ORDER BY used_in_proposal DESC, t.experiment_score IS NULL, t.experiment_score DESC, t.source_count DESC"
      " LIMIT ?",
      {Value(store::today_key()), Value(std::max(8 * limit, 50LL))});
  return store::select_displayable_trend_topics(topics, limit);
}

json source_collection_status(store::Db& db, long long limit) {
  // Keeps the limit between 1 and 100, so 0 or a negative value still gives one row.
  limit = std::clamp(limit, 1LL, 100LL);
  std::vector<std::string> names;
  std::set<std::string> seen;
  // A source can turn up in fetch runs, stored items, settings and its own table. The set lets
  // only the first sighting into `names`, so each source gets one row.
  auto add = [&](const std::string& name) {
    if (seen.insert(name).second) names.push_back(name);
  };
  // Item counts per source from the kept tallies when the store has them.
  const auto item_tally = store::row_tally(db, "external_items");
  for (const store::Row& row : db.query("SELECT DISTINCT source_name FROM fetch_runs WHERE source_name IS NOT NULL")) {
    add(row[0].as_text());
  }
  // A tally may hold a name whose count is 0. Skipping it gives the same names as the DISTINCT
  // query in the other branch, which sees only sources that have rows.
  if (item_tally) {
    for (const auto& [name, count] : *item_tally) {
      if (count > 0) add(name);
    }
  } else {
    for (const store::Row& row : db.query("SELECT DISTINCT source_name FROM external_items WHERE source_name IS NOT NULL")) {
      add(row[0].as_text());
    }
  }
  // Enabled sources are listed even before their first run or item. The escaped underscore matches
  // a literal one; unescaped, it would stand for any single character.
  for (const store::Row& row : db.query("SELECT name FROM data_sources WHERE enabled = 1 AND (name LIKE 'rss:%' OR"
                                        " name LIKE 'x\\_%' ESCAPE '\\')")) {
    add(row[0].as_text());
  }
  std::map<std::string, std::pair<std::int64_t, json>> own;
  const auto chat_tally = store::chat_tally(db);
  const auto video_tally = store::row_tally(db, "twitch_videos");
  for (const OwnTable& table : own_tables()) {
    std::int64_t count = 0;
    json latest = nullptr;
    // The tally supplies the count without reading through the messages, while the newest time
    // still needs its own query.
    if (chat_tally && std::string_view(table.kind) == "chat_message") {
      const auto it = chat_tally->by_source.find(table.source);
      count = it == chat_tally->by_source.end() ? 0 : it->second;
      latest = db.query_value("SELECT max(sent_at) FROM chat_messages WHERE source_name = ?", {Value(table.source)})
                   .to_json();
    } else if (video_tally && std::string_view(table.kind) == "vod") {
      // The tally is split by key but the plain query counts the whole table, so the parts are
      // summed to give the same number.
      for (const auto& [source, rows] : *video_tally) count += rows;
      latest = db.query_value("SELECT max(fetched_at) FROM twitch_videos").to_json();
    } else {
      const auto found = db.query(table.sql);
      count = found.empty() ? 0 : found[0][0].as_int();
      latest = found.empty() ? json(nullptr) : found[0][1].to_json();
    }
    // Recorded even when the count is 0, so the later lookup finds the source here and does not go
    // on to count external_items for it. Only a source with rows is added to the names at this
    // point.
    own[table.source] = {count, count > 0 ? latest : json(nullptr)};
    if (count > 0) add(table.source);
  }

  struct Entry {
    json row;
    int group;  // 0: newest run not "ok", 1: "ok", 2: no run
    // The start of the newest run, or else the newest item's time; null when there is neither.
    json order_time;
  };
  std::vector<Entry> entries;
  const std::int64_t now_micros = store::epoch_micros(store::now_utc());
  for (const std::string& name : names) {
    if (!listed_name(name)) continue;
    // The id decides between runs with the same start time, so the later inserted one counts as
    // newest.
    const auto runs = db.query(
        "SELECT status, fetched_count, error, started_at, ended_at FROM fetch_runs WHERE source_name = ?"
        " ORDER BY started_at DESC, id DESC LIMIT 1",
        {name});
    json row = {{"source_name", name}};
    const bool has_run = !runs.empty();
    for (const char* key : {"status", "fetched_count", "error", "started_at", "ended_at"}) {
      // The key is compared through std::string because comparing two char pointers would compare
      // addresses, not text. Only "status" is renamed in the output.
      row[key == std::string("status") ? "latest_status" : key] = has_run ? runs[0][key].to_json() : json(nullptr);
    }
    // Asked separately because the newest run may have failed or may still be going while an
    // earlier one succeeded.
    row["last_success_at"] =
        db.query_value("SELECT max(ended_at) FROM fetch_runs WHERE source_name = ? AND status = 'ok'", {name}).to_json();
    std::int64_t stored = 0;
    json latest_item = nullptr;
    std::string kind = "external_item";
    if (auto it = own.find(name); it != own.end()) {
      for (const OwnTable& table : own_tables()) {
        if (table.source == name) kind = table.kind;
      }
      stored = it->second.first;
      latest_item = it->second.second;
    } else if (item_tally) {
      const auto it = item_tally->find(name);
      stored = it == item_tally->end() ? 0 : it->second;
      latest_item = db.query_value("SELECT max(fetched_at) FROM external_items WHERE source_name = ?", {name}).to_json();
    } else {
      // An aggregate without GROUP BY returns one row even when nothing matches, so reading
      // counted[0] needs no check for an empty result.
      const auto counted =
          db.query("SELECT count(*), max(fetched_at) FROM external_items WHERE source_name = ?", {name});
      stored = counted[0][0].as_int();
      latest_item = counted[0][1].to_json();
    }
    // Separates "nothing stored" from "not known": 12 items give 12, no items after a run give 0,
    // and no items without a run give null.
    row["stored_items"] = stored > 0 ? json(stored) : (has_run ? json(0) : json(nullptr));
    row["latest_item_at"] = stored > 0 ? latest_item : json(nullptr);
    row["storage_kind"] = kind;

    // A run whose status is null becomes an empty text and ends in the error branch below.
    const std::string status = has_run ? runs[0]["status"].text_or_null().value_or("") : "";
    if (!has_run) {
      row["availability"] = stored > 0 ? "stored_only" : "not_observed";
    } else if (status == "ok") {
      row["availability"] = "available";
    } else if (status == "running") {
      const auto started = store::parse_datetime(runs[0]["started_at"].text_or_null());
      // Whole seconds since the start, so 90.7 becomes 90. A start in the future counts as 0, and
      // an unreadable start gives -1.
      const double age =
          started ? std::max(0.0, std::floor((now_micros - store::epoch_micros(*started)) / 1e6)) : -1;
      // A run still marked as running is taken as interrupted once it reaches the age limit, or
      // when its start cannot be read and no age is known. The row's error text is then replaced
      // by the fixed one.
      if (!started || age >= FETCH_RUN_STALE_AFTER_SECONDS) {
        row["availability"] = "interrupted";
        row["error"] = INTERRUPTED_FETCH_ERROR;
      } else {
        row["availability"] = "running";
      }
      // The count of a run that has not finished is withheld, for running and interrupted alike.
      row["fetched_count"] = nullptr;
    } else {
      row["availability"] = "error";
      row["fetched_count"] = nullptr;
    }
    if (row["error"].is_string()) row["error"] = cut_chars(row["error"].get<std::string>(), 240);

    // Running and interrupted sources share group 0 with the failed ones and so appear at the top.
    const int group = !has_run ? 2 : (status == "ok" ? 1 : 0);
    // Copied out before the row is moved into the entry on the next line; the order of these two
    // lines matters.
    json order = has_run && !row["started_at"].is_null() ? row["started_at"] : row["latest_item_at"];
    entries.push_back({std::move(row), group, std::move(order)});
  }
  // Orders by group, then entries with a time before those without, then newest first, then by
  // name. Times are compared as text, which follows the clock only while they share one format.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.group != b.group) return a.group < b.group;
    const bool a_time = a.order_time.is_string(), b_time = b.order_time.is_string();
    if (a_time != b_time) return a_time;
    if (a_time && a.order_time != b.order_time) return a.order_time.get<std::string>() > b.order_time.get<std::string>();
    return a.row["source_name"].get<std::string>() < b.row["source_name"].get<std::string>();
  });
  json out = json::array();
  // The limit is applied after sorting, so sources without a run are the first to be cut.
  for (std::size_t i = 0; i < entries.size() && static_cast<long long>(i) < limit; ++i) out.push_back(entries[i].row);
  return out;
}

// Looks for the cards in the proposal itself, then in experiment_json, then in response_json. The
// first array found is used and the places are not merged. Items that are not objects are dropped,
// so callers can read members of each card.
json proposal_talk_flow(const json& proposal) {
  auto cards = [](const json& list) {
    json out = json::array();
    for (const json& item : list) {
      if (item.is_object()) out.push_back(item);
    }
    return out;
  };
  const json& own = store::json_member(proposal, "talk_flow");
  // An empty array also ends the search and gives no cards, even if the stored JSON texts hold
  // some.
  if (own.is_array()) return cards(own);
  for (const char* key : {"experiment_json", "response_json"}) {
    const json decoded = store::json_object(store::json_member(proposal, key));
    const json& flow = store::json_member(decoded, "talk_flow");
    if (flow.is_array()) return cards(flow);
  }
  return json::array();
}

}  // namespace corvane::dashboard
