#include "corvane/shorts/candidate_signals.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <string>

#include <fmt/format.h>

#include "corvane/platform/unicode.h"
#include "corvane/shorts/chat_phrases.h"
#include "corvane/shorts/chat_text.h"
#include "corvane/shorts/review_score.h"
#include "corvane/store/timeutil.h"
#include "corvane/store/values.h"

namespace corvane::shorts {
namespace {

using nlohmann::json;
using store::json_member;
using store::round_to;

std::optional<double> number_of(const json& value) {
  if (value.is_number()) {
    const double v = value.get<double>();
    if (std::isfinite(v)) return v;
  }
  return std::nullopt;
}

std::optional<double> number_of(const store::Value& value) {
  if (value.is_integer() || value.is_real()) return value.as_double();
  if (value.is_text()) {
    const std::string text(platform::strip(value.as_text()));
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (end == text.c_str() + text.size() && std::isfinite(v)) return v;
  }
  return std::nullopt;
}

std::optional<std::int64_t> whole_of(const store::Value& value) {
  if (value.is_integer()) return value.as_int();
  if (value.is_real() && std::isfinite(value.as_double())) return static_cast<std::int64_t>(value.as_double());
  if (value.is_text()) {
    if (auto parsed = store::safe_int(json(value.as_text()))) return *parsed;
  }
  return std::nullopt;
}

std::string text_of(const json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

std::string text_of(const store::Value& value) {
  if (value.is_text()) return value.as_text();
  if (value.is_integer()) return std::to_string(value.as_int());
  return {};
}

json text_or_null(const store::Value& value) {
  if (value.is_null()) return nullptr;
  return text_of(value);
}

constexpr const char* CLAMP_SENTENCE = " VOD報告位置が総尺末尾だったため、確認位置だけ素材尺分戻しています。";

}  // namespace

double median_of(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  if (values.size() % 2 == 1) return values[mid];
  return (values[mid - 1] + values[mid]) / 2.0;
}

std::vector<json> clip_signal_candidates(store::Db& db, const json& video) {
  std::vector<json> out;
  const std::string video_id = text_of(json_member(video, "video_id"));
  if (video_id.empty()) return out;
  const double duration = number_of(json_member(video, "duration_seconds")).value_or(0.0);
  const auto rows = db.query(
      "SELECT id, platform_clip_id, title, url, creator_name, view_count, created_at, duration, vod_offset "
      "FROM clips WHERE video_id = ? AND vod_offset IS NOT NULL AND duration IS NOT NULL "
      "ORDER BY (view_count IS NULL), view_count DESC, created_at DESC LIMIT 20",
      {video_id});

  if (rows.empty()) return out;
  std::int64_t observed = 0;
  for (const auto& row : rows) {
    if (whole_of(row["view_count"])) ++observed;
  }
  const ChatContext context = video_chat_context(db, video);

  std::int64_t rank_counter = 0;
  for (const auto& row : rows) {
    const auto views = whole_of(row["view_count"]);
    json rank = nullptr;
    if (views) rank = ++rank_counter;
    const auto position = number_of(row["vod_offset"]);
    const auto clip_duration = number_of(row["duration"]);
    if (!position || !clip_duration) continue;

    const double reported_start = std::max(0.0, *position);
    const double length = clamp(*clip_duration, MIN_CLIP_SECONDS, MAX_CLIP_SECONDS);
    double start = reported_start;
    double end = start + length;
    if (duration > 0) end = std::min(end, duration);
    std::string position_status = "reported";
    if (duration >= MIN_CLIP_SECONDS && end - start < MIN_CLIP_SECONDS && reported_start >= duration) {
      start = std::max(0.0, duration - length);
      end = std::min(start + length, duration);
      position_status = "clamped_to_video_end";
    }
    if (end - start < MIN_CLIP_SECONDS) continue;

    const double view_strength =
        views ? std::min(1.0, std::log10(std::max<double>(1.0, static_cast<double>(*views)) + 1.0) / 4.0) : 0.0;
    double rank_bonus = 0.0;
    if (rank == 1) rank_bonus = 0.04;
    if (rank == 2) rank_bonus = 0.02;
    const double score = round_to(std::min(0.99, 0.62 + 0.33 * view_strength + rank_bonus), 4);

    std::string title = clean_candidate_title(text_of(row["title"]));
    if (title.empty()) title = "視聴者Clip " + format_offset(start);

    std::string reason;
    if (views) {
      reason = fmt::format("視聴者が作成したTwitch Clip。再生数は{}件。取得済みの同配信クリップ{}件中、再生数第{}位。",
                           *views, observed, rank.get<std::int64_t>());
    } else {
      reason = "視聴者が作成したTwitch Clip。再生数は未取得。";
    }
    if (position_status == "clamped_to_video_end") reason += CLAMP_SENTENCE;

    json evidence = {
        {"sources", json::array({"twitch_clip"})},
        {"clip_id", text_or_null(row["platform_clip_id"])},
        {"clip_url", text_or_null(row["url"])},
        {"creator_name", text_or_null(row["creator_name"])},
        {"view_count", views ? json(*views) : json(nullptr)},
        {"stream_clip_rank", rank},
        {"stream_clip_observed_count", observed},
        {"stream_clip_ranking_scope", "twitch_video"},
        {"reported_vod_offset_seconds", reported_start},
        {"vod_position_status", position_status},
        {"created_at", text_or_null(row["created_at"])},
    };
    out.push_back(json{
        {"stream_id", json_member(video, "local_stream_id")},
        {"source_kind", "viewer_clip"},
        {"source_clip_id", text_or_null(row["id"])},
        {"start_offset_seconds", start},
        {"end_offset_seconds", end},
        {"score", score},
        {"confidence", views ? 0.82 : 0.68},
        {"title", title},
        {"reason", reason},
        {"transcript_preview", chat_context_preview(context, start, end)},
        {"data_quality", views ? "high" : "medium"},
        {"evidence", std::move(evidence)},
    });
  }
  return out;
}

ChatPeakScore chat_peak_signal_score(std::int64_t message_count, std::int64_t unique_chatters,
                                     std::int64_t reaction_count, double bucket_median) {
  const double messages = static_cast<double>(message_count);
  const double ratio = messages / std::max(1.0, bucket_median);
  const double raw = 0.34 * std::log1p(messages) + 0.30 * std::log1p(static_cast<double>(unique_chatters)) +
                     0.24 * std::log1p(static_cast<double>(reaction_count)) + 0.12 * std::min(5.0, ratio);
  const double normalized = clamp(raw / CHAT_PEAK_REFERENCE_RAW_SCORE, 0.0, 1.0);
  return {round_to(raw, 4), round_to(normalized, 4), round_to(0.48 + 0.37 * normalized, 4)};
}

namespace {

struct Bucket {
  std::int64_t start = 0;
  std::int64_t messages = 0;
  std::set<std::string> chatters;
  std::int64_t reactions = 0;
  std::vector<std::string> texts;
  std::int64_t emote_filtered = 0;
};

std::string first_identity(const store::Row& row) {
  for (const char* column : {"user_id", "user_login", "display_name"}) {
    std::string value(platform::strip(text_of(row[column])));
    if (!value.empty()) return value;
  }
  return {};
}

}  // namespace

std::vector<json> chat_peak_candidates(store::Db& db, const json& video) {
  std::vector<json> out;
  const std::string stream_id = text_of(json_member(video, "local_stream_id"));
  const double duration = number_of(json_member(video, "duration_seconds")).value_or(0.0);
  if (stream_id.empty() || !(duration > 0)) return out;
  std::optional<store::Instant> start = store::parse_datetime(text_of(json_member(video, "stream_started_at")));
  if (!start) start = store::parse_datetime(text_of(json_member(video, "created_at")));
  if (!start) return out;

  // A send time without an offset is read as UTC, as the store's time reader does.
  std::map<std::int64_t, Bucket> buckets;
  std::vector<std::pair<double, std::size_t>> order;
  const auto rows = db.query(
      "SELECT user_id, user_login, display_name, body, emotes_json, raw_json, sent_at "
      "FROM chat_messages WHERE stream_id = ? ORDER BY sent_at, id",
      {stream_id});
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto sent = store::parse_datetime(text_of(rows[i]["sent_at"]));
    if (!sent) continue;
    const double offset = store::seconds_between(*start, *sent);
    if (offset < 0 || offset > duration) continue;
    order.emplace_back(offset, i);
  }
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [offset, index] : order) {
    const auto& row = rows[index];
    const auto bucket_start = static_cast<std::int64_t>(std::floor(offset / 10.0)) * 10;
    Bucket& bucket = buckets[bucket_start];
    bucket.start = bucket_start;
    ++bucket.messages;
    if (std::string who = first_identity(row); !who.empty()) bucket.chatters.insert(std::move(who));
    const std::string body = text_of(row["body"]);
    const std::string trimmed(platform::strip(body));
    if (has_reaction_word(trimmed)) ++bucket.reactions;
    if (trimmed.empty()) continue;
    std::string cleaned = chat_candidate_text(body, text_of(row["emotes_json"]), text_of(row["raw_json"]));
    if (cleaned != trimmed) ++bucket.emote_filtered;
    if (!cleaned.empty()) bucket.texts.push_back(std::move(cleaned));
  }
  if (buckets.empty()) return out;

