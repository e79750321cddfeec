// Metrics checkpoints of published jobs: YouTube statistics and analytics,
// TikTok's public video figures.
#include "corvane/shorts/publish_metrics.h"

#include <algorithm>

#include "corvane/platform/endpoints.h"
#include "corvane/platform/url.h"
#include "corvane/shorts/publish_clients.h"
#include "corvane/shorts/publish_jobs.h"
#include "corvane/shorts/url_parts.h"
#include "corvane/store/ids.h"
#include "corvane/store/json.h"
#include "corvane/store/missing_data.h"
#include "corvane/store/timeutil.h"
#include "corvane/store/values.h"

namespace corvane::shorts {

using detail::text;

namespace {

constexpr std::string_view kAnalyticsItem = "shorts_youtube_analytics";
constexpr std::string_view kAnalyticsSource = "youtube_analytics_api";
constexpr std::string_view kAnalyticsWhy = "Measure retention and engaged views for published YouTube Shorts.";
constexpr std::string_view kTikTokItem = "shorts_tiktok_metrics";
constexpr std::string_view kTikTokSource = "tiktok_display_api";
constexpr std::string_view kTikTokWhy = "Measure real views and engagement for published TikTok short videos.";
constexpr std::string_view kTikTokWorkaround =
    "SELF_ONLY posts do not expose a public post_id. After TikTok approves the app for public Direct Post, publish "
    "publicly with video.list authorized and retry metrics collection.";

nlohmann::json get_json(platform::HttpTransport& transport, const std::string& url, const std::string& token) {
  platform::HttpHeaders headers{{"Authorization", "Bearer " + token}};
  return decode_json(request_bytes(transport, "GET", url, &headers, nullptr, 60).body);
}

std::optional<long long> int_of(const nlohmann::json& map, std::string_view key) {
  return optional_int(store::json_member(map, key));
}
std::optional<double> float_of(const nlohmann::json& map, std::string_view key) {
  return optional_float(store::json_member(map, key));
}

bool is_published_job(const nlohmann::json& job, std::string_view platform_name) {
  return text(job, "status") == "published" && text(job, "platform") == platform_name;
}

nlohmann::json tiktok_missing(store::Db& db, const nlohmann::json& job, const std::string& reason) {
  store::MissingOptions options;
  options.possible_workaround = std::string(kTikTokWorkaround);
  options.raw = {{"job_id", text(job, "id")},
                 {"remote_id", store::json_member(job, "remote_id")},
                 {"privacy_status", store::json_member(job, "privacy_status")}};
  store::upsert_missing(db, kTikTokItem, kTikTokWhy, kTikTokSource, reason, options);
  return {{"status", "missing_data"}, {"reason", reason}};
}

template <typename T>
bool same_figure(const store::Value& stored, const std::optional<T>& fresh) {
  if (stored.is_null() || !fresh) return stored.is_null() && !fresh;
  if constexpr (std::is_same_v<T, double>) {
    return stored.as_double() == *fresh;
  } else {
    return stored.is_integer() ? stored.as_int() == *fresh : stored.as_double() == static_cast<double>(*fresh);
  }
}

template <typename Json>
void collect_reasons(const Json& value, std::vector<std::string>& reasons, std::vector<std::string>& activations) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (it.key() == "reason" && it.value().is_string()) {
        reasons.push_back(detail::lower_ascii(it.value().template get<std::string>()));
      } else if (it.key() == "activationUrl" && it.value().is_string()) {
        const std::string url = it.value().template get<std::string>();
        auto parsed = split_url(url);
        if (parsed && parsed->scheme == "https" &&
            (parsed->host == "console.cloud.google.com" || parsed->host == "console.developers.google.com")) {
          activations.push_back(url);
        }
      }
      collect_reasons(it.value(), reasons, activations);
    }
  } else if (value.is_array()) {
    for (const auto& entry : value) collect_reasons(entry, reasons, activations);
  }
}

bool has(std::string_view haystack, std::string_view needle) { return haystack.find(needle) != std::string_view::npos; }

}  // namespace

