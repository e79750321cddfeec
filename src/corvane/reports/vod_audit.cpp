// The archive-video quality audit and its title terms.
#include <algorithm>
#include <map>
#include <unordered_map>

#include "corvane/platform/unicode.h"
#include "corvane/reports/audit_reports.h"
#include "corvane/reports/formatters.h"
#include "corvane/reports/report_text.h"
#include "corvane/store/kept_counts.h"
#include "corvane/store/row_tallies.h"
#include "corvane/store/sessions.h"
#include "corvane/store/settings.h"
#include "corvane/store/values.h"

namespace corvane::reports {

using nlohmann::json;
using store::json_member;
using store::Value;

namespace {

bool ascii_term_char(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '+' || c == '#' || c == '.' || c == '-';
}

bool cjk_term_char(char32_t c) { return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x9FFF); }

bool stop_word(const std::string& term) {
  for (const char* word : {"and", "for", "the", "from", "with", "stream", "twitch"}) {
    if (term == word) return true;
  }
  return false;
}

std::vector<std::string> own_ids(store::Db& db) {
  std::vector<std::string> ids;
  for (const char* key : {"TWITCH_BROADCASTER_ID", "TWITCH_USER_ID"}) {
    const auto value = store::get_setting(db, key);
    if (!value) continue;
    const std::string id(platform::strip(*value));
    if (!id.empty()) ids.push_back(id);
  }
  return ids;
}

}  // namespace

long long vod_sessions_with_unbacked_viewer_figures(store::Db& db) {
  if (const auto kept = store::kept_count(db, store::UNBACKED_ARCHIVED_SESSIONS_COUNT)) return *kept;
  if (!store::tally_is_kept(db, store::VIEWER_BACKED_METRICS_TALLY)) {
    return scalar_count(db, VOD_SESSIONS_WITH_UNBACKED_VIEWER_FIGURES_SQL);
  }
  return scalar_count(db,
                      "SELECT COUNT(*) FROM stream_sessions ss JOIN twitch_videos v"
                      " ON v.local_stream_id = ss.stream_id AND v.video_type = 'archive'"
                      " WHERE (ss.avg_viewers IS NOT NULL OR ss.peak_viewers IS NOT NULL)"
                      " AND NOT EXISTS (SELECT 1 FROM row_tallies t WHERE t.tally = 'viewer_backed_metrics'"
                      "   AND t.key = ss.stream_id AND t.rows > 0)");
}

std::vector<std::string> extract_title_terms(std::string_view title) {
  const std::u32string text = platform::to_code_points(platform::lower(title));
  std::vector<std::string> terms;
  auto run_end = [&text](std::size_t from, bool (*in_run)(char32_t)) {
    std::size_t end = from;
    while (end < text.size() && in_run(text[end])) ++end;
    return end;
  };
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t end = run_end(i, ascii_term_char);
    if (end - i < 2) end = run_end(i, cjk_term_char);
    if (end - i < 2) {
      ++i;
      continue;
    }
    std::string term = platform::to_utf8(std::u32string_view(text).substr(i, end - i));
    if (!stop_word(term)) terms.push_back(std::move(term));
    i = end;
  }
  return terms;
}