  std::vector<double> counts;
  for (const auto& [key, bucket] : buckets) counts.push_back(static_cast<double>(bucket.messages));
  const double baseline = median_of(counts);
  std::string coverage = text_of(json_member(video, "chat_coverage_status"));
  if (coverage.empty()) coverage = "unknown";
  const auto needed = static_cast<std::int64_t>(std::max(4.0, std::ceil(1.5 * std::max(1.0, baseline))));

  struct Eligible {
    const Bucket* bucket;
    ChatPeakScore score;
  };
  std::vector<Eligible> eligible;
  for (const auto& [key, bucket] : buckets) {
    const double centre = static_cast<double>(bucket.start) + 5.0;
    const double remaining = duration - centre;
    if (!(remaining > 60.0)) continue;
    if (remaining <= 120.0) {
      const auto distinct = unique_texts(bucket.texts);
      const auto n = static_cast<double>(distinct.size());
      const auto lively = std::count_if(distinct.begin(), distinct.end(),
                                        [](const std::string& text) { return !is_generic_outro(text); });
      if (static_cast<double>(lively) < std::max(2.0, std::ceil(0.35 * n))) continue;
    }
    if (bucket.messages < needed) continue;
    if (bucket.chatters.size() < 2 && bucket.reactions < 2) continue;
    eligible.push_back({&bucket, chat_peak_signal_score(bucket.messages, static_cast<std::int64_t>(bucket.chatters.size()),
                                                        bucket.reactions, baseline)});
  }
  std::stable_sort(eligible.begin(), eligible.end(), [](const Eligible& a, const Eligible& b) {
    if (a.score.raw_score != b.score.raw_score) return a.score.raw_score > b.score.raw_score;
    return a.bucket->start > b.bucket->start;
  });

