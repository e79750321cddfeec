/*
 * Turns a failed or refused form post into a redirect to the page that holds the form, with a
 * message saying what could not be done and why. The request path alone selects the page and the
 * lead sentence; the posted body adds just a job id for the two publish confirmations. A separate
 * helper draws the reason text out of a response that has already been built, so that it can serve
 * as such a message.
 */
#include "corvane/dashboard/form_failures.h"

#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/dashboard/message_pages.h"
#include "corvane/dashboard/request_protection.h"
#include "corvane/platform/error.h"
#include "corvane/platform/url.h"

namespace corvane::dashboard {

namespace {

using nlohmann::json;
using platform::HttpServerRequest;
using platform::HttpServerResponse;

// The page a form action returns to when it fails, and what could not be done.
struct FormOrigin {
  // Site-relative target, which may carry a query or a #section.
  std::string location;
  std::string lead;
};

// Works from the path first, so a body that raises ValueError loses only the job id and the lead
// still fits the action.
FormOrigin form_origin(const HttpServerRequest& request) {
  // "/actions/" is 9 characters, so "/actions/scan-shorts" gives "scan-shorts". Another path gives
  // an empty action, which matches no entry and ends at the general fallback.
  const std::string action = request.path.rfind("/actions/", 0) == 0 ? request.path.substr(9) : "";
  // Declared outside the try so that it is still there, empty, after a failed read.
  FormParams form;
  try {
    form = read_post_params(request);
  } catch (const ValueError&) {
    // A body too large to read: the plain origin below.
  }
  const auto job_field = form.find("job_id");
  // Encoded because it is appended to a query string, where a raw "&" or "#" would end the value
  // early. A missing field gives an empty id; of repeated fields the first counts.
  const std::string job = platform::percent_encode(
      job_field == form.end() || job_field->second.empty() ? std::string() : job_field->second.front());
  // Names must equal the action exactly. An action without an entry still works but gets the
  // general message and "/".
  static const std::vector<std::tuple<std::string_view, std::string_view, std::string_view>> origins = {
      {"import-dashboard-text", "/#dashboard-import", "貼り付けた内容を取り込めませんでした。"},
      {"start-experiment", "/#proposals", "提案を採用できませんでした。"},
      {"reject-proposal", "/#proposals", "提案を見送れませんでした。"},
      {"cancel-experiment", "/#active-experiments", "採用を取り消せませんでした。"},
      {"finish-experiment", "/#active-experiments", "実験の結果を確定できませんでした。"},
      {"confirm-outcome-execution", "/#outcomes", "実施状況を記録できませんでした。"},
      {"refresh-daily", "/", "今日のデータと提案を更新できませんでした。"},
      {"save-interest-profile", "/#interest-profile", "興味設定を保存できませんでした。"},
      {"check-ai", "/#ai-provider", "AIの接続を確認できませんでした。"},
      {"refresh-ai-proposals", "/#ai-provider", "AIで候補を再生成できませんでした。"},
      {"add-competitor", "/#competitors", "競合チャンネルを追加できませんでした。"},
      {"toggle-competitor", "/#competitors", "競合チャンネルの監視を切り替えられませんでした。"},
      {"refresh-competitors", "/#competitors", "競合チャンネルを更新できませんでした。"},
      {"scan-shorts", "/#shorts", "ショート候補を更新できませんでした。"},
      {"select-short", "/#shorts", "ショート候補を選べませんでした。"},
      {"reject-short", "/#shorts", "ショート候補を見送れませんでした。"},
      {"add-short-destination", "/#shorts", "投稿先を追加できませんでした。"},
      {"update-short-editor", "/#shorts", "切り抜きの編集を保存できませんでした。"},
      {"update-short-metadata", "/#shorts", "投稿タイトル・説明を保存できませんでした。"},
      {"reset-short-metadata", "/#shorts", "投稿文を作り直せませんでした。"},
      {"retry-short", "/#shorts", "動画生成を再試行できませんでした。"},
      {"queue-short-publish", "/#shorts", "投稿を始められませんでした。"},
      {"retry-short-publish", "/#shorts", "投稿を再試行できませんでした。"},
      {"resolve-short-publish", "/#shorts", "投稿状況を記録できませんでした。"},
      {"schedule-short-publish", "/#shorts", "投稿予約を保存できませんでした。"},
      {"save-shorts-settings", "/shorts/setup", "設定を保存できませんでした。"},
      {"verify-youtube-account", "/shorts/setup", "YouTubeのアカウントを確認できませんでした。"},
      {"disconnect-tiktok", "/shorts/setup", "TikTokとの接続を解除できませんでした。"},
  };
  // Handled outside the static table because these locations depend on the job id of each request.
  if (action == "confirm-youtube-publish") return {"/shorts/youtube-review?job_id=" + job, "YouTubeに投稿できませんでした。"};
  if (action == "confirm-tiktok-publish") return {"/shorts/tiktok-review?job_id=" + job, "TikTokに投稿できませんでした。"};
  for (const auto& [name, location, lead] : origins) {
    if (name == action) return {std::string(location), std::string(lead)};
  }
  return {"/", "操作を完了できませんでした。"};
}

}  // namespace

// Back to the page the form is on, which shows the message (a reload shows it again
// and posts nothing).
HttpServerResponse send_back(const HttpServerRequest& request, const std::string& message) {
  const FormOrigin origin = form_origin(request);
  // The fragment is also passed on separately: "/#shorts" gives "#shorts", while "/shorts/setup"
  // gives an empty section.
  const std::size_t hash = origin.location.find('#');
  const std::string section = hash == std::string::npos ? "" : origin.location.substr(hash);
  return redirect_response(with_message(origin.location, keep_form_message({origin.lead, message, section})));
}

std::string refusal_message(const HttpServerResponse& response) {
  const auto type = response.headers.get("Content-Type");
  // The prefix test also accepts a type with parameters, such as "application/json;
  // charset=utf-8". An encoded body is skipped because its bytes are not plain JSON text.
  if (type && type->rfind("application/json", 0) == 0 && !response.headers.contains("Content-Encoding")) {
    // With exceptions off, malformed JSON yields a discarded value, which is not an object, so the
    // loop finds nothing and the reason phrase is used.
    const json body = json::parse(response.body, nullptr, false);
    // Order is priority: {"status":"busy","error":"x"} gives "x", and a non-string is passed over,
    // so {"error":true,"reason":"busy"} gives "busy".
    for (const char* key : {"error", "reason", "status"}) {
      if (body.is_object() && body.contains(key) && body[key].is_string()) return body[key].get<std::string>();
    }
  }
  return response.reason.empty() ? std::string(platform::reason_phrase(response.status)) : response.reason;
}

}  // namespace corvane::dashboard
