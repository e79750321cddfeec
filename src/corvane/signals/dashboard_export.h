#pragma once
// Rows of the creator dashboard's CSV exports (stream analytics and go-live
// notifications): columns found by alias, figures parsed, and the stable external
// ids under which a re-imported row updates the row of the first import.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "corvane/signals/csv.h"
#include "corvane/signals/dashboard_values.h"
#include "corvane/store/db.h"

namespace corvane::signals {

// ---- go-live notification export ----------------------------------------------------
inline constexpr std::string_view STREAM_ID_ALIASES[] = {"stream_id", "twitch_stream_id", "broadcast_id"};
inline constexpr std::string_view EXTERNAL_ID_ALIASES[] = {
    "external_id", "stream_summary_id", "summary_id", "stream_id", "twitch_stream_id", "broadcast_id", "vod_id",
    "video_id",    "配信概要id",        "概要id",     "動画id"};
inline constexpr std::string_view TEXT_ALIASES[] = {"notification_text",
                                                    "notification_message",
                                                    "go_live_notification_text",
                                                    "go_live_notification_message",
                                                    "custom_message",
                                                    "text",
                                                    "notification",
                                                    "go_live_notification",
                                                    "通知",
                                                    "通知文",
                                                    "配信通知",
                                                    "配信通知文",
                                                    "カスタムメッセージ",
                                                    "通知メッセージ"};
inline constexpr std::string_view SENT_AT_ALIASES[] = {"sent_at",
                                                       "sent_time",
                                                       "notification_sent_at",
                                                       "notification_sent_time",
                                                       "go_live_notification_sent_at",
                                                       "date",
                                                       "sent",
                                                       "sent_date",
                                                       "送信日時",
                                                       "送信日",
                                                       "日付",
                                                       "送信時刻"};
inline constexpr std::string_view STREAM_TITLE_ALIASES[] = {"stream_title", "broadcast_title", "title",   "stream",
                                                            "stream_name",  "配信タイトル",    "タイトル"};
inline constexpr std::string_view STREAM_STARTED_AT_ALIASES[] = {"stream_started_at",
                                                                 "stream_start_time",
                                                                 "started_at",
                                                                 "start_time",
                                                                 "broadcast_started_at",
                                                                 "stream_date",
                                                                 "date",
                                                                 "stream_started",
                                                                 "配信開始日時",
                                                                 "配信開始",
                                                                 "開始日時",
                                                                 "配信日",
                                                                 "日付"};
inline constexpr std::string_view SENT_COUNT_ALIASES[] = {"sent_count",
                                                          "send_count",
                                                          "notification_sent_count",
                                                          "notifications_sent",
                                                          "go_live_notification_sent",
                                                          "go_live_notifications_sent",
                                                          "recipients",
                                                          "followers_notified",
                                                          "followers_notifications_on",
                                                          "sent",
                                                          "sent_to",
                                                          "notifications",
                                                          "通知送信数",
                                                          "通知数",
                                                          "送信数",
                                                          "受信者数",
                                                          "通知対象者数",
                                                          "配信通知送信数"};
inline constexpr std::string_view OPEN_COUNT_ALIASES[] = {"open_count",
                                                          "opens",
                                                          "notification_opens",
                                                          "go_live_notification_opens",
                                                          "go_live_notifications_opened",
                                                          "opened_count",
                                                          "opened",
                                                          "notification_open_count",
                                                          "開封数",
                                                          "開封"};
inline constexpr std::string_view CLICK_COUNT_ALIASES[] = {"click_count",
                                                           "clicks",
                                                           "notification_clicks",
                                                           "go_live_notification_clicks",
                                                           "go_live_notifications_clicked",
                                                           "clicked",
                                                           "notification_click_count",
                                                           "クリック数",
                                                           "クリック"};
inline constexpr std::string_view ENGAGED_COUNT_ALIASES[] = {"engaged_count",
                                                             "engaged",
                                                             "engagements",
                                                             "notification_engaged_count",
                                                             "notification_engagements",
                                                             "go_live_notification_engaged",
                                                             "go_live_notification_engagements",
                                                             "go_live_notifications_engaged",
                                                             "engaged_users",
                                                             "engagement_count",
                                                             "反応数",
                                                             "エンゲージメント数",
                                                             "エンゲージ数"};
inline constexpr std::string_view ENGAGEMENT_RATE_ALIASES[] = {"engagement_rate",
                                                               "notification_engagement_rate",
                                                               "go_live_notification_engagement_rate",
                                                               "engaged_rate",
                                                               "反応率",
                                                               "エンゲージメント率",
                                                               "エンゲージ率"};
inline constexpr std::string_view OPEN_RATE_ALIASES[] = {"open_rate",
                                                         "notification_open_rate",
                                                         "go_live_notification_open_rate",
                                                         "go_live_notifications_open_rate",
                                                         "opened_rate",
                                                         "notification_opened_rate",
                                                         "開封率"};
inline constexpr std::string_view CLICK_RATE_ALIASES[] = {"click_through_rate",
                                                          "click_rate",
                                                          "ctr",
                                                          "notification_ctr",
                                                          "notification_click_rate",
                                                          "notification_click_through_rate",
                                                          "go_live_notification_ctr",
                                                          "go_live_notification_click_rate",
                                                          "go_live_notification_click_through_rate",
                                                          "clicked_rate",
                                                          "クリック率",
                                                          "クリックスルー率"};
inline constexpr std::string_view FOLLOWERS_NOTIFICATIONS_ON_ALIASES[] = {
    "followers_notifications_on",      "followers_notified",  "notifications_on",
    "followers_with_notifications_on", "通知オンフォロワー",  "通知有効フォロワー",
    "通知をオンにしているフォロワー",  "通知オンのフォロワー"};
inline constexpr std::string_view TOTAL_FOLLOWERS_ALIASES[] = {"total_followers", "followers_total", "follower_count",
                                                               "followers", "channel_followers"};
inline constexpr std::string_view NOTIFICATION_REACH_RATE_ALIASES[] = {
    "notification_reach_rate", "reach_rate", "followers_notifications_on_rate", "notifications_enabled_rate"};

// ---- stream analytics export --------------------------------------------------------
inline constexpr std::string_view ANALYTICS_STREAM_ID_ALIASES[] = {
    "stream_id", "stream_summary_id", "broadcast_id", "vod_id", "video_id", "配信id", "配信概要id", "動画id"};
inline constexpr std::string_view ANALYTICS_TITLE_ALIASES[] = {"stream_title", "broadcast_title", "title",
                                                               "配信タイトル", "タイトル"};
inline constexpr std::string_view ANALYTICS_CATEGORY_ALIASES[] = {"category", "game",       "game_name", "配信カテゴリ",
                                                                  "カテゴリ", "カテゴリー", "ゲーム"};
inline constexpr std::string_view ANALYTICS_STARTED_AT_ALIASES[] = {
    "stream_started_at", "started_at", "start_time", "date", "stream_date",
    "配信開始日時",      "開始日時",   "配信日",     "日付"};
inline constexpr std::string_view ANALYTICS_ENDED_AT_ALIASES[] = {"stream_ended_at", "ended_at", "end_time",
                                                                  "配信終了日時", "終了日時"};
inline constexpr std::string_view ANALYTICS_DURATION_SECONDS_ALIASES[] = {"duration_seconds", "stream_duration_seconds",
                                                                          "配信時間_秒"};
inline constexpr std::string_view ANALYTICS_DURATION_MINUTES_ALIASES[] = {"minutes_streamed", "duration_minutes",
                                                                          "stream_duration_minutes", "配信時間_分"};
inline constexpr std::string_view ANALYTICS_DURATION_TEXT_ALIASES[] = {"duration", "stream_duration",
                                                                       "broadcast_duration", "配信時間", "継続時間"};
inline constexpr std::string_view ANALYTICS_AVG_VIEWERS_ALIASES[] = {
    "avg_viewers",      "average_viewers", "average_concurrent_viewers", "average_live_viewers", "平均視聴者数",
    "平均同時接続者数", "平均同接"};
inline constexpr std::string_view ANALYTICS_PEAK_VIEWERS_ALIASES[] = {
    "peak_viewers", "max_viewers",      "maximum_viewers", "peak_concurrent_viewers",
    "最大視聴者数", "最大同時接続者数", "最大同接"};
inline constexpr std::string_view ANALYTICS_CHAT_COUNT_ALIASES[] = {
    "chat_count", "messages", "chat_messages", "message_count", "コメント数", "チャット数", "メッセージ数"};
inline constexpr std::string_view ANALYTICS_UNIQUE_CHATTERS_ALIASES[] = {
    "unique_chatters",      "unique_chat_users", "chatters", "unique_viewers_chatting",
    "ユニークチャット者数", "ユニーク発言者数",  "発言者数"};
inline constexpr std::string_view ANALYTICS_FOLLOWER_COUNT_ALIASES[] = {
    "follower_count", "followers", "total_followers", "フォロワー数", "総フォロワー数"};

inline constexpr std::string_view NOTIFICATION_ID_PREFIX = "notify";

// One data row of a stream analytics export. Dates are the texts as found.
struct StreamAnalyticsRow {
  std::optional<std::string> title, category, started_at, ended_at;
  std::optional<std::int64_t> duration_seconds;
  std::optional<double> avg_viewers;
  std::optional<std::int64_t> peak_viewers, chat_count, unique_chatters, follower_count;
  std::optional<std::string> explicit_stream_id;
  CsvRow row;
};

// One data row of a go-live notification export; the rates after derivation.
struct NotificationRow {
  std::optional<std::string> raw_stream_id, notification_text, sent_at, stream_title, stream_started_at;
  std::optional<std::int64_t> sent_count, open_count, click_count, engaged_count, followers_notifications_on,
      total_followers;
  std::optional<double> open_rate, click_through_rate, engagement_rate, notification_reach_rate;
  std::string external_id;
  CsvRow row;
};

// The duration of an analytics row: its seconds column, else its minutes column,
// else its duration text.
std::optional<std::int64_t> parse_duration_seconds_from_row(const NormalizedRow& row,
                                                            DroppedFigures* dropped = nullptr);
std::optional<std::int64_t> parse_duration_seconds_from_row(const CsvRow& row, DroppedFigures* dropped = nullptr);

// A totals label ("合計", "Total", "Grand total", ...), full-width forms and letter
// case folded ("ＴＯＴＡＬ").
bool is_totals_label(std::string_view text);
// A summary line of an export: its first filled cell is a totals label and it has no
// readable start time or stream id of its own.
bool is_stream_analytics_totals_row(const CsvRow& row);

// Why read_stream_analytics_row passed a row over.
enum class AnalyticsRowSkip {
  none,
  empty,     // no title, start or figure
  totals,    // a totals line
  unplaced,  // neither a readable start (one with a digit: not "-", "--") nor a stream id
};
// Nothing for a row without a title, a start or any figure, for a totals row, and for
// a row that names no stream: neither a readable start nor a stream id. A start or end
// without a digit ("-", "--") is left empty. Figures of a row read are left empty when
// they cannot be read (too large, not whole) and counted in dropped; a row passed
// over counts none.
std::optional<StreamAnalyticsRow> read_stream_analytics_row(const CsvRow& row, DroppedFigures* dropped = nullptr,
                                                            AnalyticsRowSkip* skipped = nullptr);
// Nothing for a row without any of its ten figures.
std::optional<NotificationRow> read_notification_row(const CsvRow& row, DroppedFigures* dropped = nullptr);

// Normalised header name to trimmed value ("" for a missing one); of headers
// normalising alike the later one wins.
nlohmann::json stable_row_identity(const CsvRow& row);
// The explicit id column as written, else "csv:" and the digest of the row's sent
// time, stream start, title and text (its stable identity when those are all empty).
std::string derive_external_id(const CsvRow& row, std::optional<std::string_view> sent_at,
                               std::optional<std::string_view> stream_started_at,
                               std::optional<std::string_view> stream_title,
                               std::optional<std::string_view> notification_text);
// The explicit stream id column as written, else "hist:" and the digest of start,
// title, category and the whole row's canonical JSON.
std::string derive_stream_external_id(const CsvRow& row, std::optional<std::string_view> title,
                                      std::optional<std::string_view> started_at,
                                      std::optional<std::string_view> category);

// The figures of one notification for upsert_notification.
struct NotificationValues {
  std::optional<std::string> external_id;
  std::optional<std::string> stream_id;
  std::optional<std::string> notification_text, sent_at, stream_title, stream_started_at;
  std::optional<std::int64_t> sent_count, open_count, click_count, engaged_count;
  std::optional<double> engagement_rate, open_rate, click_through_rate;
  std::optional<std::int64_t> followers_notifications_on, total_followers;
  std::optional<double> notification_reach_rate;
  std::optional<std::string> raw_json;
};

// Updates the notification of this source and external id (every column, nulls
// included), else inserts one ("notify" id, source type "import"). An empty
// external id always inserts. Does not commit.
void upsert_notification(store::Db& db, std::string_view source_name, const NotificationValues& values);

}  // namespace corvane::signals