  std::vector<double> taken;
  for (const auto& item : eligible) {
    if (taken.size() >= 8) break;
    const Bucket& bucket = *item.bucket;
    const double centre = static_cast<double>(bucket.start) + 5.0;
    const bool too_close = std::any_of(taken.begin(), taken.end(), [&](double other) {
      return std::fabs(centre - other) < DEFAULT_CLIP_SECONDS;
    });
    if (too_close) continue;
    taken.push_back(centre);

    const double window_start =
        std::max(0.0, static_cast<double>(bucket.start) - CHAT_PEAK_REACTION_LOOKBACK_SECONDS);
    const double window_end = window_start + DEFAULT_CLIP_SECONDS;
    const auto distinct = unique_texts(bucket.texts);
    std::string preview;
    for (std::size_t i = 0; i < distinct.size() && i < 8; ++i) {
      if (!preview.empty()) preview += " / ";
      preview += distinct[i];
    }
    json preview_value = nullptr;
    if (!preview.empty()) preview_value = std::string(platform::truncate_code_points(preview, 800));
    const auto chatters = static_cast<std::int64_t>(bucket.chatters.size());

    std::string reason = fmt::format("10秒間にコメント{}件、ユニーク{}人、強い反応語{}件。非空バケット中央値は{:.1f}件。",
                                     bucket.messages, chatters, bucket.reactions, baseline);
    std::string data_quality = "low";
    if (coverage == "full") data_quality = "high";
    if (coverage == "summary") data_quality = "medium";
    json evidence = {
        {"sources", json::array({"linked_chat"})},
        {"bucket_start_seconds", bucket.start},
        {"reaction_lookback_seconds", CHAT_PEAK_REACTION_LOOKBACK_SECONDS},
        {"timing_basis", "chat_reaction_with_lookback"},
        {"timing_confidence", "provisional"},
        {"message_count", bucket.messages},
        {"unique_chatters", chatters},
        {"reaction_count", bucket.reactions},
        {"emote_filtered_message_count", bucket.emote_filtered},
        {"nonempty_bucket_median", baseline},
        {"chat_coverage_status", coverage},
        {"peak_raw_score", item.score.raw_score},
        {"peak_normalized_score", item.score.normalized_score},
    };
    out.push_back(json{
        {"stream_id", stream_id},
        {"source_kind", "chat_peak"},
        {"source_clip_id", nullptr},
        {"start_offset_seconds", window_start},
        {"end_offset_seconds", window_end},
        {"score", item.score.score},
        {"confidence", (coverage == "full" || coverage == "summary") ? 0.75 : 0.52},
        {"title", chat_peak_title(bucket.texts, centre)},
        {"reason", reason},
        {"transcript_preview", preview_value},
        {"data_quality", data_quality},
        {"evidence", std::move(evidence)},
    });
  }
  return out;
}

}  // namespace corvane::shorts
