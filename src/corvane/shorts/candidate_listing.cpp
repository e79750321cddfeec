#include <algorithm>
#include <cmath>
#include <set>

#include "corvane/platform/unicode.h"
#include "corvane/shorts/candidates.h"
#include "corvane/shorts/content_summary.h"
#include "corvane/shorts/errors.h"
#include "corvane/shorts/review_score.h"
#include "corvane/store/json.h"
#include "corvane/store/timeutil.h"
#include "corvane/store/values.h"

namespace corvane::shorts {
namespace {

using nlohmann::json;
using store::json_member;
using store::Value;

std::string text_of(const json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

std::optional<double> number_of(const json& value) {
  if (value.is_number() && std::isfinite(value.get<double>())) return value.get<double>();
  return std::nullopt;
}

}  // namespace

json list_candidates(store::Db& db, const std::vector<std::string>& statuses, int limit,
                     const std::vector<std::string>& exclude_review_statuses,
                     std::optional<double> minimum_review_score) {
  std::vector<Value> params;
  std::set<std::string> seen;
  std::string placeholders;
  for (const auto& status : statuses) {
    std::string wanted(platform::strip(status));
    if (wanted.empty() || !seen.insert(wanted).second) continue;
    if (!placeholders.empty()) placeholders += ", ";
    placeholders += "?";
    params.emplace_back(std::move(wanted));
  }
  json out = json::array();
  if (params.empty()) return out;
  const int wanted_count = std::max(1, limit);
  params.emplace_back(static_cast<std::int64_t>(std::min(1000, std::max(100, 5 * wanted_count))));

  std::set<std::string> excluded;
  for (const auto& status : exclude_review_statuses) excluded.insert(platform::casefold(status));
  std::optional<double> minimum;
  if (minimum_review_score) minimum = clamp(*minimum_review_score, 0.0, 1.0);

  std::string sql =
      "SELECT c.*, v.title AS vod_title, v.url AS vod_url, v.created_at AS vod_created_at, v.duration_seconds,"
      " s.category AS stream_category, g.name AS clip_game_name"
      " FROM short_candidates c LEFT JOIN twitch_videos v ON v.video_id = c.twitch_video_id"
      " LEFT JOIN streams s ON s.id = c.stream_id LEFT JOIN clips cl ON cl.id = c.source_clip_id"
      " LEFT JOIN twitch_games g ON g.game_id = cl.game_id WHERE c.status IN (";
  sql += placeholders;
  sql += ") ORDER BY (c.score IS NULL), c.score DESC, c.created_at DESC LIMIT ?";
  std::vector<json> items;
  for (const auto& row : db.query(sql, store::Params(params))) {
    json item = row.to_json();
    const std::string evidence_text = text_of(item["evidence_json"]);
    item.erase("evidence_json");
    json evidence = store::json_loads(evidence_text, json::object());
    item["evidence"] = evidence.is_object() ? evidence : json::object();
    const double start = number_of(item["start_offset_seconds"]).value_or(0.0);
    item["vod_review_preroll_seconds"] = std::min(VOD_REVIEW_CONTEXT_SECONDS, start);
    item["vod_timestamp_url"] = vod_timestamp_url(item["vod_url"], std::max(0.0, start - VOD_REVIEW_CONTEXT_SECONDS));
    item.update(cached_candidate_content_summary(text_of(item["source_kind"]), text_of(item["title"]),
                                                 text_of(item["transcript_preview"]), evidence_text));
    item.update(candidate_review_score(item));
    if (excluded.count(platform::casefold(text_of(item["review_status"])))) continue;
    if (minimum) {
      const auto review = number_of(item["review_score"]);
      if (!review || *review < *minimum) continue;
    }
    items.push_back(std::move(item));
  }
  std::stable_sort(items.begin(), items.end(), [](const json& a, const json& b) {
    const auto ra = number_of(a["review_score"]), rb = number_of(b["review_score"]);
    if (ra.has_value() != rb.has_value()) return ra.has_value();
    if (ra && *ra != *rb) return *ra > *rb;
    const auto sa = number_of(a["score"]), sb = number_of(b["score"]);
    if (sa.has_value() != sb.has_value()) return sa.has_value();
    if (sa && *sa != *sb) return *sa > *sb;
    return text_of(a["created_at"]) > text_of(b["created_at"]);
  });
  for (auto& item : items) {
    if (static_cast<int>(out.size()) >= wanted_count) break;
    out.push_back(std::move(item));
  }
  return out;
}

bool reject_candidate(store::Db& db, std::string_view candidate_id, std::string_view reason,
                      std::optional<std::string> note) {
  if (std::find(SHORT_REJECTION_REASONS.begin(), SHORT_REJECTION_REASONS.end(), reason) ==
      SHORT_REJECTION_REASONS.end()) {
    std::string message = "Unsupported short rejection reason: ";
    message += reason;
    throw ShortsError(message);
  }
  Value stored_note;
  if (note) {
    const std::string trimmed(platform::truncate_code_points(platform::strip(*note), 500));
    if (!trimmed.empty()) stored_note = Value(trimmed);
  }
  const std::string now = store::now_iso();
  const std::int64_t changed = db.execute(
      "UPDATE short_candidates SET status = 'rejected', rejection_reason = ?, rejection_note = ?, rejected_at = ?,"
      " updated_at = ? WHERE id = ? AND status = 'proposed'",
      {std::string(reason), stored_note, now, now, std::string(candidate_id)});
  db.commit();
  return changed > 0;
}

namespace {

json storable(const json& value) {
  if (value.is_number_float() && !std::isfinite(value.get<double>())) return nullptr;
  if (value.is_array() || value.is_object()) {
    json out = value;
    for (auto& item : out) item = storable(item);
    return out;
  }
  return value;
}

std::string json_path(std::string_view key) {
  std::string path = "$";
  for (std::size_t start = 0;;) {
    const std::size_t dot = key.find('.', start);
    path += ".\"" + std::string(key.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start)) +
            "\"";
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return path;
}

}  // namespace

void set_candidate_evidence_keys(store::Db& db, std::string_view candidate_id,
                                 const std::vector<std::pair<std::string, json>>& keys,
                                 const std::vector<std::string>& remove) {
  std::string edited = "evidence_json";
  std::vector<Value> params;
  if (!keys.empty()) {
    edited = "json_set(" + edited;
    for (const auto& [key, value] : keys) {
      edited += ", ?, json(?)";
      params.emplace_back(json_path(key));
      params.emplace_back(store::json_dumps(storable(value)));
    }
    edited += ")";
  }
  if (!remove.empty()) {
    edited = "json_remove(" + edited;
    for (const auto& key : remove) {
      edited += ", ?";
      params.emplace_back(json_path(key));
    }
    edited += ")";
  }
  params.emplace_back(store::now_iso());
  params.emplace_back(std::string(candidate_id));
  const std::string sql = "UPDATE short_candidates SET evidence_json = " + edited +
                          ", updated_at = ? WHERE id = ? AND json_valid(evidence_json)"
                          " AND json_type(evidence_json) = 'object'";
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (db.execute(sql, store::Params(params)) > 0) return;
    // Text SQLite does not take as JSON: our reader's map of it (numbers JSON
    // cannot hold made null), else {}, written back only if nobody changed it.
    const auto row = db.query_one("SELECT evidence_json FROM short_candidates WHERE id = ?", {candidate_id});
    if (!row) return;
    const Value stored = (*row)["evidence_json"];
    json evidence = storable(store::json_loads(stored.text_or_null().value_or(""), json::object()));
    if (!evidence.is_object()) evidence = json::object();
    db.execute("UPDATE short_candidates SET evidence_json = ? WHERE id = ? AND evidence_json IS ?",
               {store::json_dumps(evidence), std::string(candidate_id), stored});
  }
}

}  // namespace corvane::shorts
