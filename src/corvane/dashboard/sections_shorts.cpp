/*
 * Builds the HTML for the dashboard's shorts section from one JSON document. render_shorts works
 * out which platforms are ready and the default YouTube privacy, then passes them down to the
 * candidate and project cards; each project card in turn renders its publish jobs. Nothing is
 * stored or sent from here: a card only offers forms and links, and the status and remote id
 * fields decide which ones appear. Strings are either plain text, escaped where they join the
 * markup, or finished HTML that must not be escaped again, so keep track of which kind a variable
 * holds. The label tables are static and read-only, so the functions can be called in any order.
 */
#include "corvane/dashboard/sections_shorts.h"

#include <cmath>

#include <fmt/format.h>

#include "corvane/dashboard/publish_pages.h"
#include "corvane/dashboard/rendering.h"
#include "corvane/dashboard/section_helpers.h"
#include "corvane/dashboard/view_queries.h"
#include "corvane/platform/unicode.h"
#include "corvane/platform/url.h"
#include "corvane/shorts/candidate_ranking.h"
#include "corvane/shorts/content_summary.h"
#include "corvane/shorts/review_score.h"
#include "corvane/store/quality.h"
#include "corvane/store/values.h"

namespace corvane::dashboard {
namespace {

using nlohmann::json;
using sections::Labels;
using sections::hidden_field;
using sections::joined;
using sections::lower_label;
using sections::map_items;
using sections::member;
using sections::text_of;


// Gives a count as tile text. A null count becomes exactly "0", the text summary_item compares
// against to decide that a tile has nothing to link to.
std::string count_of(const json& counts, std::string_view key) {
  const json& value = member(counts, key);
  return value.is_null() ? "0" : display_value(value);
}

// A count tile of the shorts summary; one that counts something leads to the list
// of what it counts.
std::string summary_item(std::string_view label, const std::string& value, std::string_view list = "") {
  const std::string inner = "<span class=\"label\">" + esc(label) + "</span><strong>" + esc(value) + "</strong>";
  // The zero test is on text, so callers must pass a bare "0" for nothing. With value "0" the tile
  // is a plain div even when a list is given; with "3" and "#short-projects" it becomes a link to
  // that anchor.
  if (list.empty() || value == "0") return "<div>" + inner + "</div>";
  return "<div><a class=\"summary-link\" href=\"" + esc_attr(list) + "\">" + inner + "</a></div>";
}

// Tests a status against a fixed set by its text. The comparison is exact and case-sensitive, and
// an empty status matches none of the sets used here.
bool in(const json& value, std::initializer_list<std::string_view> set) {
  const std::string text = text_of(value);
  for (auto item : set) {
    if (item == text) return true;
  }
  return false;
}

// Job states in which the title and description may still be changed. render_short_project needs
// at least one job in such a state before it shows the metadata editor. A queued, scheduled or
// waiting_render job is in neither this list nor the next one, so it hides the metadata editor
// without locking the clip editor.
const std::initializer_list<std::string_view> kEditableJobs = {"failed", "blocked", "ready_for_review"};
// Job states in which the platform has, or may have, the video. One such job locks the clip range,
// subtitles and layout of the whole project, since a new render would no longer match what was
// sent. The unknown state counts too because the upload may have gone through.
const std::initializer_list<std::string_view> kRemoteLocked = {"published", "uploading", "processing",
                                                               "remote_state_unknown"};

}  // namespace

// Serves both a candidate's source_kind and the entries of its evidence sources, so a new signal
// code needs its label added only here. The table is built on the first call and reused
// afterwards, as in the other label functions.
std::string short_signal_label(const json& value) {
  static const Labels labels = {{"viewer_clip", "視聴者作成クリップ"},       {"chat_peak", "チャット反応ピーク"},
                                {"twitch_clip", "Twitchクリップ"},           {"linked_chat", "配信に紐付いたチャット"},
                                {"short_outcome_history", "過去ショート実績"}};
  return lower_label(labels, value);
}

// Names what a content summary was derived from. It takes the stored basis or the one computed by
// candidate_content_summary, so both must use these codes.
std::string short_summary_basis_label(const json& value) {
  static const Labels labels = {{"speech_transcript_and_linked_chat", "音声文字起こし＋同時刻チャット"},
                                {"speech_transcript", "音声文字起こし"},
                                {"viewer_clip_and_nearby_chat", "視聴者クリップ＋同時刻チャット"},
                                {"viewer_clip", "視聴者クリップ情報"},
                                {"linked_chat", "配信に紐付いたチャットからの推定"},
                                {"candidate_metadata", "取得済み候補情報"}};
  return lower_label(labels, value, "取得済み情報からの推定");
}

// Rates how far the summary can be relied on. This is separate from the candidate's own
// confidence, which the card shows as a percentage next to it.
std::string short_summary_confidence_label(const json& value) {
  static const Labels labels = {{"high", "高（音声・反応一致）"}, {"medium", "中（音声取得済み）"}, {"low", "低（内容確認前）"}};
  return lower_label(labels, value, "未判定");
}

// Covers the outcome of checking a candidate's content, including the cases where there was no
// usable speech to check. It only words the verdict; the points appear separately as review_score.
std::string short_review_status_label(const json& value) {
  static const Labels labels = {{"content_supported", "音声と反応が一致"},
                                {"content_conflict", "音声とチャットが不一致"},
                                {"transcript_unreliable", "文字起こし品質を要確認"},
                                {"transcription_unavailable", "自動文字起こし不可"},
                                {"title_unverified", "タイトルとの一致を未確認"},
                                {"title_low_information", "題名だけでは内容不明"},
                                {"speech_observed", "音声取得済み"},
                                {"content_unverified", "内容確認前"},
                                {"unscored", "未採点"}};
  return lower_label(labels, value, "未判定");
}

// Computes no age: the day limits exist here only as wording. If the rule that assigns
// freshness_status changes its limits, these texts have to change with it.
std::string short_freshness_label(const json& value) {
  static const Labels labels = {{"today", "今日"}, {"recent", "3日以内"}, {"aging", "7日以内"}, {"stale", "8日以上前"}};
  return lower_label(labels, value, "日時未取得");
}

// Words the state of a project, which covers making the video as well as the combined result of
// its uploads. Several codes, such as "published" and "blocked", also occur for single jobs, so
// keep this table apart from the job table below.
std::string short_project_status_label(const json& value) {
  static const Labels labels = {{"selected", "生成待ち"},     {"preparing", "クリップ準備中"}, {"downloaded", "取得済み"},
                                {"transcribing", "文字起こし中"}, {"rendering", "縦動画生成中"},   {"rendered", "生成済み"},
                                {"publishing", "投稿処理中"},   {"partially_published", "一部投稿完了"},
                                {"published", "投稿完了"},      {"blocked", "設定待ち"},         {"failed", "失敗"}};
  return lower_label(labels, value);
}

// Words the state of one upload to one platform. A project can hold a published job beside a
// failed one, which is why each job shows its own label.
std::string short_publish_status_label(const json& value) {
  static const Labels labels = {{"waiting_render", "動画生成待ち"},   {"ready_for_review", "投稿前確認待ち"},
                                {"scheduled", "投稿予約済み"},       {"queued", "投稿待ち"},
                                {"uploading", "アップロード中"},     {"processing", "投稿先で処理中"},
                                {"remote_state_unknown", "投稿先の状態確認待ち"}, {"published", "投稿完了"},
                                {"blocked", "設定待ち"},             {"failed", "失敗"}};
  return lower_label(labels, value);
}

// Shows the overall score, its coverage and its confidence, followed by the single axes. Anything
// but an object gives an empty string, so a candidate without this scoring simply has no score
// row.
std::string render_short_score_axes(const json& score) {
  if (!score.is_object()) return "";
  auto entry = [](std::string_view label, const std::string& value) {
    return "<span><strong>" + esc(label) + "</strong> " + esc(value) + "</span>";
  };
  std::string out = "<div class=\"short-score-axes\">" + entry("総合", format_number(member(score, "score"))) +
                    entry("観測率", format_percent(member(score, "coverage"))) +
                    entry("確信度", format_percent(member(score, "confidence")));
  static const Labels axes = {{"hook_score", "つかみ"},          {"flow_score", "流れ"},
                              {"reaction_score", "反応"},         {"audio_emotion_score", "声の盛り上がり"},
                              {"visual_score", "映像の動き"},     {"topic_fit_score", "話題の相性"},
                              {"past_outcome_score", "過去の実績"}};
  const json& components = member(score, "components");
  for (const auto& [key, label] : axes) {
    // An axis without a number is shown as unobserved, not as zero, so that a missing measurement
    // does not look like a bad result. For example 0.756 prints as "0.76", a measured 0 prints as
    // "0.00", and null prints as 未観測.
    const auto value = store::numeric_or_none(member(components, key));
    out += entry(label, value ? fmt::format("{:.2f}", *value) : "未観測");
  }
  return out + "</div>";
}

// Builds one candidate card in three columns: the time range, the description with its evidence,
// and the form that selects or rejects it. The readiness flags only preselect platforms; they do
// not remove a choice.
std::string render_short_candidate(const json& candidate, bool youtube_ready, bool tiktok_ready,
                                   const std::string& youtube_privacy) {
  const std::vector<std::string> meta = {short_signal_label(member(candidate, "source_kind")),
                                         "素材信号 " + quality_label(member(candidate, "data_quality")),
                                         "根拠確度 " + format_percent(member(candidate, "confidence")),
                                         "内容確度 " + short_summary_confidence_label(member(candidate, "summary_confidence")),
                                         "内容判定 " + short_review_status_label(member(candidate, "review_status")),
                                         "鮮度 " + short_freshness_label(member(candidate, "freshness_status"))};
  // These parts already contain markup from outside_text, so each fixed label is escaped as it is
  // added and the joined line is not. The meta list above is plain text and is escaped once after
  // joining.
  std::vector<std::string> context;  // HTML
  if (!text_of(member(candidate, "vod_title")).empty()) {
    context.push_back(esc("元配信 ") + outside_text(text_of(member(candidate, "vod_title"))));
  }
  // The stream's category wins, and the category recorded for the clip is used only when the first
  // is blank. The label differs because the second one describes the moment of the clip.
  if (!text_of(member(candidate, "stream_category")).empty()) {
    context.push_back(esc("配信カテゴリ ") + outside_text(text_of(member(candidate, "stream_category"))));
  } else if (!text_of(member(candidate, "clip_game_name")).empty()) {
    context.push_back(esc("クリップ時点カテゴリ ") + outside_text(text_of(member(candidate, "clip_game_name"))));
  }
  if (!member(candidate, "vod_created_at").is_null()) context.push_back(esc(display_datetime(member(candidate, "vod_created_at"))));

  // Both values are copies, since they may be replaced below by parts of a local object that ends
  // with the if block. References would be left dangling.
  json summary = member(candidate, "content_summary");
  json basis = member(candidate, "summary_basis");
  // Summary and basis are filled in independently: a stored summary with a null basis keeps its
  // text and takes only the computed basis. When both are stored, the computation is skipped.
  if (summary.is_null() || basis.is_null()) {
    const json computed = shorts::candidate_content_summary(candidate);
    if (summary.is_null()) summary = member(computed, "content_summary");
    if (basis.is_null()) basis = member(computed, "summary_basis");
  }
  const json& evidence = member(candidate, "evidence");
  std::vector<std::string> sources;
  const json& source_list = member(evidence, "sources");
  if (source_list.is_array()) {
    for (const json& source : source_list) sources.push_back(short_signal_label(source));
  }
  // The evidence line needs at least one source, so a candidate whose list is missing or empty
  // falls back to its own source_kind.
  if (sources.empty()) sources.push_back(short_signal_label(member(candidate, "source_kind")));
  std::vector<std::string> strip = {"根拠: " + joined(sources, "、")};
  const json popularity = shorts::candidate_stream_clip_popularity(candidate);
  // Rank and view count are shown only as a pair. If either is null the whole part is left out, so
  // no half-filled text appears.
  if (!member(popularity, "rank").is_null() && !member(popularity, "view_count").is_null()) {
    strip.push_back("同配信クリップ再生" + display_value(member(popularity, "rank")) + "位 / " +
                    display_value(member(popularity, "view_count")) + "回");
  }
  // Two different scores follow: review_score is labelled as the selection score, and score as
  // that of the raw material. Swapping the fields would still produce a plausible card, so check
  // the labels when editing.
  strip.push_back("選定点: " + format_number(member(candidate, "review_score")));
  strip.push_back("素材点: " + format_number(member(candidate, "score")));
  // A missing or empty history reads as not measured, while a history with no samples still shows
  // progress. For example sample_size 2 without a minimum gives "2/3件", and an object holding
  // neither number gives "0/3件".
  const json& history = member(evidence, "outcome_history");
  if (history.is_object() && !history.empty()) {
    const json& sample = member(history, "sample_size");
    const json& minimum = member(history, "minimum_sample_size");
    strip.push_back("過去投稿学習 " + (sample.is_null() ? std::string("0") : display_value(sample)) + "/" +
                    (minimum.is_null() ? std::string("3") : display_value(minimum)) + "件");
  } else {
    strip.push_back("過去投稿学習 未計測");
  }
  std::string evidence_html;
  for (const auto& part : strip) evidence_html += "<span>" + esc(part) + "</span>";
  // Added after the loop because external_link returns finished markup that the loop's escaping
  // would turn into visible text. The URL is checked first, so one that fails the check yields a
  // plain note and no link.
  evidence_html += safe_external_url(member(candidate, "vod_timestamp_url"))
                       ? external_link(member(candidate, "vod_timestamp_url"), "VODの該当位置を開く")
                       : "<span>VOD URL未取得</span>";

  std::string main = "<p class=\"meta\">" + esc(joined(meta, " / ")) + "</p>";
  if (!context.empty()) main += "<p class=\"meta\">" + joined(context, esc(" / ")) + "</p>";
  main += "<h3 translate=\"no\">" + esc(text_of(member(candidate, "title"))) +
          "</h3><div class=\"candidate-summary\"><span class=\"label\">" + esc("内容要約 / " + short_summary_basis_label(basis)) +
          "</span><p translate=\"no\">" + esc(text_of(summary)) + "</p></div>" +
          render_short_score_axes(member(candidate, "multi_axis_score")) + "<p translate=\"no\">" +
          esc(text_of(member(candidate, "reason"))) + "</p>";
  if (!text_of(member(candidate, "transcript_preview")).empty()) {
    main += "<p class=\"chat-preview\" translate=\"no\">" + esc(text_of(member(candidate, "transcript_preview"))) + "</p>";
  }
  main += "<div class=\"short-evidence\">" + evidence_html + "</div>";

  const OptionList privacy = {{"private", "非公開"}, {"unlisted", "限定公開"}, {"public", "公開"}};
  const OptionList reasons = {{"not_relevant", "今回の配信方針と合わない"}, {"weak_hook", "冒頭の引きが弱い"},
                              {"context_missing", "前後がないと伝わらない"},  {"duplicate", "他候補と重複"},
                              {"audio_visual_quality", "映像・音声品質"},     {"safety_rights", "権利・安全上の懸念"},
                              {"other", "その他"}};
  // Both checkboxes share the name "platform", so a submit carries zero, one or two values; with
  // none ticked the request holds no platform at all. Automatic publishing starts unticked and has
  // to be chosen for each candidate.
  std::string form = "<form class=\"short-actions\" method=\"post\" action=\"/actions/select-short\">" +
                     hidden_field("candidate_id", member(candidate, "id")) + "<fieldset><legend>生成後の送り先</legend>" +
                     "<label><input type=\"checkbox\" name=\"platform\" value=\"youtube\"" + (youtube_ready ? " checked" : "") +
                     "> YouTube</label><select name=\"youtube_privacy\" aria-label=\"YouTube公開範囲\">" +
                     option_tags(privacy, youtube_privacy) + "</select>" +
                     "<label><input type=\"checkbox\" name=\"platform\" value=\"tiktok\"" + (tiktok_ready ? " checked" : "") +
                     "> TikTok</label><small class=\"muted\">公開範囲は生成後に選択</small>" +
                     "<label><input type=\"checkbox\" name=\"auto_publish\" value=\"1\"> YouTubeは生成完了後に自動投稿</label></fieldset>";
  // One form serves both decisions. The second button's formaction replaces the form's target, so
  // rejecting sends the same candidate_id together with the chosen reason. Selecting also submits
  // rejection_reason, because the select always has a value.
  form += std::string("<p class=\"muted\">") +
          (youtube_ready || tiktok_ready ? "認証済み投稿先を選択しています。" : "投稿先は未認証です。まずローカル動画だけ生成できます。") +
          "</p><label>見送り理由 <select name=\"rejection_reason\">" + option_tags(reasons, "not_relevant") + "</select></label>" +
          "<button type=\"submit\">この候補を選ぶ</button>"
          "<button type=\"submit\" class=\"secondary\" formaction=\"/actions/reject-short\">見送り</button></form>";
  return "<article class=\"short-item\"><div><strong>" + esc(shorts::format_offset(member(candidate, "start_offset_seconds"))) +
         "</strong><br>～ " + esc(shorts::format_offset(member(candidate, "end_offset_seconds"))) + "</div><div>" + main +
         "</div><div>" + form + "</div></article>";
}

// The way out of an unknown remote state: with a stored upload session a retry
// asks the session; without one the operator says what the platform shows.
static std::string render_unknown_remote_state_actions(const json& job, const std::string& id) {
  // The upload session may be present in the parsed response or only in the raw response_json
  // text, so both are looked at. The text test searches for the key name and does not parse the
  // JSON.
  const bool session = member(member(job, "response"), "youtube_resumable_upload_url").is_string() ||
                       text_of(member(job, "response_json")).find("youtube_resumable_upload_url") != std::string::npos;
  if (session) {
    return "<form method=\"post\" action=\"/actions/retry-short-publish\">" + hidden_field("job_id", id) +
           "<button type=\"submit\" class=\"secondary\">アップロード状態を確認して再開</button></form>";
  }
  // The first button sends nothing_published=1 and the second omits it, which is how the two
  // answers differ. The id field is not marked required, since the first answer has no id to give.
  return "<form class=\"publish-resolve\" method=\"post\" action=\"/actions/resolve-short-publish\">" +
         hidden_field("job_id", id) +
         "<small class=\"muted\">投稿先で確認してから選んでください。</small>"
         "<button type=\"submit\" class=\"secondary\" name=\"nothing_published\" value=\"1\">投稿されていない</button>"
         "<label>投稿済みの動画ID <input type=\"text\" name=\"video_id\" maxlength=\"64\"></label>"
         "<button type=\"submit\" class=\"secondary\">投稿済みとして記録</button></form>";
}

// Renders one upload: its state, a link and metrics where they exist, the last error, and then the
// controls its state allows. At most one main action is shown, and the scheduling form can appear
// in addition to it.
std::string render_short_publish_job(const json& job) {
  const json& platform_value = member(job, "platform");
  const std::string platform_name = text_of(platform_value);
  const json& privacy = member(job, "privacy_status");
  // Only a string privacy value has a label to look up. Anything else, null included, goes through
  // display_value, because reading it as a string would throw.
  std::string out = "<div class=\"publish-job\"><strong>" + esc(platform_label(platform_value)) + "</strong> " +
                    esc(short_publish_status_label(member(job, "status")) + " / " +
                        (privacy.is_string() ? privacy_label(privacy.get<std::string>()) : display_value(privacy)));
  if (safe_external_url(member(job, "remote_url"))) out += " " + external_link(member(job, "remote_url"), "投稿を開く");
  if (member(job, "status") == "published") {
    const std::vector<std::string> metrics = {"再生 " + format_number(member(job, "view_count")),
                                              "高評価 " + format_number(member(job, "like_count")),
                                              "コメント " + format_number(member(job, "comment_count")),
                                              "共有 " + format_number(member(job, "share_count")),
                                              "平均視聴率 " + format_percent(member(job, "average_view_percentage"))};
    out += "<span class=\"publish-metrics\">" + esc(joined(metrics, " / ")) + "</span>";
  }
  if (!text_of(member(job, "error")).empty()) {
    out += "<span class=\"error-text\">" + readable_error_html(text_of(member(job, "error"))) + "</span>";
  }
  const json& status = member(job, "status");
  const std::string id = text_of(member(job, "id"));
  // The first matching branch wins, so the order matters. TikTok comes first because its failed
  // and blocked jobs must go back through the review page; placed later, they would get the plain
  // retry button. A failed YouTube job passes the first two branches and reaches that retry.
  if (platform_name == "tiktok" && in(status, {"failed", "blocked", "ready_for_review"})) {
    out += "<a class=\"button\" href=\"/shorts/tiktok-review?job_id=" + esc_attr(platform::percent_encode(id)) + "\">TikTok投稿内容を確認</a>";
  } else if (platform_name == "youtube" && status == "ready_for_review") {
    out += "<a class=\"button\" href=\"/shorts/youtube-review?job_id=" + esc_attr(platform::percent_encode(id)) + "\">YouTube投稿内容を確認</a>";
  } else if (status == "ready_for_review") {
    out += "<form method=\"post\" action=\"/actions/queue-short-publish\">" + hidden_field("job_id", id) +
           "<button type=\"submit\">確認して投稿</button></form>";
  } else if (in(status, {"failed", "blocked"})) {
    out += "<form method=\"post\" action=\"/actions/retry-short-publish\">" + hidden_field("job_id", id) +
           "<button type=\"submit\" class=\"secondary\">再試行</button></form>";
  } else if (status == "remote_state_unknown" && text_of(member(job, "remote_id")).empty()) {
    out += render_unknown_remote_state_actions(job, id);
  }
  // Scheduling is offered only before anything exists on the platform. A failed job that already
  // has a remote id keeps its other action but loses this form.
  if (text_of(member(job, "remote_id")).empty() && in(status, {"failed", "queued", "blocked", "scheduled", "ready_for_review"})) {
    // The date field is required, so the button that clears a schedule carries formnovalidate;
    // otherwise the browser would refuse to submit it with an empty date. That button appears only
    // when a schedule is stored.
    out += "<form class=\"publish-schedule\" method=\"post\" action=\"/actions/schedule-short-publish\">" + hidden_field("job_id", id) +
           "<label>投稿予約 <input type=\"datetime-local\" name=\"scheduled_for\" required value=\"" +
           esc_attr(datetime_local_value(member(job, "scheduled_for"))) +
           "\"></label><button type=\"submit\" class=\"secondary\">予約を保存</button>" +
           (text_of(member(job, "scheduled_for")).empty()
                ? std::string()
                : "<button type=\"submit\" class=\"secondary\" name=\"clear_schedule\" value=\"1\" formnovalidate>予約を解除</button>") +
           "<small class=\"muted\">" +
           (platform_name == "tiktok" ? "TikTokは予約時刻に再確認が必要です。" : "予約時刻まではアップロードしません。") +
           "</small></form>";
  }
  return out + "</div>";
}

// Builds one project card: preview, editors and job list, and the project-wide actions. It first
// reduces the jobs to a few flags, and these decide which editors and buttons are shown.
std::string render_short_project(const json& project, bool youtube_ready, bool tiktok_ready) {
  const std::string id = text_of(member(project, "id"));
  const json jobs = map_items(member(project, "publish_jobs"));
  const json& status = member(project, "status");
  const bool has_output = !text_of(member(project, "output_path")).empty();
  std::string preview = has_output ? "<video controls preload=\"metadata\" src=\"/media/short/" +
                                         esc_attr(platform::percent_encode(id)) + "\"></video>"
                                   : "<div class=\"short-placeholder\">動画生成待ち</div>";
  // all_editable_or_published starts as true and stays true with no jobs, so it is used together
  // with any_editable. For example published plus failed sets both flags, while queued plus failed
  // clears the first because the queued job is neither editable nor published.
  bool has_youtube = false, has_tiktok = false, any_editable = false, all_editable_or_published = true, locked = false;
  for (const json& job : jobs) {
    has_youtube = has_youtube || member(job, "platform") == "youtube";
    has_tiktok = has_tiktok || member(job, "platform") == "tiktok";
    const bool editable = in(member(job, "status"), kEditableJobs);
    any_editable = any_editable || editable;
    all_editable_or_published = all_editable_or_published && (editable || member(job, "status") == "published");
    // One job is enough to lock the project, since all its jobs share the same rendered video. A
    // remote id locks it whatever the job's status says.
    locked = locked || !text_of(member(job, "remote_id")).empty() || in(member(job, "status"), kRemoteLocked);
  }
  // The project's own status can lock it too, even if none of its jobs did.
  locked = locked || in(status, {"published", "publishing", "partially_published"});
  // With a clip or a source file already attached, the footage covers a set range. The start and
  // end then become read-only, while layout and subtitles stay open.
  const bool fixed = !text_of(member(project, "twitch_clip_id")).empty() || !text_of(member(project, "source_clip_id")).empty() ||
                     !text_of(member(project, "source_media_path")).empty();

  std::string main = "<p class=\"meta\">" + esc(short_project_status_label(status) + " / " + display_datetime(member(project, "updated_at"))) +
                     "</p><h3 translate=\"no\">" + esc(text_of(member(project, "candidate_title"))) + "</h3>";
  if (!text_of(member(project, "error")).empty()) {
    main += "<p class=\"error-text\">" + readable_error_html(text_of(member(project, "error"))) + "</p>";
  }
  // The clip editor triggers a new render, so it is hidden once a platform is involved and also
  // while the video is being prepared, transcribed or rendered.
  if (!locked && !in(status, {"preparing", "rendering", "downloaded", "transcribing"})) {
    // The fields are read-only and not disabled because browsers leave disabled fields out of the
    // submission, and the form would then arrive without its start and end.
    const std::string readonly = fixed ? " readonly" : "";
    const OptionList layouts = {{"fit_blur", "全体表示 + 背景ぼかし"}, {"fill_crop", "画面いっぱいにクロップ"}, {"top_focus", "上寄せ + 背景ぼかし"}};
    const json& layout = member(project, "layout_mode");
    std::string hint = fixed ? "元動画取得済みのため区間は固定です。レイアウトと字幕は変更できます。" : "VOD上の開始・終了秒を指定します（5〜60秒）。";
    std::string vod_link;
    if (!text_of(member(project, "vod_url")).empty()) {
      const auto start = store::numeric_or_none(member(project, "start_offset_seconds")).value_or(0);
      // Fractions of a second are cut off, so a start of 83.7 gives "?t=83s" and the VOD opens
      // just before the clip. A missing start opens it at 0.
      const json url = text_of(member(project, "vod_url")) + "?t=" + std::to_string(static_cast<long long>(start)) + "s";
      vod_link = " " + external_link(url, "VODで確認");
    }
    main += "<details class=\"metadata-editor\"><summary>切り抜き区間・字幕・縦画面を編集</summary>"
            "<form method=\"post\" action=\"/actions/update-short-editor\">" + hidden_field("project_id", id) +
            "<label>開始秒 <input type=\"number\" name=\"start_offset_seconds\" min=\"0\" step=\"0.1\" required value=\"" +
            esc_attr(member(project, "start_offset_seconds")) + "\"" + readonly + "></label>" +
            "<label>終了秒 <input type=\"number\" name=\"end_offset_seconds\" min=\"5\" step=\"0.1\" required value=\"" +
            esc_attr(member(project, "end_offset_seconds")) + "\"" + readonly + "></label>" + "<p class=\"muted\">" + esc(hint) +
            vod_link + "</p><label>縦画面レイアウト <select name=\"layout_mode\">" +
            option_tags(layouts, layout.is_null() ? json("fit_blur") : layout) + "</select></label>" +
            "<label>字幕の上書き（1行ごとに均等表示、空欄なら自動文字起こし） <textarea name=\"subtitle_text\" maxlength=\"4000\" rows=\"5\">" +
            esc(text_of(member(project, "subtitle_override_text"))) +
            "</textarea></label><button type=\"submit\">変更して再生成</button></form></details>";
  }
  // Changing the text makes sense once a video exists and while a job can still use it. A waiting,
  // scheduled or running job blocks the form. A partly published project can pass: with YouTube
  // published and TikTok failed, the clip stays locked but the text is editable.
  if (in(status, {"rendered", "published", "partially_published"}) && any_editable && all_editable_or_published) {
    std::vector<std::string> tags;
    const json& hashtags = member(project, "hashtags");
    if (hashtags.is_array()) {
      for (const json& tag : hashtags) tags.push_back(text_of(tag));
    }
    // A blank caption title falls back to the candidate's, so the required title field starts
    // filled in whenever either of them has text.
    const std::string title = text_of(member(project, "caption_title")).empty() ? text_of(member(project, "candidate_title"))
                                                                                 : text_of(member(project, "caption_title"));
    main += "<details class=\"metadata-editor\" open><summary>投稿タイトル・説明を編集</summary>"
            "<form method=\"post\" action=\"/actions/update-short-metadata\">" + hidden_field("project_id", id) +
            "<label>タイトル <input type=\"text\" name=\"title\" maxlength=\"100\" required value=\"" + esc_attr(title) + "\"></label>" +
            "<label>説明 <textarea name=\"description\" maxlength=\"2100\" rows=\"3\">" + esc(text_of(member(project, "caption_text"))) +
            "</textarea></label><label>ハッシュタグ <input type=\"text\" name=\"hashtags\" maxlength=\"300\" value=\"" +
            esc_attr(joined(tags, " ")) + "\"></label><button type=\"submit\">投稿内容を保存</button></form>" +
            "<form method=\"post\" action=\"/actions/reset-short-metadata\">" + hidden_field("project_id", id) +
            "<button type=\"submit\" class=\"secondary\">候補内容から短い投稿文を作り直す</button></form></details>";
  }
  if (jobs.empty()) {
    main += "<p class=\"muted\">ローカル動画のみ</p>";
  } else {
    main += "<div class=\"publish-jobs\">";
    for (const json& job : jobs) main += render_short_publish_job(job);
    main += "</div>";
  }
  std::string actions;
  // A destination can be added only when there is a video, the platform is ready and the project
  // has no job for it yet, whatever state such a job is in. The request names the candidate and
  // not the project, and starts with private visibility.
  if (has_output && youtube_ready && !has_youtube) {
    actions += "<form method=\"post\" action=\"/actions/add-short-destination\">" + hidden_field("candidate_id", member(project, "candidate_id")) +
               hidden_field("platform", "youtube") + hidden_field("privacy_status", "private") +
               "<button type=\"submit\">YouTube非公開投稿を追加</button></form>";
  }
  // Same conditions as for YouTube. SELF_ONLY is TikTok's own name for private visibility, so the
  // two forms send different values for the same intent.
  if (has_output && tiktok_ready && !has_tiktok) {
    actions += "<form method=\"post\" action=\"/actions/add-short-destination\">" + hidden_field("candidate_id", member(project, "candidate_id")) +
               hidden_field("platform", "tiktok") + hidden_field("privacy_status", "SELF_ONLY") +
               "<button type=\"submit\" class=\"secondary\">TikTok投稿先を追加</button></form>";
  }
  // Meant for a render that ended without a video. Once there is an output, failed uploads are
  // retried on their own jobs and a new render starts from the clip editor.
  if (in(status, {"failed", "blocked"}) && !has_output) {
    actions += "<form method=\"post\" action=\"/actions/retry-short\">" + hidden_field("project_id", id) +
               "<button type=\"submit\">動画生成を再試行</button></form>";
  }
  return "<article class=\"short-project\"><div class=\"preview-column\">" +
         (has_output ? "<div class=\"preview\">" + preview + "</div>" : preview) + "</div><div>" + main + "</div><div>" +
         actions + "</div></article>";
}

// Assembles the whole section from top to bottom: readiness, worker note, calendar, counts,
// candidates, projects. It takes all its data from the argument, and null or empty parts produce a
// placeholder text.
std::string render_shorts(const json& shorts) {
  const json& counts = member(shorts, "counts");
  const json& worker = member(shorts, "worker");
  // Comparing with true accepts only a JSON boolean. A missing value, the number 1 or the text
  // "true" all count as not ready.
  const bool youtube_ready = member(member(shorts, "youtube"), "configured") == true;
  const bool tiktok_ready = member(member(shorts, "tiktok"), "configured") == true;
  // A missing, empty or non-string default becomes "private", so a gap in the settings never
  // preselects a wider audience.
  const json& privacy = member(member(shorts, "youtube"), "default_privacy");
  const std::string youtube_privacy = privacy.is_string() && !privacy.get<std::string>().empty() ? privacy.get<std::string>() : "private";

  std::string out = "<section class=\"band shorts-band\" id=\"shorts\"><div class=\"section-head\"><div><h2>ショート切り抜き</h2>"
                    "<p class=\"muted\">VODと実際のチャット反応から候補を探し、選択後に字幕付き縦動画を生成します。</p></div>"
                    "<div class=\"section-actions\"><a class=\"button secondary\" href=\"/shorts/setup\">接続設定</a>"
                    "<form method=\"post\" action=\"/actions/scan-shorts\"><button type=\"submit\" title=\"保存済みの直近VODとチャットから候補を再計算\">"
                    "候補を更新</button></form></div></div>";
  auto box = [](std::string_view label, bool ready, std::string_view missing) {
    return "<div><span class=\"label\">" + esc(label) + "</span><strong class=\"" + (ready ? "ready-text" : "blocked-text") +
           "\">" + esc(ready ? "利用可" : missing) + "</strong></div>";
  };
  // Names the furthest setup step reached. It is tested from the last step backwards, so a
  // finished OAuth without a confirmed destination is not reported as unfinished OAuth. The text
  // shows only while YouTube is not ready.
  const json& youtube = member(shorts, "youtube");
  const std::string youtube_missing = member(youtube, "oauth_configured") == true    ? "投稿先未確認"
                                      : member(youtube, "client_configured") == true ? "OAuth未完了"
                                                                                     : "未設定";
  out += "<div class=\"workflow-grid shorts-readiness\">" + box("Twitch Clip", member(shorts, "twitch_clip_scope_ready") == true, "再認証が必要") +
         box("FFmpeg", store::json_truthy(member(shorts, "ffmpeg")), "未導入") +
         box("文字起こし", member(member(shorts, "transcriber"), "available") == true, "未導入") +
         box("YouTube", youtube_ready, youtube_missing) + box("TikTok", tiktok_ready, "未認証") +
         box("自動処理", member(worker, "running") == true, "停止中") + "</div>";

  std::string note = member(worker, "running") == true ? "自動処理稼働中 / 最終処理 " + display_datetime(member(worker, "last_cycle_at"))
                                                       : "自動処理はアプリ起動時に開始します。";
  if (store::json_truthy(member(member(worker, "last_result"), "deferred_for_live_stream"))) note += " / 配信中のためショートの全自動処理を保留中";
  // The note is escaped before the error is appended, because readable_error_html returns markup.
  // Escaping the combined string would show its tags as text.
  std::string note_html = esc(note);
  if (!text_of(member(worker, "last_error")).empty()) {
    note_html += esc(" / エラー: ") + readable_error_html(text_of(member(worker, "last_error")));
  }
  out += "<p class=\"worker-note\">" + note_html + "</p>";

  out += "<div class=\"posting-calendar\"><h3>投稿カレンダー</h3>";
  const json schedule = map_items(member(shorts, "publish_schedule"));
  if (schedule.empty()) {
    out += "<p class=\"empty\">予約投稿はありません。</p>";
  } else {
    for (const json& entry : schedule) {
      // An entry without a title of its own shows the candidate's title, so the calendar line
      // still says which clip it is about.
      const std::string title = text_of(member(entry, "title")).empty() ? text_of(member(entry, "candidate_title"))
                                                                         : text_of(member(entry, "title"));
      out += "<p><strong>" + esc(display_datetime(member(entry, "scheduled_for")) + " / " + platform_label(member(entry, "platform"))) +
             "</strong> " + outside_text(title) +
             esc(" / " + std::string(member(entry, "platform") == "tiktok" ? "時刻後に再確認" : "時刻後に自動処理")) + "</p>";
    }
  }
  out += "</div>";

  const json candidates = map_items(member(shorts, "candidates"));
  const bool audit = member(shorts, "include_quality_rejected") == true;
  const long long limit = store::safe_int(member(shorts, "candidate_limit")).value_or(DEFAULT_SHORTS_CANDIDATE_LIMIT);
  // Adds two counts and returns text, so the result works with summary_item's zero test. With 2
  // blocked projects and no value for failed jobs it gives "2"; with both missing it gives "0",
  // and the tile is not linked.
  auto sum = [&](std::string_view a, std::string_view b) {
    return std::to_string(store::safe_int(member(counts, a)).value_or(0) + store::safe_int(member(counts, b)).value_or(0));
  };
  // Candidate counts cover more than the recommended few: they lead to the whole list.
  const long long total = store::safe_int(member(counts, "proposed_candidates")).value_or(0);
  // With 40 proposed and 8 shown, a tile about all candidates must load the expanded view or it
  // would lead to a list lacking most of them. In the audit view, or when everything is already
  // shown, a jump within the page is enough.
  const std::string all_candidates =
      total > static_cast<long long>(candidates.size()) && !audit ? "/?shorts=all#short-candidates" : "#short-candidates";
  // The first tile counts the cards on this page, while the others come from the stored counts, so
  // it can be lower than the collected count beside it. The second row breaks the candidates down
  // by transcription state.
  out += "<div class=\"shorts-summary\">" +
         summary_item(audit ? "監査表示" : "推薦", std::to_string(candidates.size()), "#short-candidates") +
         summary_item("収集候補", count_of(counts, "proposed_candidates"), all_candidates) +
         summary_item("生成待ち", count_of(counts, "selected_projects"), "#short-projects") +
         summary_item("生成済み", count_of(counts, "rendered_projects"), "#short-projects") +
         summary_item("投稿済み", count_of(counts, "published_jobs"), "#short-projects") +
         summary_item("計測履歴", count_of(counts, "metric_snapshots"), "#short-projects") +
         summary_item("要対応", sum("blocked_projects", "failed_jobs"), "#short-projects") +
         "</div><div class=\"shorts-summary\">" +
         summary_item("音声取得済み", count_of(counts, "transcribed_candidates"), all_candidates) +
         summary_item("選択後にクリップ作成", count_of(counts, "candidates_without_existing_clip_source"), all_candidates) +
         summary_item("再試行待ち", count_of(counts, "transcription_retry_waiting_candidates"), all_candidates) +
         summary_item("文字起こし不可", count_of(counts, "transcription_unavailable_candidates"), all_candidates) +
         summary_item("文字起こし待ち", count_of(counts, "transcription_ready_candidates"), all_candidates) + "</div>";

  std::string link;
  // An expanded view, recognised by the audit flag or a raised limit, offers the way back.
  // Otherwise the link to the expanded view appears only if there are more candidates than cards,
  // and with equal numbers there is no link.
  if (audit || limit > DEFAULT_SHORTS_CANDIDATE_LIMIT) {
    link = "<a href=\"/#shorts\">推薦候補に戻す</a>";
  } else if (total > static_cast<long long>(candidates.size())) {
    // The expanded view is capped as well, so beyond EXPANDED_SHORTS_CANDIDATE_LIMIT the text
    // gives both the cap and the full total. A total of 12 within the cap simply reads "全12件".
    const std::string text = total > EXPANDED_SHORTS_CANDIDATE_LIMIT
                                 ? "最大" + std::to_string(std::min<long long>(total, EXPANDED_SHORTS_CANDIDATE_LIMIT)) + "件 / 全" +
                                       std::to_string(total) + "件"
                                 : "全" + std::to_string(total) + "件";
    link = "<a href=\"/?shorts=all#shorts\">" + esc("除外候補も確認（" + text + "）") + "</a>";
  }
  out += "<div class=\"section-head\"><h3>候補</h3><span class=\"muted\">選択するまで動画生成や投稿は行いません</span>" + link + "</div>";
  // Both branches carry the id short-candidates because the summary tiles link to it; without it
  // on the empty text their links would lead nowhere. The project list below does the same with
  // short-projects.
  if (candidates.empty()) {
    out += "<p class=\"empty\" id=\"short-candidates\">直近VODから提案できる切り抜き候補はまだありません。</p>";
  } else {
    out += "<div class=\"short-list\" id=\"short-candidates\">";
    for (const json& candidate : candidates) out += render_short_candidate(candidate, youtube_ready, tiktok_ready, youtube_privacy);
    out += "</div>";
  }
  out += "<h3>生成・投稿状況</h3>";
  const json projects = map_items(member(shorts, "projects"));
  if (projects.empty()) {
    out += "<p class=\"empty\" id=\"short-projects\">選択済みの切り抜きはありません。</p>";
  } else {
    out += "<div class=\"short-list\" id=\"short-projects\">";
    // Projects get the readiness flags but not the default privacy, since a destination added from
    // a project card starts as private.
    for (const json& project : projects) out += render_short_project(project, youtube_ready, tiktok_ready);
    out += "</div>";
  }
  return out + "</section>";
}

}  // namespace corvane::dashboard