json title_terms(const json& recent_titles, store::Db& db, long long limit) {
  std::vector<std::string> titles;
  for (const store::Row& row : db.query(
           "SELECT title FROM twitch_videos WHERE video_type = 'archive' AND COALESCE(title, '') <> ''"
           " ORDER BY created_at DESC, id DESC LIMIT 100")) {
    titles.push_back(row["title"].as_text());
  }
  if (titles.empty() && recent_titles.is_array()) {
    for (const json& entry : recent_titles) {
      const json& title = json_member(entry, "title");
      if (title.is_string() && !title.get<std::string>().empty()) titles.push_back(title.get<std::string>());
    }
  }
  std::vector<std::pair<std::string, long long>> counted;
  std::unordered_map<std::string, std::size_t> position;
  for (const std::string& title : titles) {
    for (std::string& term : extract_title_terms(title)) {
      const auto found = position.find(term);
      if (found != position.end()) {
        ++counted[found->second].second;
      } else {
        position.emplace(term, counted.size());
        counted.emplace_back(std::move(term), 1);
      }
    }
  }
  std::stable_sort(counted.begin(), counted.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  json result = json::array();
  for (const auto& [term, count] : counted) {
    if (static_cast<long long>(result.size()) >= std::max(0LL, limit)) break;
    result.push_back({{"term", term}, {"count", count}});
  }
  return result;
}

json vod_quality_audit(store::Db& db, bool sync) {
  if (sync) store::sync_stream_sessions(db);
  json audit = json::object();
  audit["vod_total"] = scalar_count(db, "SELECT COUNT(*) FROM twitch_videos");
  audit["vod_archive_total"] = scalar_count(db, "SELECT COUNT(*) FROM twitch_videos WHERE video_type = 'archive'");
  audit["vod_skeleton_sessions"] =
      scalar_count(db,
                   "SELECT COUNT(*) FROM twitch_videos v JOIN stream_sessions ss ON ss.stream_id = v.local_stream_id"
                   " WHERE v.video_type = 'archive'");
  audit["vod_missing_started_at"] =
      scalar_count(db, "SELECT COUNT(*) FROM twitch_videos WHERE COALESCE(created_at, '') = ''");
  audit["vod_missing_duration"] = scalar_count(db, "SELECT COUNT(*) FROM twitch_videos WHERE duration_seconds IS NULL");
  const auto ids = own_ids(db);
  if (ids.empty()) {
    audit["vod_other_channel"] = 0;
  } else {
    const Value first(ids[0]);
    const Value second(ids.size() > 1 ? ids[1] : ids[0]);
    const Value params[] = {first, second};
    audit["vod_other_channel"] =
        scalar_count(db,
                     "SELECT COUNT(*) FROM twitch_videos WHERE COALESCE(broadcaster_id, '') <> ''"
                     " AND broadcaster_id NOT IN (?1, ?2)",
                     params);
  }
  audit["vod_unknown_channel"] =
      scalar_count(db, "SELECT COUNT(*) FROM twitch_videos WHERE COALESCE(broadcaster_id, '') = ''");
  audit["vod_non_archive_not_session"] =
      scalar_count(db,
                   "SELECT COUNT(*) FROM twitch_videos WHERE COALESCE(video_type, '') <> 'archive'"
                   " AND COALESCE(local_stream_id, '') = ''");
  audit["vod_non_archive_with_session"] =
      scalar_count(db,
                   "SELECT COUNT(*) FROM twitch_videos WHERE COALESCE(video_type, '') <> 'archive'"
                   " AND COALESCE(local_stream_id, '') <> ''");
  audit["vod_sessions_with_avg_or_peak"] = vod_sessions_with_unbacked_viewer_figures(db);
  audit["vod_sessions_with_chat_metrics"] = scalar_count(
      db,
      "SELECT COUNT(*) FROM stream_sessions ss JOIN twitch_videos v"
      " ON v.local_stream_id = ss.stream_id AND v.video_type = 'archive'"
      " WHERE ss.chat_count IS NOT NULL OR ss.unique_chatters IS NOT NULL OR ss.messages_per_minute IS NOT NULL"
      " OR ss.first_15min_chat_count IS NOT NULL OR ss.first_15min_unique_chatters IS NOT NULL");
  audit["market_stream_sessions"] =
      scalar_count(db,
                   "SELECT COUNT(*) FROM stream_sessions ss CROSS JOIN streams s ON s.id = ss.stream_id"
                   " WHERE s.source_name = 'twitch_helix'");
  audit["stream_sessions_without_metrics"] = scalar_count(
      db,
      "SELECT COUNT(*) FROM stream_sessions WHERE avg_viewers IS NULL AND peak_viewers IS NULL"
      " AND chat_count IS NULL AND unique_chatters IS NULL AND messages_per_minute IS NULL"
      " AND first_15min_chat_count IS NULL AND first_15min_unique_chatters IS NULL");

  const auto duration = db.query_one(
      "SELECT MIN(duration_seconds) AS min_seconds, AVG(duration_seconds) AS avg_seconds,"
      " MAX(duration_seconds) AS max_seconds FROM twitch_videos"
      " WHERE video_type = 'archive' AND duration_seconds IS NOT NULL");
  audit["duration"] = {{"min_seconds", (*duration)["min_seconds"].to_json()},
                       {"avg_seconds", (*duration)["avg_seconds"].to_json()},
                       {"max_seconds", (*duration)["max_seconds"].to_json()}};

  json recent = json::array();
  for (const store::Row& row : db.query(
           "SELECT title, created_at, duration_seconds, view_count FROM twitch_videos WHERE video_type = 'archive'"
           " ORDER BY created_at DESC, id DESC LIMIT 12")) {
    recent.push_back(row.to_json());
  }
  audit["recent_titles"] = recent;

  // Groups of titles equal without case: the newest video's title stands for each.
  struct Group {
    std::string title;
    long long count = 0;
    std::size_t newest_rank = 0;
  };
  std::vector<Group> groups;
  std::unordered_map<std::string, std::size_t> group_of;
  std::size_t rank = 0;
  for (const store::Row& row : db.query(
           "SELECT title FROM twitch_videos WHERE video_type = 'archive' AND title IS NOT NULL"
           " ORDER BY created_at DESC, id DESC")) {
    const std::string& title = row["title"].as_text();
    const std::string key = platform::lower(title);
    const auto found = group_of.find(key);
    if (found == group_of.end()) {
      group_of.emplace(key, groups.size());
      groups.push_back({title, 1, rank});
    } else {
      ++groups[found->second].count;
    }
    ++rank;
  }
  std::stable_sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) {
    if (a.count != b.count) return a.count > b.count;
    return a.newest_rank < b.newest_rank;
  });
  json repeated = json::array();
  for (const Group& group : groups) {
    if (group.count < 2 || repeated.size() >= 10) break;
    repeated.push_back({{"title", group.title}, {"count", group.count}});
  }
  audit["repeated_titles"] = repeated;
  audit["title_terms"] = title_terms(recent, db);
  return audit;
}