nlohmann::json collect_published_metrics(store::Db& db, platform::HttpTransport& transport, int limit) {
  std::vector<std::pair<std::string, std::string>> jobs;
  for (const auto& row : db.query("SELECT id, platform FROM short_publish_jobs WHERE status = 'published' "
                                  "ORDER BY COALESCE(published_at, updated_at) DESC, id LIMIT ?",
                                  {std::max(1, limit)})) {
    jobs.emplace_back(row[0].as_text(), row[1].is_text() ? row[1].as_text() : std::string());
  }
  nlohmann::json out = nlohmann::json::array();
  for (const auto& [id, platform_name] : jobs) {
    nlohmann::json result = {{"job_id", id}, {"platform", platform_name}};
    try {
      nlohmann::json data;
      if (platform_name == "youtube") {
        data = collect_youtube_metrics(db, transport, id);
      } else if (platform_name == "tiktok") {
        data = collect_tiktok_metrics(db, transport, id);
      }
      result["status"] = text(data, "status") == "missing_data" ? "missing_data" : "collected";
      result["data"] = data;
    } catch (const PublishError& failure) {
      db.rollback();
      result["status"] = "error";
      result["error"] = failure.what();
    }
    out.push_back(std::move(result));
  }
  return out;
}

nlohmann::json collect_youtube_metrics(store::Db& db, platform::HttpTransport& transport, std::string_view job_id) {
  nlohmann::json job = publish_job_detail(db, job_id);
  const std::string video_id = text(job, "remote_id");
  if (!is_published_job(job, "youtube") || video_id.empty()) return nullptr;
  const std::string token = youtube_access_token(db, transport);
  nlohmann::json answer = get_json(
      transport,
      platform::build_url(platform::endpoint(platform::endpoints::YOUTUBE_DATA) + "/youtube/v3/videos",
                          {{"part", "statistics"}, {"id", video_id}}),
      token);
  const nlohmann::json& items = store::json_member(answer, "items");
  if (!items.is_array() || items.empty()) throw PublishError("YouTube metrics query returned no matching video.");
  const nlohmann::json video = items[0];

  nlohmann::json analytics = nlohmann::json::object();
  nlohmann::json analytics_error = nullptr;
  std::string analytics_status = "available";
  try {
    analytics = query_youtube_analytics(transport, job, video_id, token);
    store::resolve_missing(db, kAnalyticsItem, kAnalyticsSource);
  } catch (const PublishError& failure) {
    analytics = nlohmann::json::object();
    analytics_status = dynamic_cast<const YouTubeAnalyticsNotReady*>(&failure) != nullptr ? "not_yet_available" : "error";
    analytics_error = failure.what();
    store::MissingOptions options;
    options.possible_workaround = youtube_analytics_workaround(failure.what());
    options.raw = {{"job_id", std::string(job_id)}, {"remote_id", video_id}, {"analytics_status", analytics_status}};
    store::upsert_missing(db, kAnalyticsItem, kAnalyticsWhy, kAnalyticsSource, failure.what(), options);
  }

  const nlohmann::json& statistics = store::json_member(video, "statistics");
  MetricFigures figures;
  figures.view_count = int_of(statistics, "viewCount");
  figures.engaged_view_count = int_of(analytics, "engagedViews");
  figures.like_count = analytics.contains("likes") ? int_of(analytics, "likes") : int_of(statistics, "likeCount");
  figures.comment_count =
      analytics.contains("comments") ? int_of(analytics, "comments") : int_of(statistics, "commentCount");
  figures.share_count = int_of(analytics, "shares");
  figures.average_view_duration = float_of(analytics, "averageViewDuration");
  figures.average_view_percentage = float_of(analytics, "averageViewPercentage");
  nlohmann::json raw = {{"video", video},
                        {"analytics", analytics},
                        {"analytics_error", analytics_error},
                        {"analytics_status", analytics_status}};
  insert_metrics(db, job_id, figures, raw);
  return raw;
}

