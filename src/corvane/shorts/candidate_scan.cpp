#include <algorithm>
#include <cmath>

#include "corvane/platform/unicode.h"
#include "corvane/shorts/candidate_ranking.h"
#include "corvane/shorts/candidate_signals.h"
#include "corvane/shorts/candidates.h"
#include "corvane/shorts/content_summary.h"
#include "corvane/shorts/review_score.h"
#include "corvane/shorts/transcript_alignment.h"
#include "corvane/store/ids.h"
#include "corvane/store/json.h"
#include "corvane/store/values.h"

namespace corvane::shorts {
namespace {

using nlohmann::json;
using store::json_member;
using store::Value;

std::string text_of(const Value& value) { return value.is_text() ? value.as_text() : std::string(); }
std::string text_of(const json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

bool blank(const Value& value) { return platform::strip(text_of(value)).empty(); }

json evidence_of(const Value& text) {
  json evidence = store::json_loads(text.text_or_null(), json::object());
  return evidence.is_object() ? evidence : json::object();
}

double number_or(const json& value, double fallback) {
  return value.is_number() && std::isfinite(value.get<double>()) ? value.get<double>() : fallback;
}

// Kept statuses first, then newest update.
constexpr const char* PREFERENCE_ORDER =
    " ORDER BY CASE status WHEN 'selected' THEN 0 WHEN 'rendered' THEN 1 WHEN 'published' THEN 2"
    " WHEN 'rejected' THEN 3 ELSE 4 END, updated_at DESC, id DESC";

struct StoredRow {
  std::string id;
  std::string status;
  json evidence;
  double start = 0;
  double end = 0;
};

StoredRow stored_row(const store::Row& row) {
  return {text_of(row["id"]), text_of(row["status"]), evidence_of(row["evidence_json"]),
          row["start_offset_seconds"].as_double(), row["end_offset_seconds"].as_double()};
}

std::optional<StoredRow> row_at_interval(store::Db& db, std::string_view video_id, const std::string& kind,
                                         double start, double end) {
  auto row = db.query_one(
      "SELECT id, status, evidence_json, start_offset_seconds, end_offset_seconds FROM short_candidates"
      " WHERE twitch_video_id = ? AND source_kind = ? AND start_offset_seconds = ? AND end_offset_seconds = ?",
      {std::string(video_id), kind, start, end});
  if (!row) return std::nullopt;
  return stored_row(*row);
}

// Moves a continued row to the new interval; a row already holding that interval
// (a concurrent scan) is continued instead.
StoredRow move_interval(store::Db& db, std::string_view video_id, const std::string& kind, StoredRow found,
                        double start, double end) {
  try {
    db.execute("UPDATE short_candidates SET start_offset_seconds = ?, end_offset_seconds = ? WHERE id = ?",
               {start, end, found.id});
  } catch (const store::StoreError& error) {
    if (error.code() != SQLITE_CONSTRAINT) throw;
    if (auto other = row_at_interval(db, video_id, kind, start, end)) return *other;
    throw;
  }
  found.start = start;
  found.end = end;
  return found;
}

std::optional<StoredRow> continued_row(store::Db& db, std::string_view video_id, json& candidate) {
  const std::string kind = text_of(json_member(candidate, "source_kind"));
  const double start = candidate["start_offset_seconds"].get<double>();
  const double end = candidate["end_offset_seconds"].get<double>();
  if (auto same = row_at_interval(db, video_id, kind, start, end)) return same;

  if (kind == "viewer_clip") {
    const json& clip = json_member(candidate, "source_clip_id");
    if (!clip.is_string()) return std::nullopt;
    auto row = db.query_one(std::string("SELECT id, status, evidence_json, start_offset_seconds, end_offset_seconds"
                                        " FROM short_candidates WHERE twitch_video_id = ? AND source_clip_id = ?") +
                                PREFERENCE_ORDER,
                            {std::string(video_id), clip.get<std::string>()});
    if (!row) return std::nullopt;
    return move_interval(db, video_id, kind, stored_row(*row), start, end);
  }
  if (kind == "chat_peak") {
    const auto bucket = store::safe_int(json_member(json_member(candidate, "evidence"), "bucket_start_seconds"));
    if (!bucket) return std::nullopt;
    for (const auto& row : db.query(std::string("SELECT id, status, evidence_json, start_offset_seconds,"
                                                " end_offset_seconds FROM short_candidates"
                                                " WHERE twitch_video_id = ? AND source_kind = 'chat_peak'") +
                                        PREFERENCE_ORDER,
                                    {std::string(video_id)})) {
      StoredRow found = stored_row(row);
      if (store::safe_int(json_member(found.evidence, "bucket_start_seconds")) != bucket) continue;
      if (found.status == "selected" || found.status == "rendered" || found.status == "published") {
        // The streamer already works on this cut: keep its interval.
        candidate["start_offset_seconds"] = found.start;
        candidate["end_offset_seconds"] = found.end;
        candidate["evidence"]["timing_update_deferred_status"] = found.status;
        return found;
      }
      return move_interval(db, video_id, kind, std::move(found), start, end);
    }
  }
  return std::nullopt;
}

json nullable_text(const json& value) { return value.is_string() ? value : json(nullptr); }

}  // namespace

bool is_kept_candidate_status(std::string_view status) {
  return status == "selected" || status == "rejected" || status == "rendered" || status == "published";
}

std::int64_t supersede_expired_candidates(store::Db& db, const store::Instant& cutoff) {
  const std::int64_t cutoff_micros = store::epoch_micros(cutoff);
  std::vector<std::string> expired;
  for (const auto& row : db.query(
           "SELECT c.id, v.created_at FROM short_candidates c JOIN twitch_videos v ON v.video_id = c.twitch_video_id"
           " WHERE c.status = 'proposed'")) {
    const auto created = store::parse_datetime(text_of(row["created_at"]));
    if (created && store::epoch_micros(*created) < cutoff_micros) expired.push_back(text_of(row["id"]));
  }
  const std::string now = store::now_iso();
  std::int64_t changed = 0;
  for (const auto& id : expired) {
    changed += db.execute(
        "UPDATE short_candidates SET status = 'superseded', updated_at = ? WHERE id = ? AND status = 'proposed'",
        {now, id});
  }
  return changed;
}

std::int64_t defer_active_stream_candidates(store::Db& db) {
  return db.execute(
      "UPDATE short_candidates SET status = 'superseded', updated_at = ? WHERE status = 'proposed' AND stream_id IN"
      " (SELECT id FROM streams WHERE platform = 'twitch' AND (ended_at IS NULL OR TRIM(ended_at) = ''))",
      {store::now_iso()});
}

std::vector<json> recent_own_videos(store::Db& db, const store::Instant& cutoff, int limit) {
  std::vector<json> videos;
  if (limit <= 0) return videos;
  const std::int64_t cutoff_micros = store::epoch_micros(cutoff);
  for (const auto& row : db.query(
           "SELECT v.video_id, v.local_stream_id, v.title, v.url, v.created_at, v.duration_seconds, v.view_count,"
           " s.id AS stream_row, s.started_at AS stream_started_at, s.ended_at AS stream_ended_at,"
           " s.category AS stream_category, ss.chat_coverage_status"
           " FROM twitch_videos v LEFT JOIN streams s ON s.id = v.local_stream_id"
           " LEFT JOIN stream_sessions ss ON ss.stream_id = v.local_stream_id"
           " WHERE v.video_type = 'archive' AND v.created_at IS NOT NULL AND TRIM(v.created_at) != ''"
           " AND v.duration_seconds IS NOT NULL ORDER BY v.created_at DESC, v.id DESC LIMIT ?",
           {static_cast<std::int64_t>(limit) * 3})) {
    if (static_cast<int>(videos.size()) >= limit) break;
    const auto created = store::parse_datetime(text_of(row["created_at"]));
    if (!created || store::epoch_micros(*created) < cutoff_micros) continue;
    if (blank(row["local_stream_id"]) || row["stream_row"].is_null() || blank(row["stream_ended_at"])) continue;
    videos.push_back(json{
        {"video_id", row["video_id"].to_json()},
        {"local_stream_id", row["local_stream_id"].to_json()},
        {"title", row["title"].to_json()},
        {"url", row["url"].to_json()},
        {"created_at", row["created_at"].to_json()},
        {"duration_seconds", row["duration_seconds"].to_json()},
        {"view_count", row["view_count"].to_json()},
        {"stream_started_at", row["stream_started_at"].to_json()},
        {"stream_ended_at", row["stream_ended_at"].to_json()},
        {"stream_category", row["stream_category"].to_json()},
        {"chat_coverage_status", row["chat_coverage_status"].to_json()},
    });
  }
  return videos;
}

json inherited_speech_transcript(store::Db& db, std::string_view video_id, std::string_view candidate_id,
                                 const json& candidate, const json& evidence) {
  const json clip_id = existing_candidate_clip_id(candidate, evidence);
  if (!clip_id.is_string()) return nullptr;
  for (const auto& row : db.query(
           "SELECT id, evidence_json FROM short_candidates WHERE twitch_video_id = ? AND id != ?"
           " ORDER BY updated_at DESC, id DESC",
           {std::string(video_id), std::string(candidate_id)})) {
    const json source = evidence_of(row["evidence_json"]);
    const json& transcript = json_member(source, "speech_transcript");
    if (!transcript.is_object() || json_member(transcript, "status") != "observed") continue;
    if (std::string(platform::strip(text_of(json_member(transcript, "clip_id")))) != clip_id.get<std::string>()) {
      continue;
    }
    const std::string text = platform::collapse_whitespace(text_of(json_member(transcript, "text")));
    if (text.empty()) continue;
    json copy = transcript;
    copy["context_alignment"] = transcript_chat_alignment(text, text_of(json_member(candidate, "transcript_preview")));
    copy["title_alignment"] = transcript_chat_alignment(text, text_of(json_member(candidate, "title")));
    copy["inherited_from_candidate_id"] = text_of(row["id"]);
    copy["inherited_at"] = store::now_iso();
    return copy;
  }
  return nullptr;
}

std::vector<json> persist_candidates(store::Db& db, std::string_view video_id, std::vector<json> candidates) {
  const std::string now = store::now_iso();
  db.execute("UPDATE short_candidates SET status = 'superseded', updated_at = ?"
             " WHERE twitch_video_id = ? AND status = 'proposed'",
             {now, std::string(video_id)});
  std::vector<json> stored;
  for (auto& candidate : candidates) {
    candidate["start_offset_seconds"] = store::round_to(number_or(candidate["start_offset_seconds"], 0.0), 3);
    candidate["end_offset_seconds"] = store::round_to(number_or(candidate["end_offset_seconds"], 0.0), 3);
    if (!candidate["evidence"].is_object()) candidate["evidence"] = json::object();
    const std::string kind = text_of(json_member(candidate, "source_kind"));

    const auto found = continued_row(db, video_id, candidate);
    const std::string id = found ? found->id : store::new_id("short");
    json& evidence = candidate["evidence"];
    if (found) {
      for (const char* key : {"speech_transcript", "speech_transcription_error", "media_signals",
                              "conversation_card_match"}) {
        if (!evidence.contains(key) && found->evidence.contains(key)) evidence[key] = found->evidence[key];
      }
    }
    const double start = candidate["start_offset_seconds"].get<double>();
    const double end = candidate["end_offset_seconds"].get<double>();
    // What the row at the interval already learnt about the speech wins over this scan.
    const auto existing = row_at_interval(db, video_id, kind, start, end);
    const json* stored_transcript = existing ? &json_member(existing->evidence, "speech_transcript") : nullptr;
    const json* stored_error = existing ? &json_member(existing->evidence, "speech_transcription_error") : nullptr;
    if (stored_transcript && stored_transcript->is_object()) {
      evidence["speech_transcript"] = *stored_transcript;
      evidence.erase("speech_transcription_error");
    } else if (stored_error && stored_error->is_object()) {
      evidence["speech_transcription_error"] = *stored_error;
      evidence.erase("speech_transcript");
    }
    if (!evidence.contains("speech_transcript") && !evidence.contains("speech_transcription_error")) {
      json inherited = inherited_speech_transcript(db, video_id, id, candidate, evidence);
      if (!inherited.is_null()) evidence["speech_transcript"] = std::move(inherited);
    }
    evidence["explainable_score"] = explainable_short_score(candidate);
    const std::string status = found && is_kept_candidate_status(found->status) ? found->status : "proposed";

    db.execute(
        "INSERT INTO short_candidates (id, twitch_video_id, stream_id, source_kind, source_clip_id,"
        " start_offset_seconds, end_offset_seconds, score, confidence, title, reason, transcript_preview,"
        " evidence_json, data_quality, status, created_at, updated_at)"
        " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"
        " ON CONFLICT (twitch_video_id, source_kind, start_offset_seconds, end_offset_seconds) DO UPDATE SET"
        " stream_id = excluded.stream_id, source_clip_id = excluded.source_clip_id, score = excluded.score,"
        " confidence = excluded.confidence, title = excluded.title, reason = excluded.reason,"
        " transcript_preview = excluded.transcript_preview, data_quality = excluded.data_quality,"
        " updated_at = excluded.updated_at, evidence_json = excluded.evidence_json,"
        " status = CASE WHEN short_candidates.status IN ('selected', 'rejected', 'rendered', 'published')"
        " THEN short_candidates.status ELSE 'proposed' END",
        {id, std::string(video_id), Value(nullable_text(json_member(candidate, "stream_id"))), kind,
         Value(nullable_text(json_member(candidate, "source_clip_id"))), start, end,
         Value(json_member(candidate, "score")), Value(json_member(candidate, "confidence")),
         text_of(json_member(candidate, "title")), Value(nullable_text(json_member(candidate, "reason"))),
         Value(nullable_text(json_member(candidate, "transcript_preview"))), store::json_dumps(evidence),
         text_of(json_member(candidate, "data_quality")).empty() ? std::string("low")
                                                                 : text_of(json_member(candidate, "data_quality")),
         status, now, now});
    json result = candidate;
    result["id"] = id;
    result["twitch_video_id"] = std::string(video_id);
    result["status"] = status;
    if (auto row = db.query_one("SELECT id, status FROM short_candidates WHERE twitch_video_id = ? AND"
                                " source_kind = ? AND start_offset_seconds = ? AND end_offset_seconds = ?",
                                {std::string(video_id), kind, start, end})) {
      result["id"] = text_of((*row)["id"]);
      result["status"] = text_of((*row)["status"]);
    }
    stored.push_back(std::move(result));
  }
  return stored;
}

json scan_candidates(store::Db& db, int days, int per_video, int video_limit) {
  const store::Instant cutoff = store::add_seconds(store::now_utc(), -86400.0 * std::max(1, days));
  const std::int64_t expired = supersede_expired_candidates(db, cutoff);
  const std::int64_t deferred = defer_active_stream_candidates(db);
  json video_ids = json::array();
  json stored = json::array();
  const auto videos = recent_own_videos(db, cutoff, video_limit);
  for (const auto& video : videos) {
    const std::string video_id = text_of(json_member(video, "video_id"));
    video_ids.push_back(video_id);
    std::vector<json> found = clip_signal_candidates(db, video);
    for (auto& peak : chat_peak_candidates(db, video)) found.push_back(std::move(peak));
    apply_short_outcome_history(db, found, text_of(json_member(video, "stream_category")));
    std::vector<json> chosen = select_per_video_candidates(merge_overlapping_candidates(found), per_video);
    for (auto& candidate : chosen) candidate.update(candidate_content_summary(candidate));
    for (auto& item : persist_candidates(db, video_id, std::move(chosen))) stored.push_back(std::move(item));
  }
  db.commit();
  return {
      {"status", "ok"},
      {"videos_scanned", videos.size()},
      {"video_ids", video_ids},
      {"candidates", stored},
      {"candidate_count", stored.size()},
      {"expired_candidates_superseded", expired},
      {"active_candidates_deferred", deferred},
  };
}

}  // namespace corvane::shorts