std::string vod_quality_report(store::Db& db, long long limit, bool sync) {
  const json audit = vod_quality_audit(db, sync);
  std::vector<std::string> lines = {"# Corvane VOD Quality Audit", ""};
  std::vector<std::string> counts;
  for (std::string_view key : VOD_AUDIT_COUNT_KEYS) {
    counts.push_back(std::string(key) + ": " + report_value(audit[std::string(key)]));
  }
  append_list_section(lines, "## Counts", counts);

  auto section = [&lines](const std::string& heading, const std::vector<std::string>& items,
                          const std::string& empty_sentence) {
    lines.push_back(heading);
    lines.emplace_back();
    if (items.empty()) lines.push_back(empty_sentence);
    for (const std::string& item : items) lines.push_back("- " + item);
    lines.emplace_back();
  };
  const json& duration = audit["duration"];
  std::vector<std::string> durations;
  if (!duration["min_seconds"].is_null()) {
    for (const auto& [label, key] : {std::pair{"min", "min_seconds"}, {"avg", "avg_seconds"}, {"max", "max_seconds"}}) {
      durations.push_back(std::string(label) + ": " + format_duration(duration[key]).value_or("unknown"));
    }
  }
  section("## Duration", durations, "No archive VOD durations are stored yet.");

  std::vector<std::string> repeated;
  for (const json& group : audit["repeated_titles"]) {
    repeated.push_back(report_value(group["title"], "untitled") + ": " + report_value(group["count"]));
  }
  section("## Repeated Titles", repeated, "No repeated archive titles found.");

  std::vector<std::string> terms;
  for (const json& term : audit["title_terms"]) {
    terms.push_back(term["term"].get<std::string>() + "=" + report_value(term["count"]));
  }
  section("## Title Terms", terms.empty() ? std::vector<std::string>{} : std::vector<std::string>{join(terms, ", ")},
          "No title terms available.");

  std::vector<std::string> recent;
  for (const json& video : audit["recent_titles"]) {
    if (static_cast<long long>(recent.size()) >= std::min(std::max(0LL, limit), 12LL)) break;
    const json& title = video["title"];
    const json& created = video["created_at"];
    recent.push_back(
        (created.is_string() && !created.get<std::string>().empty() ? created.get<std::string>()
                                                                    : std::string("unknown time")) +
        ": " + (title.is_string() && !title.get<std::string>().empty() ? title.get<std::string>() : "untitled") +
        " (duration=" + format_duration(video["duration_seconds"]).value_or("unknown") +
        ", vod_views=" + report_value(video["view_count"], "unknown") + ")");
  }
  section("## Recent Archive Titles", recent, "No archive VOD titles stored yet.");
  return markdown_text(lines);
}

}  // namespace corvane::reports