nlohmann::json query_youtube_analytics(platform::HttpTransport& transport, const nlohmann::json& job,
                                       const std::string& video_id, const std::string& access_token) {
  const auto now = store::now_utc();
  std::string start;
  if (auto published = store::parse_datetime(text(job, "published_at"))) {
    start = store::date_key(store::to_utc(*published));
  } else {
    start = store::date_key(store::add_seconds(now, -30 * 86400.0));
  }
  const std::string end = store::date_key(now);
  nlohmann::json answer = get_json(
      transport,
      platform::build_url(platform::endpoint(platform::endpoints::YOUTUBE_ANALYTICS) + "/v2/reports",
                          {{"ids", "channel==MINE"},
                           {"startDate", start},
                           {"endDate", end},
                           {"metrics", "views,engagedViews,likes,comments,shares,averageViewDuration,averageViewPercentage"},
                           {"dimensions", "video"},
                           {"filters", "video==" + video_id}}),
      access_token);
  const nlohmann::json& rows = store::json_member(answer, "rows");
  if (!rows.is_array() || rows.empty()) {
    throw YouTubeAnalyticsNotReady(
        "YouTube Analytics returned no matching row; the published video's metrics may not be processed yet.");
  }
  const nlohmann::json& first = rows[0];
  nlohmann::json out = nlohmann::json::object();
  const nlohmann::json& headers = store::json_member(answer, "columnHeaders");
  if (headers.is_array() && first.is_array()) {
    for (std::size_t i = 0; i < headers.size() && i < first.size(); ++i) {
      const std::string name = text(headers[i], "name");
      if (!name.empty()) out[name] = first[i];
    }
  }
  std::vector<std::string> missing;
  for (const char* name : {"averageViewDuration", "averageViewPercentage", "engagedViews"}) {
    if (!out.contains(name) || out[name].is_null()) missing.emplace_back(name);
  }
  if (!missing.empty()) {
    std::string message = "YouTube Analytics matching row is not complete yet; unavailable metrics: ";
    for (std::size_t i = 0; i < missing.size(); ++i) {
      if (i > 0) message += ", ";
      message += missing[i];
    }
    throw YouTubeAnalyticsNotReady(message);
  }
  return out;
}

std::string youtube_analytics_workaround(std::string_view error_text) {
  std::vector<std::string> reasons;
  std::vector<std::string> activations;
  if (std::size_t brace = error_text.find('{'); brace != std::string_view::npos) {
    auto parsed = nlohmann::ordered_json::parse(error_text.substr(brace), nullptr, false);
    if (!parsed.is_discarded()) collect_reasons(parsed, reasons, activations);
  }
  std::string joined;
  for (std::size_t i = 0; i < reasons.size(); ++i) {
    if (i > 0) joined += " ";
    joined += reasons[i];
  }
  const std::string lowered = detail::lower_ascii(error_text);
  const std::string_view r = joined;
  const std::string_view e = lowered;
  if (has(r, "service_disabled") || has(r, "accessnotconfigured") || has(e, "has not been used in project") ||
      (has(e, "youtube analytics api") && has(e, "disabled"))) {
    std::string out = "Enable the YouTube Analytics API in the Google Cloud project";
    if (!activations.empty()) {
      out += ": ";
      out += activations.front();
    }
    out += ". Wait a few minutes, then retry short metrics collection.";
    return out;
  }
  if (has(r, "quotaexceeded") || has(r, "dailylimitexceeded") || (has(e, "quota") && has(e, "exceed"))) {
    return "Wait for the YouTube Analytics API quota to reset or request a quota increase, then retry metrics "
           "collection.";
  }
  if (has(r, "insufficientpermissions") || has(e, "insufficient authentication scopes") ||
      has(e, "yt-analytics.readonly")) {
    return "Reconnect YouTube with yt-analytics.readonly, then retry metrics collection.";
  }
  if (has(e, "http 401") || has(e, "invalid credentials")) return "Reconnect YouTube, then retry metrics collection.";
  return "Retry after YouTube Analytics processing completes. If it persists, verify that the API is enabled and that "
         "the connected account owns the channel.";
}

