// The YouTube and TikTok review pages and the frame the publishing pages share.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "corvane/dashboard/publish_pages.h"
#include "corvane/dashboard/rendering.h"
#include "corvane/platform/unicode.h"
#include "corvane/platform/url.h"
#include "corvane/shorts/tiktok_review.h"

namespace corvane::dashboard {

namespace {

using nlohmann::json;

// The privacy values the TikTok page knows. Other strings in the creator's list are dropped, so a
// new level has to be added here, and to privacy_label, before it can be offered with a label.
constexpr std::string_view TIKTOK_PRIVACY_LEVELS[] = {"SELF_ONLY", "MUTUAL_FOLLOW_FRIENDS", "FOLLOWER_OF_CREATOR",
                                                      "PUBLIC_TO_EVERYONE"};

// A member as text: strings as they are, numbers as digits, anything else empty.
std::string member_text(const json& record, const char* key) {
  if (!record.is_object()) return {};
  const auto it = record.find(key);
  if (it == record.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number()) return value_text(*it);
  return {};
}

// Reads a flag that may arrive as a boolean, a number or a word. The number 2 counts as true, but
// the string "2" does not: of strings, just "1", "true", "yes" and "on" do, in any case and with
// spaces around them.
bool member_true(const json& record, const char* key) {
  if (!record.is_object()) return false;
  const auto it = record.find(key);
  if (it == record.end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0;
  if (it->is_string()) {
    const std::string value = platform::lower(platform::strip(it->get<std::string>()));
    return value == "1" || value == "true" || value == "yes" || value == "on";
  }
  return false;
}

// Gives a finite number or nothing, so callers can format the result without checking for infinity
// or NaN. Booleans are not numbers here and give nothing.
std::optional<double> member_number(const json& record, const char* key) {
  if (!record.is_object()) return std::nullopt;
  const auto it = record.find(key);
  if (it == record.end()) return std::nullopt;
  if (it->is_number()) {
    const double value = it->get<double>();
    if (std::isfinite(value)) return value;
    return std::nullopt;
  }
  if (it->is_string()) {
    try {
      std::size_t used = 0;
      const std::string text(platform::strip(it->get<std::string>()));
      const double value = std::stod(text, &used);
      // The whole string must be used up: "60" gives 60, while "60s" stops after two characters
      // and is refused. An empty or out-of-range string makes stod throw, which ends in the same
      // empty result.
      if (used == text.size() && std::isfinite(value)) return value;
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}

bool is_tiktok_level(std::string_view value) {
  return std::find(std::begin(TIKTOK_PRIVACY_LEVELS), std::end(TIKTOK_PRIVACY_LEVELS), value) !=
         std::end(TIKTOK_PRIVACY_LEVELS);
}

// The project id is percent-encoded because it becomes part of a URL. Without a project_id the
// address ends after "/media/short/".
std::string short_media_path(const json& job) {
  std::string path = "/media/short/";
  path += platform::percent_encode(member_text(job, "project_id"));
  return path;
}

// The path is joined to the site address as it is, so it must begin with a slash.
std::string legal_link(std::string_view path, std::string_view text) {
  std::string url(TIKTOK_WEB_SITE_URL);
  url += path;
  return outside_link(url, text);
}

// Escapes src itself but inserts extra_html unchanged, so the caller must pass finished markup.
// The preload setting asks the browser for the length and dimensions without fetching the whole
// video up front.
std::string video_block(std::string_view src, std::string_view extra_html) {
  std::string out = "<div class=\"review-video\"><video controls preload=\"metadata\" src=\"";
  out += esc_attr(src);
  out += "\"></video>";
  out += extra_html;
  out += "</div>";
  return out;
}

// The one-line text of a figure in seconds: integers as digits, else two decimals.
std::string seconds_text(double value) {
  // 60.0 is shown as "60秒", while 62.5 goes to format_number. The bound of 1e15 keeps the cast
  // within the range of long long, outside which the conversion is undefined.
  if (value == std::floor(value) && std::fabs(value) < 1e15) return fmt::format("{}秒", static_cast<long long>(value));
  return format_number(value) + "秒";
}

// Applied once at load and again on every change of the privacy level, the
// commercial-content choices and the two consents.
constexpr std::string_view TIKTOK_REVIEW_SCRIPT = R"JS(<script>
(function () {
  var form = document.getElementById("tiktok-review-form");
  if (!form) return;
  var blocked = form.getAttribute("data-blocked") === "1";
  var privacy = document.getElementById("tiktok-privacy");
  var commercial = document.getElementById("commercial-content");
  var group = document.getElementById("disclosure-group");
  var organic = document.getElementById("brand-organic");
  var branded = document.getElementById("branded-content");
  var labelNote = document.getElementById("disclosure-label-note");
  var selfOnlyNote = document.getElementById("self-only-note");
  var music = document.getElementById("music-consent");
  var policyRow = document.getElementById("policy-row");
  var policy = document.getElementById("policy-consent");
  var submit = document.getElementById("tiktok-submit");
  function apply() {
    var isCommercial = commercial.checked;
    var selfOnly = privacy.value === "SELF_ONLY";
    group.hidden = !isCommercial;
    organic.disabled = !isCommercial;
    branded.disabled = !(isCommercial && !selfOnly);
    if (branded.disabled) branded.checked = false;
    selfOnlyNote.hidden = !(isCommercial && selfOnly);
    var isBranded = branded.checked;
    policyRow.hidden = !isBranded;
    policy.disabled = !isBranded;
    policy.required = isBranded;
    if (policy.disabled) policy.checked = false;
    var typed = organic.checked || isBranded;
    labelNote.hidden = !(isCommercial && typed);
    labelNote.textContent = isBranded ? "Your video will be labeled as 'Paid partnership'."
                                      : "Your video will be labeled as 'Promotional content'.";
    submit.disabled = blocked || !privacy.value || !music.checked || (isCommercial && !typed) ||
                      (isBranded && !policy.checked);
  }
  [privacy, commercial, organic, branded, music, policy].forEach(function (element) {
    element.addEventListener("change", apply);
  });
  apply();
})();
</script>)JS";

}  // namespace

// Matching is exact and case-sensitive: YouTube's values are in lower case and TikTok's in upper
// case. A value such as "Public" comes back unchanged.
std::string privacy_label(std::string_view value) {
  if (value == "private") return "非公開";
  if (value == "unlisted") return "限定公開";
  if (value == "public") return "公開";
  if (value == "SELF_ONLY") return "自分のみ";
  if (value == "MUTUAL_FOLLOW_FRIENDS") return "相互フォロー";
  if (value == "FOLLOWER_OF_CREATOR") return "フォロワー";
  if (value == "PUBLIC_TO_EVERYONE") return "公開";
  return std::string(value);
}

namespace detail {

// Takes plain text and escapes it. Markup, such as the result of readable_error_html, goes to
// notice_html instead, or its tags would show up as text.
std::string notice(std::string_view tone, std::string_view text, bool alert) { return notice_html(tone, esc(text), alert); }

// Neither tone nor html is escaped here. The tone becomes a class name, for which the callers in
// these pages pass fixed words. The alert role makes screen readers announce the notice.
std::string notice_html(std::string_view tone, std::string_view html, bool alert) {
  std::string out = "<div class=\"notice ";
  out += tone;
  out += alert ? "\" role=\"alert\">" : "\">";
  out += html;
  out += "</div>\n";
  return out;
}

// The heading serves as both title and h1 and is escaped here, like the back text. The notices and
// the main part are inserted as they are, so their builders must already have escaped every value
// from outside.
std::string publishing_page(std::string_view heading, std::string_view back_text, bool official_site_line,
                            std::string_view notices_html, std::string_view main_html) {
  std::string out =
      "<!doctype html>\n<html lang=\"ja\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>";
  out += esc(heading);
  out += "</title>\n<style>\n";
  out += style_sheet();
  out += "\n</style>\n</head>\n<body>\n<header class=\"topbar\">\n<div>\n<p class=\"eyebrow\">CORVANE</p>\n<h1>";
  out += esc(heading);
  out += "</h1>\n";
  if (official_site_line) {
    out += "<p class=\"official-site-link\">公式サイト: ";
    out += outside_link(CORVANE_SITE_URL, CORVANE_SITE_URL);
    out += "</p>\n";
  }
  out += "</div>\n<a class=\"button secondary\" href=\"/#shorts\">";
  out += esc(back_text);
  out += "</a>\n</header>\n";
  out += notices_html;
  out += "<main class=\"band\">\n";
  out += main_html;
  out += "</main>\n</body>\n</html>\n";
  return out;
}

}  // namespace detail

// Builds the form from the stored job, so the operator edits the current values before sending.
// Until the API audit is passed, "private" is the single level offered and the one selected,
// whatever the job asks for.
std::string render_youtube_publish_review_html(const json& job, bool audited, const std::optional<std::string>& error) {
  std::string notices;
  if (error) notices += detail::notice_html("error", readable_error_html(*error), true);
  if (!audited) notices += detail::notice("warning", "API監査前のため、公開範囲は「非公開」に制限されます。", false);

  OptionList levels;
  for (std::string_view level : {"private", "unlisted", "public"}) {
    if (!audited && level != "private") continue;
    levels.emplace_back(std::string(level), privacy_label(level));
  }
  // Lower-cased so that a stored "PRIVATE" still matches the option value "private".
  const std::string selected = audited ? platform::lower(member_text(job, "privacy_status")) : "private";
  // The contains check has to come first: on a const json object, operator[] with a missing key is
  // undefined behavior rather than null.
  const json schedule = job.is_object() && job.contains("scheduled_for") ? job["scheduled_for"] : json(nullptr);

  std::string main = video_block(short_media_path(job),
                                 "<p class=\"muted\">この動画と下の投稿内容を確認してから送信します。</p>");
  main += "<form method=\"post\" action=\"/actions/confirm-youtube-publish\" class=\"review-form\">\n";
  main += "<input type=\"hidden\" name=\"job_id\" value=\"" + esc_attr(member_text(job, "id")) + "\">\n";
  main += "<label>タイトル<input type=\"text\" name=\"title\" required maxlength=\"100\" value=\"" +
          esc_attr(member_text(job, "title")) + "\"></label>\n";
  main += "<label>説明・ハッシュタグ<textarea name=\"description\" rows=\"7\" maxlength=\"2200\">" +
          esc(member_text(job, "description")) + "</textarea></label>\n";
  main += "<label>公開範囲<select name=\"privacy_status\" required>" + option_tags(levels, selected) +
          "</select></label>\n";
  // A schedule that is not a string leaves the field empty, which the label explains as posting at
  // once.
  main += "<label>投稿予約（空欄ならすぐ投稿）<input type=\"datetime-local\" name=\"scheduled_for\" value=\"" +
          esc_attr(schedule.is_string() ? datetime_local_value(schedule) : std::string()) + "\"></label>\n";
  main += "<p class=\"muted\">確認後に動画が差し替わった場合は投稿せず、この画面へ戻します。</p>\n";
  main += "<button type=\"submit\">この内容でYouTubeへ投稿する</button>\n</form>\n";
  return detail::publishing_page("YouTube投稿内容の確認", "ショート一覧へ戻る", false, notices, main);
}

json creator_info_from_provider_status(const json& provider_status) {
  // Accepts either the full status with a "tiktok" member or the TikTok record by itself. Both
  // branches are references into the argument, so nothing is copied.
  const json& tiktok = provider_status.is_object() && provider_status.contains("tiktok") ? provider_status["tiktok"]
                                                                                         : provider_status;
  // The empty level list matters: render_tiktok_publish_review_html treats it as blocked, so the
  // page can still name the account but its submit button stays disabled.
  json info = {{"creator_nickname", member_text(tiktok, "account_name")},
               {"creator_username", member_text(tiktok, "account_id")},
               {"privacy_level_options", json::array()}};
  return info;
}

// Works out first which privacy levels may be offered and whether posting is blocked, then writes
// the form, whose controls TIKTOK_REVIEW_SCRIPT keeps consistent in the browser. No privacy level,
// interaction or consent is preselected, so the operator makes these choices for each post.
std::string render_tiktok_publish_review_html(const json& job, const json& creator_info, bool audited,
                                              const std::optional<std::string>& error) {
  std::vector<std::string> creator_levels;
  if (creator_info.is_object() && creator_info.contains("privacy_level_options") &&
      creator_info["privacy_level_options"].is_array()) {
    for (const auto& level : creator_info["privacy_level_options"]) {
      // The type test must stay in front, since get_ref throws when the value is not a string.
      if (level.is_string() && is_tiktok_level(level.get_ref<const std::string&>())) {
        creator_levels.push_back(level.get<std::string>());
      }
    }
  }
  // The creator's own options tell whether the account is public: PUBLIC_TO_EVERYONE among them is
  // taken to mean that it is.
  const bool account_public =
      std::find(creator_levels.begin(), creator_levels.end(), "PUBLIC_TO_EVERYONE") != creator_levels.end();
  // Unaudited with PUBLIC_TO_EVERYONE and SELF_ONLY in the list is blocked, although SELF_ONLY
  // still appears in the select. Unaudited with FOLLOWER_OF_CREATOR and SELF_ONLY is not blocked
  // and offers SELF_ONLY. An empty list blocks audited apps too.
  const bool blocked = (!audited && account_public) || creator_levels.empty();
  OptionList levels;
  for (const auto& level : creator_levels) {
    if (!audited && level != "SELF_ONLY") continue;
    levels.emplace_back(level, privacy_label(level));
  }

  std::string notices;
  if (error) notices += detail::notice_html("error", readable_error_html(*error), true);
  if (!audited && account_public) {
    notices += detail::notice("error",
                              "未監査アプリのテスト投稿では、公開範囲を「自分のみ」にしたうえで、TikTokアカウント自体も"
                              "投稿時に非公開である必要があります。アカウント設定を変更した後、この画面を再読み込みしてください。",
                              true);
  } else if (!audited) {
    notices += detail::notice("warning", "未監査アプリのため、公開範囲は「自分のみ」に制限されます。", false);
  }

  const std::string nickname = member_text(creator_info, "creator_nickname");
  const std::string username = member_text(creator_info, "creator_username");
  // The nickname is preferred, then the username. With both empty, the page says the name could
  // not be obtained.
  const std::string account_name = !nickname.empty() ? nickname : !username.empty() ? username : "取得できません";
  const std::string account_line = !username.empty() ? "@" + username : "TikTok接続アカウント";

  // Falls back to an empty object, so a job without a usable request reads as one without a
  // preview.
  const json request = job.is_object() && job.contains("request") && job["request"].is_object() ? job["request"]
                                                                                                : json::object();
  const std::string preview_id = member_text(request, "review_preview_id");
  std::string video_src;
  // With a prepared preview the player shows that file, otherwise the short itself. The same
  // preview id goes into the form's hidden field, so the post names the preview that was on the
  // page.
  if (!preview_id.empty()) {
    video_src = "/media/tiktok-review/";
    video_src += platform::percent_encode(member_text(job, "id"));
    video_src += "?preview_id=";
    video_src += platform::percent_encode(preview_id);
  } else {
    video_src = short_media_path(job);
  }
  const auto duration = member_number(job, "clip_duration_seconds");
  const auto max_duration = member_number(creator_info, "max_video_post_duration_sec");
  std::string facts = "<dl class=\"review-facts\"><dt>動画の長さ</dt><dd>";
  // One decimal is kept, so 34.26 reads "34.3秒". A length that is missing or unreadable is shown
  // as not obtained instead of as zero.
  facts += duration ? fmt::format("{:.1f}秒", *duration) : std::string("未取得");
  facts += "</dd><dt>投稿可能な上限</dt><dd>";
  facts += max_duration ? seconds_text(*max_duration) : std::string("未取得");
  facts += "</dd></dl>";

  std::string main = video_block(video_src, facts);
  main += "<form method=\"post\" action=\"/actions/confirm-tiktok-publish\" id=\"tiktok-review-form\" "
          "class=\"review-form\" data-blocked=\"";
  // The script reads this flag and includes it whenever it recomputes the submit button. Without
  // it, the first run would clear the disabled state of a blocked page as soon as the other
  // conditions were met.
  main += blocked ? "1" : "0";
  main += "\">\n";
  main += "<input type=\"hidden\" name=\"job_id\" value=\"" + esc_attr(member_text(job, "id")) + "\">\n";
  main += "<input type=\"hidden\" name=\"preview_id\" value=\"" + esc_attr(preview_id) + "\">\n";

  main += "<section class=\"review-section\"><h2>投稿先アカウント</h2><p><strong>" + esc(account_name) +
          "</strong></p><p class=\"muted\">" + esc(account_line) + "</p></section>\n";

  main += "<section class=\"review-section\"><h2>投稿文</h2><textarea name=\"title\" rows=\"5\" required "
          "maxlength=\"2200\">" +
          esc(shorts::tiktok_post_text(job)) +
          "</textarea><p class=\"muted\">タイトル、説明、ハッシュタグを送信前に編集できます。</p></section>\n";

  // The empty first option is selected but cannot be chosen again, and because the select is
  // required, the browser refuses to submit until a real level is picked.
  main += "<section class=\"review-section\"><h2>公開範囲</h2><select name=\"privacy_status\" id=\"tiktok-privacy\" "
          "required><option value=\"\" selected disabled>公開範囲を選択</option>" +
          option_tags(levels, nullptr) + "</select></section>\n";

  main += "<section class=\"review-section\"><h2>許可する操作</h2>";
  const std::pair<const char*, const char*> interactions[] = {
      {"comment", "コメント"}, {"duet", "Duet"}, {"stitch", "Stitch"}};
  // One name gives both keys: "duet" makes the field "allow_duet" and reads "duet_disabled" from
  // the creator info. A box left unchecked sends no field at all, so the receiver sees a missing
  // value, not "0".
  for (const auto& [name, label] : interactions) {
    const std::string disabled_key = std::string(name) + "_disabled";
    main += "<label><input type=\"checkbox\" name=\"allow_";
    main += name;
    main += "\" value=\"1\"";
    if (member_true(creator_info, disabled_key.c_str())) main += " disabled";
    main += "> ";
    main += label;
    main += "</label>";
  }
  main += "<p class=\"muted\">すべて未選択が初期状態です。TikTok側で無効な操作は選べません。</p></section>\n";

  // The group starts hidden with its boxes disabled, matching the unchecked main box. The script
  // enables them when that box is checked, but keeps the branded choice off and unchecked while
  // the level is SELF_ONLY. It finds the elements by these ids, so an id changed here must change
  // there too.
  main += "<section class=\"review-section\"><h2>商用コンテンツの申告</h2>"
          "<label><input type=\"checkbox\" name=\"commercial_content\" id=\"commercial-content\" value=\"1\"> "
          "商品・サービスの宣伝を含む</label>"
          "<div id=\"disclosure-group\" hidden>"
          "<label><input type=\"checkbox\" name=\"brand_organic\" id=\"brand-organic\" value=\"1\" disabled> "
          "自分のブランド</label>"
          "<label><input type=\"checkbox\" name=\"branded_content\" id=\"branded-content\" value=\"1\" disabled> "
          "第三者ブランドとのタイアップ</label>"
          "<p id=\"disclosure-label-note\" class=\"muted\" lang=\"en\" translate=\"no\" hidden></p>"
          "<p id=\"self-only-note\" class=\"muted\" hidden>タイアップ投稿では「自分のみ」を選択できません。</p>"
          "</div></section>\n";

  // TikTok's own consent and notice sentences, in the wording TikTok's posting
  // guidelines give them (and its legal pages are English), kept as they are.
  const std::string music_link = legal_link("/legal/page/global/music-usage-confirmation/en", "Music Usage Confirmation");
  // The music consent is needed for every post. The policy row starts hidden and disabled because
  // a required box the operator cannot see would stop the form; the script shows it and makes it
  // required once branded content is checked.
  main += "<section class=\"review-section\">"
          "<label><input type=\"checkbox\" name=\"music_usage_confirmed\" id=\"music-consent\" value=\"1\" required> "
          "<span lang=\"en\" translate=\"no\">By posting, you agree to TikTok's " +
          music_link +
          ".</span></label>"
          "<div id=\"policy-row\" hidden><label><input type=\"checkbox\" name=\"branded_content_policy_confirmed\" "
          "id=\"policy-consent\" value=\"1\" disabled> <span lang=\"en\" translate=\"no\">By posting, you agree to TikTok's " +
          legal_link("/legal/page/global/bc-policy/en", "Branded Content Policy") + " and " + music_link +
          ".</span></label></div>"
          "<p class=\"muted\" lang=\"en\" translate=\"no\">After publishing, it may take a few minutes for the content to "
          "process and become visible on your profile.</p></section>\n";

  main += "<button type=\"submit\" id=\"tiktok-submit\"";
  // Written into the markup as well, so that a blocked page has its button disabled before the
  // script runs.
  if (blocked) main += " disabled";
  main += ">この内容でTikTokへ投稿する</button>\n</form>\n";
  // Must come after the form: the script looks its elements up as soon as it is parsed and does
  // nothing if the form is not there yet.
  main += TIKTOK_REVIEW_SCRIPT;
  main += "\n";
  return detail::publishing_page("TikTok投稿内容の確認", "ショート一覧へ戻る", true, notices, main);
}

}  // namespace corvane::dashboard
