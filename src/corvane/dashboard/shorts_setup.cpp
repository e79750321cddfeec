// The shorts setup page: connecting YouTube and TikTok, the guide through each
// provider's authorization, the publishing defaults, and saving the form.
#include <string>
#include <vector>

#include "corvane/dashboard/publish_pages.h"
#include "corvane/dashboard/rendering.h"
#include "corvane/platform/error.h"
#include "corvane/platform/unicode.h"
#include "corvane/shorts/account_connection.h"
#include "corvane/store/secret_store.h"
#include "corvane/store/settings.h"

namespace corvane::dashboard {

namespace {

using nlohmann::json;

// The first two pages are the two APIs that youtube_guide asks the user to enable. They are fixed
// links, so that step reads the same whatever is already configured.
constexpr std::string_view CLOUD_CONSOLE_DATA_API =
    "https://console.cloud.google.com/apis/library/youtube.googleapis.com";
constexpr std::string_view CLOUD_CONSOLE_ANALYTICS_API =
    "https://console.cloud.google.com/apis/library/youtubeanalytics.googleapis.com";
// Linked only from the web-client branch of youtube_guide, where the user has to register a
// redirect URI by hand.
constexpr std::string_view CLOUD_CONSOLE_CREDENTIALS = "https://console.cloud.google.com/apis/credentials";

// Reads a string member without throwing. A record that is not an object, a missing key and a
// value of another type all give an empty string, so callers test for emptiness and need no
// separate check for a partial status record. The type test has to come before get, which throws
// on a mismatch.
std::string member_text(const json& record, const char* key) {
  if (!record.is_object()) return {};
  const auto it = record.find(key);
  if (it == record.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Strict on purpose of reading: only a JSON true counts. A missing key, null, the number 1 or the
// string "true" all read as false, so an incomplete record falls back to the less advanced setup
// state.
bool member_flag(const json& record, const char* key) {
  if (!record.is_object()) return false;
  const auto it = record.find(key);
  return it != record.end() && it->is_boolean() && it->get<bool>();
}

// Two stored spellings mean the same client type. The form offers "installed", while
// save_shorts_settings also accepts "desktop" and stores it as posted, so code that branches on
// the type should go through this test. An empty or unknown type counts as web.
bool is_desktop_type(std::string_view type) { return type == "desktop" || type == "installed"; }

// What one provider's section shows for its current stage. state_line and next_step are plain
// text, escaped when the page is put together; control_html is finished markup that provider_head
// inserts as it is, so account names and other stored values belong in the text members only.
struct ProviderState {
  std::string state_line;
  std::string control_html;
  std::string next_step;
};

// Picks the first stage that matches, from the most complete to the least, so the order of the
// tests matters: a connected account normally has a configured client too, and would be shown as
// merely configured if that test came first.
ProviderState youtube_state(const json& youtube) {
  const std::string connect = "<a class=\"button\" href=\"/oauth/youtube/start\">YouTubeに接続</a>";
  if (member_flag(youtube, "connected")) {
    std::string name = member_text(youtube, "account_name");
    // The display name may be absent, in which case the account ID identifies the channel instead.
    if (name.empty()) name = member_text(youtube, "account_id");
    return {"接続済み: " + name, connect, "認証済みです。非公開テスト投稿で接続を確認してください。"};
  }
  // Authorization succeeded but the channel lookup did not. Only the lookup is offered again, so
  // the user does not repeat the consent step. If both flags are true while "connected" is false,
  // the code falls through to the client test below.
  if (member_flag(youtube, "oauth_configured") && !member_flag(youtube, "identity_verified")) {
    // The button is placed inside the settings form, and forms cannot nest, so formaction
    // redirects that form's submission to another action. formnovalidate keeps the browser's field
    // validation from blocking it.
    return {"OAuth認証済み・チャンネル確認未完了",
            "<button type=\"submit\" class=\"secondary\" formaction=\"/actions/verify-youtube-account\" "
            "formnovalidate>チャンネル確認を再試行</button>",
            "APIクォータ回復後に「チャンネル確認を再試行」を押してください。OAuthのやり直しは不要です。"};
  }
  if (member_flag(youtube, "client_configured")) {
    const std::string kind = is_desktop_type(member_text(youtube, "client_type")) ? "Desktop" : "Web";
    return {kind + " OAuthクライアント設定済み", connect, "「YouTubeに接続」を押してGoogleアカウントで許可してください。"};
  }
  return {"未設定", "<p class=\"muted\">先にクライアントIDとシークレットを保存してください。</p>",
          "Google CloudでOAuthクライアントを作り、IDとシークレットを保存してください。"};
}

// Has fewer stages than YouTube because the user enters no client credentials here: a saved
// redirect URI is all that is needed before connecting. Once connected, the control becomes a
// disconnect button, whereas YouTube keeps its connect link.
ProviderState tiktok_state(const json& tiktok) {
  if (member_flag(tiktok, "connected")) {
    std::string name = member_text(tiktok, "account_name");
    if (name.empty()) name = member_text(tiktok, "account_id");
    return {"接続済み: " + name,
            "<button type=\"submit\" class=\"secondary\" formaction=\"/actions/disconnect-tiktok\" "
            "formnovalidate>TikTok連携解除</button>",
            "認証済みです。まずSELF_ONLYでテスト投稿してください。"};
  }
  if (member_flag(tiktok, "redirect_configured")) {
    return {"公式接続サービス利用可能", "<a class=\"button\" href=\"/oauth/tiktok/start\">TikTokに接続</a>",
            "「TikTokに接続」を押して投稿先アカウントで許可してください。"};
  }
  return {"公式接続サービス利用可能", "<p class=\"muted\">先に登録済みコールバックURIを保存してください。</p>",
          "下の登録済みローカルコールバックURIを保存してください。"};
}

// Builds the numbered steps from the same record as youtube_state. Each step pairs a visible label
// with a state word used as a CSS class, and both come from the same flag, so a change to one
// conditional needs the matching change in the other.
std::string youtube_guide(const json& youtube, std::string_view callback) {
  const bool client = member_flag(youtube, "client_configured");
  const bool connected = member_flag(youtube, "connected");
  const bool oauth = member_flag(youtube, "oauth_configured");
  const bool audited = member_flag(youtube, "audited");
  std::string out = "<ol class=\"auth-guide\">";
  // No status flag feeds this step, so it stays "manual" even after the account is connected.
  out += auth_guide_step("外部設定", "YouTube APIを有効化",
                         "Google Cloudでプロジェクトを作成し、" + outside_link(CLOUD_CONSOLE_DATA_API, "YouTube Data API v3") +
                             "と" + outside_link(CLOUD_CONSOLE_ANALYTICS_API, "YouTube Analytics API") + "を有効にする。",
                         "manual");
  // A desktop client uses a loopback callback and needs no registered URI, so its step can be
  // marked done as soon as the client is saved. The web branch tells the user to register the
  // callback as an exact match, and it also serves when no type is stored yet.
  if (is_desktop_type(member_text(youtube, "client_type"))) {
    out += auth_guide_step(client ? "完了" : "外部設定", "Desktop OAuthクライアントを使用",
                           "既存のDesktopクライアントを使い、" + code_html(callback) +
                               " でローカル認証する。ポート付きループバックとPKCEはこのアプリが自動処理する。",
                           client ? "done" : "manual");
  } else {
    out += auth_guide_step("外部設定", "OAuthクライアントを作成",
                           outside_link(CLOUD_CONSOLE_CREDENTIALS, "Google Cloudの認証情報") +
                               "で種類を「ウェブ アプリケーション」にし、承認済みリダイレクトURIへ " + code_html(callback) +
                               " を完全一致で登録する。",
                           "manual");
  }
  out += auth_guide_step(client ? "完了" : "次にやる", "IDとシークレットを保存",
                         "Google Cloudで発行されたクライアントIDとクライアントシークレットを下の欄へ入力し、「設定を保存」を押す。",
                         client ? "done" : "current");
  // Three outcomes from two flags, with connected taking priority. For example, connected=false
  // and oauth=true gives the label 確認待ち with class "current", while both false gives 未完了 with
  // "pending".
  out += auth_guide_step(connected ? "完了" : oauth ? "確認待ち" : "未完了", "YouTubeアカウントを許可",
                         "保存後に「YouTubeに接続」を押し、投稿先チャンネルを持つGoogleアカウントで許可する。"
                         "OAuth済みでチャンネル確認だけ失敗した場合は、クォータ回復後に確認だけ再試行できる。",
                         connected ? "done" : oauth ? "current" : "pending");
  // Left unaudited, this is "optional" and not "pending", since private uploads can be tried
  // without it.
  out += auth_guide_step(audited ? "完了" : "公開時のみ", "公開投稿の監査状態を反映",
                         "未監査のAPIプロジェクトからのアップロードは非公開に制限されるため、監査要件を実際に満たした後だけ"
                         "下のチェックを有効にする。最初は非公開で試す。",
                         audited ? "done" : "optional");
  out += "</ol>";
  return out;
}

// The redirect shown here is the one the edit field below is filled with, so before the first save
// it may be a suggestion that has not been stored. The second step turns to done only when the
// status record reports redirect_configured.
std::string tiktok_guide(const json& tiktok, std::string_view redirect) {
  const bool configured = member_flag(tiktok, "redirect_configured");
  const bool connected = member_flag(tiktok, "connected");
  const bool audited = member_flag(tiktok, "audited");
  std::string out = "<ol class=\"auth-guide\">";
  // Always done: the app's own credentials come from the backend, so there is nothing for the user
  // to set up.
  out += auth_guide_step("完了", "管理されたDesktop OAuthを使用",
                         "Corvaneの公式TikTokアプリを使用する。アプリのクライアントキーは接続時に公式HTTPSバックエンドから取得され、"
                         "クライアントシークレットやTikTokトークンをデスクトップへ配布しない。",
                         "done");
  out += auth_guide_step(configured ? "完了" : "次にやる", "ローカルコールバックを確認",
                         "今回使用する登録済みのデスクトップ用リダイレクトURIは " + code_html(redirect) +
                             "。PKCEと状態確認の値（" + code_html("state") + "）はアプリが自動処理する。",
                         configured ? "done" : "current");
  out += auth_guide_step(connected ? "完了" : "未完了", "TikTokアカウントを許可",
                         "保存後に「TikTokに接続」を押し、投稿先アカウントで user.info.basic、video.publish、video.list "
                         "を許可する。",
                         connected ? "done" : "pending");
  out += auth_guide_step(audited ? "完了" : "公開時のみ", "Content Posting API監査",
                         "未監査クライアントはSELF_ONLY投稿に制限される。公開投稿はTikTokの監査完了後だけ有効にする。",
                         audited ? "done" : "optional");
  out += "</ol>";
  return out;
}

// Escapes the name and the state line, which can contain an account name received from the
// provider, but inserts control_html raw because it is already markup.
std::string provider_head(std::string_view name, const ProviderState& state) {
  std::string out = "<div class=\"section-head\"><div><h2>";
  out += esc(name);
  out += "</h2><p class=\"status-line\">";
  out += esc(state.state_line);
  out += "</p></div><div class=\"section-actions\">";
  out += state.control_html;
  out += "</div></div>\n";
  return out;
}

// A browser posts nothing for an unticked box, so save_shorts_settings treats an absent field as
// off and the value "1" as on. The label is escaped, but the name is written as given and must be
// a fixed attribute-ready word.
std::string checkbox(std::string_view name, std::string_view label, bool checked) {
  std::string out = "<label class=\"checkbox\"><input type=\"checkbox\" name=\"";
  out += name;
  out += "\" value=\"1\"";
  if (checked) out += " checked";
  out += "> ";
  out += esc(label);
  out += "</label>\n";
  return out;
}

// A value shown, not edited (nothing is posted for it): a box that wraps, so a
// long sentence or address is read whole on a narrow screen too.
std::string readonly_field(std::string_view label, std::string_view value, bool wide = false) {
  std::string out = wide ? "<label class=\"wide\">" : "<label>";
  out += esc(label);
  out += "<output class=\"readonly-value\">";
  out += esc_breakable(value);
  out += "</output></label>\n";
  return out;
}

// The first posted value of a field, trimmed; empty when it was not posted.
std::string posted(const FormParams& fields, const char* name) {
  const auto it = fields.find(name);
  // A key can be present with an empty list of values, and front() on an empty vector is
  // undefined, so both cases are caught here.
  if (it == fields.end() || it->second.empty()) return {};
  // A field holding only whitespace comes out empty and is therefore handled like one that was not
  // posted.
  return std::string(platform::strip(it->second.front()));
}

}  // namespace

// The label, title and state are escaped here, but body_html is not, because the steps contain
// links and code elements. Callers must escape any variable text before joining it into the body,
// as the guides do through code_html and outside_link.
std::string auth_guide_step(std::string_view status_label, std::string_view title, std::string_view body_html,
                            std::string_view state) {
  std::string out = "<li class=\"auth-step ";
  out += esc_attr(state);
  out += "\"><span class=\"auth-step-status\">";
  out += esc(status_label);
  out += "</span> <strong>";
  out += esc(title);
  out += "</strong><p>";
  out += body_html;
  out += "</p></li>";
  return out;
}

// A stored URI takes precedence. Without one, the YouTube callback is reused with its provider
// segment swapped, so the host and port stay the same. Nothing is written here; the suggestion
// becomes a setting only when the form is saved.
std::string suggested_tiktok_redirect(store::Db& db, std::string_view youtube_callback) {
  if (auto stored = store::get_setting(db, "TIKTOK_REDIRECT_URI")) {
    // A stored value of only whitespace counts as unset and leads to the suggestion.
    const std::string trimmed(platform::strip(*stored));
    if (!trimmed.empty()) return trimmed;
  }
  std::string redirect(youtube_callback);
  // The slashes restrict the match to a whole path segment, so /oauth/youtube/callback becomes
  // /oauth/tiktok/callback. Only the first match is replaced, and a callback without that segment
  // is returned unchanged.
  const std::string from = "/youtube/";
  if (const auto at = redirect.find(from); at != std::string::npos) redirect.replace(at, from.size(), "/tiktok/");
  return redirect;
}

// Reads the provider status once, turns it into the stage and guide for each provider, then writes
// both sections into a single form handled by save_shorts_settings. The optional notice and error
// come from the caller and appear above the page body; rendering itself saves no setting.
std::string render_shorts_setup_html(store::Db& db, std::string_view youtube_callback,
                                     const std::optional<std::string>& notice,
                                     const std::optional<std::string>& error) {
  const json status = shorts::provider_status(db);
  // Both references point into status, so it has to stay alive while they are used. It is const,
  // and operator[] on a const json cannot insert a missing key, so provider_status must supply
  // both "youtube" and "tiktok".
  const json& youtube = status["youtube"];
  const json& tiktok = status["tiktok"];
  const ProviderState yt = youtube_state(youtube);
  const ProviderState tt = tiktok_state(tiktok);
  const std::string client_type = member_text(youtube, "client_type");
  const std::string redirect = suggested_tiktok_redirect(db, youtube_callback);

  // Either message, both or neither may be given; with both, success comes first. The error is
  // already HTML after readable_error_html, hence the separate notice_html call.
  std::string notices;
  if (notice) notices += detail::notice("success", *notice, false);
  if (error) notices += detail::notice_html("error", readable_error_html(*error), false);

  std::string main = "<section class=\"setup-order\"><h2>認証の進め方</h2><p><strong>推奨順:</strong>"
                     "まずYouTubeを非公開投稿まで接続し、その後TikTokをSELF_ONLYで接続します。</p>"
                     "<dl><dt>YouTubeの次操作</dt><dd>" +
                     esc(yt.next_step) + "</dd><dt>TikTokの次操作</dt><dd>" + esc(tt.next_step) +
                     "</dd></dl></section>\n";

  // One form covers both providers, so saving posts the YouTube and TikTok fields together, and an
  // invalid value in one section prevents the other from being saved as well.
  main += "<form method=\"post\" action=\"/actions/save-shorts-settings\" class=\"setup-form\">\n";

  main += "<section class=\"provider-setup\" id=\"youtube-setup\">\n";
  main += provider_head("YouTube Shorts", yt);
  main += "<h3>認証手順</h3>" + youtube_guide(youtube, youtube_callback) + "\n";
  // The client ID is read directly from the settings and shown for editing. Emptying the field
  // does not delete it, because the save step skips an empty ID.
  main += "<label>OAuthクライアントID<input type=\"text\" name=\"youtube_client_id\" autocomplete=\"off\" value=\"" +
          esc_attr(store::get_setting(db, "YOUTUBE_CLIENT_ID").value_or("")) + "\"></label>\n";
  // The secret is never sent back to the browser: the value is always empty and the placeholder
  // only tells whether a client is configured. Leaving the field blank keeps the stored secret, so
  // other settings can be changed without typing it again.
  main += "<label>OAuthクライアントシークレット<input type=\"password\" name=\"youtube_client_secret\" "
          "autocomplete=\"off\" value=\"\" placeholder=\"";
  main += member_flag(youtube, "client_configured") ? "設定済み（変更時だけ入力）" : "未設定";
  main += "\"></label>\n";
  main += "<label>OAuthクライアント種別<select name=\"youtube_client_type\">" +
          option_tags({{"installed", "Desktop"}, {"web", "Webアプリケーション"}}, client_type) + "</select></label>\n";
  // The same callback needs a different label by client type: a desktop client simply uses it,
  // while a web client requires it to be registered with Google.
  main += readonly_field(is_desktop_type(client_type) ? "今回使用するローカルコールバックURI"
                                                      : "Google Cloudへ登録するリダイレクトURI",
                         youtube_callback);
  // These values must stay within the set that save_shorts_settings accepts; a level added only
  // here would be refused on submission.
  OptionList youtube_levels;
  for (std::string_view level : {"private", "unlisted", "public"}) {
    youtube_levels.emplace_back(std::string(level), privacy_label(level));
  }
  main += "<label>既定の公開範囲<select name=\"youtube_privacy\">" +
          option_tags(youtube_levels, member_text(youtube, "default_privacy")) + "</select></label>\n";
  main += checkbox("youtube_audited", "YouTube API監査・公開要件を満たしている", member_flag(youtube, "audited"));
  main += "<p class=\"muted\">DesktopクライアントではローカルコールバックとPKCEを自動使用します。"
          "Webクライアントでは表示URIをGoogle Cloudへ完全一致で登録してください。</p>\n";
  main += "</section>\n";

  const bool tiktok_audited = member_flag(tiktok, "audited");
  main += "<section class=\"provider-setup\" id=\"tiktok-setup\">\n";
  main += provider_head("TikTok", tt);
  main += "<h3>認証手順</h3>" + tiktok_guide(tiktok, redirect) + "\n";
  main += readonly_field("アプリ接続情報", "公式HTTPSバックエンドから自動取得");
  main += readonly_field("認証情報の保管", "クライアントシークレットとリフレッシュトークンはHTTPSバックエンドで保管");
  // The field is filled with the suggestion when nothing is stored, so saving an otherwise
  // untouched form turns that suggestion into the stored setting. Later pages then use the stored
  // URI, even if the YouTube callback changes.
  main += "<label class=\"wide\">TikTokへ登録するリダイレクトURI（Desktop推奨）<input type=\"text\" "
          "name=\"tiktok_redirect_uri\" value=\"" +
          esc_attr(redirect) + "\"></label>\n";
  // Before the audit is recorded, the only choice is SELF_ONLY, matching the rule enforced on
  // save. Going public therefore takes two rounds on this page: tick the audit box and save, then
  // choose among the four levels once the status reports the app as audited.
  OptionList tiktok_levels = {{"SELF_ONLY", privacy_label("SELF_ONLY")}};
  if (tiktok_audited) {
    for (std::string_view level : {"MUTUAL_FOLLOW_FRIENDS", "FOLLOWER_OF_CREATOR", "PUBLIC_TO_EVERYONE"}) {
      tiktok_levels.emplace_back(std::string(level), privacy_label(level));
    }
  }
  main += "<label>既定の公開範囲<select name=\"tiktok_privacy\">" +
          option_tags(tiktok_levels, member_text(tiktok, "default_privacy")) + "</select></label>\n";
  main += checkbox("tiktok_audited", "Content Posting APIの監査・公開要件を満たしている", tiktok_audited);
  main += "<p class=\"muted\">Desktop Login Kitはlocalhost/127.0.0.1を許可します。上のURIを完全一致で登録してください。"
          "PKCEと状態確認の値（<code>state</code>）はローカルで生成し、コード交換と更新は " +
          esc(TIKTOK_AUTH_BACKEND_SITE_URL) + " の認証バックエンドで行います。</p>\n";
  main += "</section>\n";

  main += "<button type=\"submit\">設定を保存</button>\n</form>\n";
  return detail::publishing_page("ショート投稿先設定", "ダッシュボードへ戻る", true, notices, main);
}

// Validates the posted form first and writes settings only after every check has passed, so a
// ValueError raised here leaves the previous configuration untouched. Blank credentials, client
// type and redirect mean "keep what is stored", while privacy levels and audit flags are rewritten
// on each save.
void save_shorts_settings(store::Db& db, const FormParams& fields) {
  // The raw field is kept apart from the defaulted value. The "web" default only lets a missing
  // field pass the check; the write further down tests the raw field, so a form without a client
  // type does not overwrite a stored one.
  const std::string client_type_field = posted(fields, "youtube_client_type");
  const std::string client_type = client_type_field.empty() ? "web" : client_type_field;
  if (client_type != "web" && client_type != "desktop" && client_type != "installed") {
    throw ValueError("YouTube OAuthクライアント種別が不正です。");
  }
  std::string youtube_privacy = posted(fields, "youtube_privacy");
  // Unlike the client type, this default is stored: a form without a privacy field resets YouTube
  // to private, the most restrictive level.
  if (youtube_privacy.empty()) youtube_privacy = "private";
  if (youtube_privacy != "public" && youtube_privacy != "private" && youtube_privacy != "unlisted") {
    throw ValueError("YouTubeの公開範囲が不正です。");
  }
  std::string tiktok_privacy = posted(fields, "tiktok_privacy");
  if (tiktok_privacy.empty()) tiktok_privacy = "SELF_ONLY";
  if (tiktok_privacy != "SELF_ONLY" && tiktok_privacy != "MUTUAL_FOLLOW_FRIENDS" &&
      tiktok_privacy != "FOLLOWER_OF_CREATOR" && tiktok_privacy != "PUBLIC_TO_EVERYONE") {
    throw ValueError("TikTokの公開範囲が不正です。");
  }
  // Uses the box from this submission, not the stored flag, so ticking it and sending a wider
  // level in the same post is accepted. With the box absent, PUBLIC_TO_EVERYONE throws and
  // SELF_ONLY passes.
  const bool tiktok_audited = posted(fields, "tiktok_audited") == "1";
  if (!tiktok_audited && tiktok_privacy != "SELF_ONLY") {
    throw ValueError("未監査のTikTokアプリでは「自分のみ」以外を既定にできません。");
  }
  const std::string redirect = posted(fields, "tiktok_redirect_uri");
  // An empty URI skips validation because it is not written either; a stored URI can be replaced
  // through this form but not cleared.
  if (!redirect.empty() && !shorts::is_valid_tiktok_redirect(redirect)) {
    throw ValueError("TikTokリダイレクトURIには固定HTTPS URL、またはポート付きlocalhost/127.0.0.1を指定してください。");
  }

  // Writing starts after this point. A new check on posted values belongs above it, otherwise a
  // rejected form could leave some settings changed.
  const std::string client_id = posted(fields, "youtube_client_id");
  const std::string client_secret = posted(fields, "youtube_client_secret");
  if (!client_id.empty()) store::set_setting(db, "YOUTUBE_CLIENT_ID", client_id);
  // The secret goes through save_setting_secret and not set_setting, which handles the ordinary
  // values; keep the two paths separate when adding credentials.
  if (!client_secret.empty()) store::save_setting_secret(db, "YOUTUBE_CLIENT_SECRET", client_secret);
  if (!client_type_field.empty()) store::set_setting(db, "YOUTUBE_CLIENT_TYPE", client_type);
  if (!redirect.empty()) store::set_setting(db, "TIKTOK_REDIRECT_URI", redirect);
  store::set_setting(db, "YOUTUBE_SHORTS_PRIVACY", youtube_privacy);
  // Written as "0" as well as "1", since unticking the box posts nothing and the earlier "1" would
  // otherwise remain.
  store::set_setting(db, "YOUTUBE_API_AUDITED", posted(fields, "youtube_audited") == "1" ? "1" : "0");
  store::set_setting(db, "TIKTOK_SHORTS_PRIVACY", tiktok_privacy);
  store::set_setting(db, "TIKTOK_APP_AUDITED", tiktok_audited ? "1" : "0");
}

}  // namespace corvane::dashboard