nlohmann::json collect_tiktok_metrics(store::Db& db, platform::HttpTransport& transport, std::string_view job_id) {
  nlohmann::json job = publish_job_detail(db, job_id);
  if (!is_published_job(job, "tiktok")) return nullptr;
  const std::string post_id = text(job, "remote_id");
  const bool digits = !post_id.empty() && std::all_of(post_id.begin(), post_id.end(), [](char c) {
    return c >= '0' && c <= '9';
  });
  if (!digits) {
    return tiktok_missing(db, job,
                          "TikTok publish completed without a public post_id; the stored remote ID is a publish_id and "
                          "cannot be queried by the Display API.");
  }
  nlohmann::json answer = tiktok_broker_request(db, transport, "video/query", {{"video_ids", {post_id}}});
  const nlohmann::json& videos = store::json_member(store::json_member(answer, "data"), "videos");
  if (!videos.is_array() || videos.empty() || !videos[0].is_object()) {
    return tiktok_missing(db, job, "TikTok Display API returned no matching public video for the stored post_id.");
  }
  const nlohmann::json video = videos[0];
  store::resolve_missing(db, kTikTokItem, kTikTokSource);
  MetricFigures figures;
  figures.view_count = int_of(video, "view_count");
  figures.like_count = int_of(video, "like_count");
  figures.comment_count = int_of(video, "comment_count");
  figures.share_count = int_of(video, "share_count");
  insert_metrics(db, job_id, figures, video);
  return video;
}

void store_youtube_metrics(store::Db& db, std::string_view job_id, const nlohmann::json& video) {
  const nlohmann::json& statistics = store::json_member(video, "statistics");
  MetricFigures figures;
  figures.view_count = int_of(statistics, "viewCount");
  figures.like_count = int_of(statistics, "likeCount");
  figures.comment_count = int_of(statistics, "commentCount");
  insert_metrics(db, job_id, figures, video);
}

std::string insert_metrics(store::Db& db, std::string_view job_id, const MetricFigures& figures,
                           const nlohmann::json& raw) {
  const auto now = store::now_utc();
  const std::string captured = store::utc_iso(now);
  auto latest = db.query_one(
      "SELECT id, captured_at, view_count, engaged_view_count, like_count, comment_count, share_count, "
      "average_view_duration, average_view_percentage, raw_json FROM short_publish_metrics "
      "WHERE publish_job_id = ? ORDER BY captured_at DESC, id DESC LIMIT 1",
      {job_id});
  if (latest) {
    const nlohmann::json old_raw = store::json_loads((*latest)["raw_json"].text_or_null(), nlohmann::json::object());
    const bool same = same_figure((*latest)["view_count"], figures.view_count) &&
                      same_figure((*latest)["engaged_view_count"], figures.engaged_view_count) &&
                      same_figure((*latest)["like_count"], figures.like_count) &&
                      same_figure((*latest)["comment_count"], figures.comment_count) &&
                      same_figure((*latest)["share_count"], figures.share_count) &&
                      same_figure((*latest)["average_view_duration"], figures.average_view_duration) &&
                      same_figure((*latest)["average_view_percentage"], figures.average_view_percentage) &&
                      store::json_member(old_raw, "analytics_status") == store::json_member(raw, "analytics_status") &&
                      store::json_member(old_raw, "analytics_error") == store::json_member(raw, "analytics_error");
    auto captured_at = store::parse_datetime((*latest)["captured_at"].text_or_null());
    if (same && captured_at) {
      const double age = store::seconds_between(*captured_at, now);
      if (age >= 0 && age < UNCHANGED_METRIC_CHECKPOINT_SECONDS) {
        db.commit();
        return (*latest)["id"].as_text();
      }
    }
  }
  db.execute(
      "INSERT INTO short_publish_metrics (id, publish_job_id, captured_at, view_count, engaged_view_count, "
      "like_count, comment_count, share_count, average_view_duration, average_view_percentage, raw_json) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(publish_job_id, captured_at) DO UPDATE SET "
      "view_count = excluded.view_count, engaged_view_count = excluded.engaged_view_count, "
      "like_count = excluded.like_count, comment_count = excluded.comment_count, "
      "share_count = excluded.share_count, average_view_duration = excluded.average_view_duration, "
      "average_view_percentage = excluded.average_view_percentage, raw_json = excluded.raw_json",
      {store::new_id("shortmetric"), job_id, captured, figures.view_count, figures.engaged_view_count,
       figures.like_count, figures.comment_count, figures.share_count, figures.average_view_duration,
       figures.average_view_percentage, store::json_dumps(raw)});
  auto id = db.query_value("SELECT id FROM short_publish_metrics WHERE publish_job_id = ? AND captured_at = ?",
                           {job_id, captured});
  db.commit();
  return id.as_text();
}

}  // namespace corvane::shorts
