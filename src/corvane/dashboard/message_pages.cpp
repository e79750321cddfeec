/*
 * Shows failures to a browser as Japanese HTML, by two separate paths. For a failed form post,
 * keep_form_message stores the message under a random id and with_message puts that id in the
 * redirect address, so the next page can fetch it with kept_form_message and draw it with
 * render_form_message. That store is one object for the whole process, guarded by a mutex. The
 * other path is a response hook that swaps the server's standard error body for a full page,
 * picking the text by the reason phrase and leaving unknown phrases to readable_error_html.
 */
#include "corvane/dashboard/message_pages.h"

#include <array>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

#include "corvane/dashboard/rendering.h"
#include "corvane/platform/clock.h"
#include "corvane/platform/random.h"
#include "corvane/platform/unicode.h"

namespace corvane::dashboard {

namespace {

using platform::HttpServerRequest;
using platform::HttpServerResponse;

constexpr double kMessageLifetimeSeconds = 1800;
constexpr std::size_t kMaxMessages = 256;

// The map answers lookups and the queue remembers which message is oldest. Both hold the same ids,
// so a change to one must be made to the other under the same lock.
struct KeptMessages {
  std::mutex lock;
  std::map<std::string, std::pair<FormMessage, double>, std::less<>> by_id;  // message, expiry
  std::deque<std::string> order;
};

KeptMessages& kept() {
  static KeptMessages messages;
  return messages;
}

using Pair = std::pair<std::string_view, std::string_view>;

// The server's and the request frame's own refusals, with what to do.
constexpr std::array kServerMessages = {
    Pair{"Untrusted Host header",
         "このアドレスではダッシュボードを開けません。ブラウザーのアドレス欄に、アプリが表示した http://127.0.0.1: "
         "で始まるアドレスをそのまま入力して開いてください。"},
    Pair{"Cross-site POST is not allowed",
         "送信元を確認できなかったため、操作を受け付けませんでした（ページの確認用の値が古いか、ほかのページからの送信です）。"
         "ダッシュボードを開き直してから、もう一度操作してください。"},
    Pair{"Cross-site request is not allowed",
         "ほかのページから開かれたため、受け付けませんでした。ダッシュボードの画面からもう一度操作してください。"},
    Pair{"Request body is too large.", "送信内容が大きすぎます（上限2MB）。内容を減らしてから、もう一度送信してください。"},
    Pair{"Invalid request size.", "送信内容の大きさを読み取れませんでした。ページを開き直してから、もう一度送信してください。"},
    Pair{"Request contains too many form fields.",
         "送信項目が多すぎます（上限200項目）。ページを開き直してから、もう一度送信してください。"},
    Pair{"Bad request syntax", "リクエストを読み取れませんでした。ページを開き直してください。"},
    Pair{"Not Found", "このアドレスのページはありません。ダッシュボードに戻って、画面のリンクから開いてください。"},
    Pair{"Unsupported method", "この操作には対応していません。ダッシュボードの画面から操作してください。"},
};

// "<thing> not found: <id>" and "<thing> is required" of the routes and the
// operations they call.
constexpr std::array kThings = {
    Pair{"Short publish job", "投稿ジョブ"},   Pair{"Short project", "ショート"},
    Pair{"Short candidate", "ショート候補"},   Pair{"competitor channel", "競合チャンネル"},
    Pair{"Proposal", "提案"},                  Pair{"Outcome", "結果"},
    Pair{"Stream", "配信"},
};

std::string status_heading(int status) {
  switch (status) {
    case 400: return "リクエストに不足があります";
    case 403: return "この操作は受け付けられませんでした";
    case 404: return "ページが見つかりません";
    case 405:
    case 501: return "この操作には対応していません";
    case 409: return "操作を完了できませんでした";
    case 411: return "送信内容の長さがわかりません";
    case 413: return "送信内容が大きすぎます";
    case 414: return "アドレスが長すぎます";
    case 416: return "動画の要求範囲が正しくありません";
    case 421: return "このアドレスでは開けません";
    case 431: return "リクエストの情報が大きすぎます";
    default: return status >= 500 ? "アプリでエラーが発生しました" : "エラーが発生しました";
  }
}

// HTML: what the message says, in Japanese, and what to do.
std::string message_html(std::string_view message) {
  // The whole text must be equal, so rewording a refusal in the server without changing the table
  // sends it on to the general wording at the end.
  for (const auto& [english, japanese] : kServerMessages) {
    if (message == english) return esc(japanese);
  }
  constexpr std::string_view kNotFound = " not found: ";
  constexpr std::string_view kWasNotFound = " was not found";
  for (const auto& [english, japanese] : kThings) {
    // The ending has to follow the name directly: a text that begins with "Stream" but goes on
    // with another word is not taken for this entry.
    if (message.starts_with(english) &&
        (message.substr(english.size()).starts_with(kNotFound) || message.substr(english.size()) == kWasNotFound)) {
      const std::string_view id =
          message.size() > english.size() + kNotFound.size() ? message.substr(english.size() + kNotFound.size()) : "";
      return esc(std::string(japanese) + "が見つかりません") + (id.empty() ? "" : esc("（") + outside_text(id) + esc("）")) +
             esc("。すでに削除されたか、アドレスが古い可能性があります。ダッシュボードに戻って一覧から開き直してください。");
    }
  }
  constexpr std::string_view kRequired = " is required";
  constexpr std::string_view kAreRequired = " are required";
  for (std::string_view tail : {kRequired, kAreRequired}) {
    // The size check leaves at least one character to name. "job_id is required" has 18 characters
    // and the tail 12, so the first 6, "job_id", are shown as code.
    if (message.ends_with(tail) && message.size() > tail.size()) {
      return esc("操作に必要な値（") + code_html(message.substr(0, message.size() - tail.size())) +
             esc("）が送られてきませんでした。ダッシュボードを開き直してから、もう一度操作してください。");
    }
  }
  return readable_error_html(message);
}

}  // namespace

std::string keep_form_message(FormMessage message) {
  KeptMessages& messages = kept();
  const double now = platform::monotonic_seconds();
  const std::string id = platform::random_hex(16);
  std::lock_guard guard(messages.lock);
  // Messages share one lifetime and join at the back, so the front is the next to expire and the
  // loop can stop at the first one still valid. With 256 kept, the oldest goes even if it has time
  // left, which makes room for the new one.
  while (!messages.order.empty() &&
         (messages.order.size() >= kMaxMessages || messages.by_id[messages.order.front()].second <= now)) {
    messages.by_id.erase(messages.order.front());
    messages.order.pop_front();
  }
  messages.by_id[id] = {std::move(message), now + kMessageLifetimeSeconds};
  messages.order.push_back(id);
  return id;
}

std::optional<FormMessage> kept_form_message(std::string_view id) {
  KeptMessages& messages = kept();
  std::lock_guard guard(messages.lock);
  const auto found = messages.by_id.find(id);
  // Expiry is checked here too, because old entries are removed only when another message is kept.
  // One kept at second 100 expires at 1900 and is no longer returned at exactly 1900.
  if (found == messages.by_id.end() || found->second.second <= platform::monotonic_seconds()) return std::nullopt;
  // Returns a copy and leaves the entry in place, so a reload finds it again.
  return found->second.first;
}

bool wants_page(const HttpServerRequest& request) {
  const auto accept = request.headers.get("Accept");
  return accept && platform::lower(*accept).find("text/html") != std::string::npos;
}

std::string with_message(std::string_view location, std::string_view id) {
  // The query has to go before the fragment, so the address is split at '#' first. With id "ab",
  // "/shorts/setup?x=1#form" becomes "/shorts/setup?x=1&message=ab#form", and "/#shorts" becomes
  // "/?message=ab#form-message".
  const std::size_t hash = location.find('#');
  const std::string_view path = location.substr(0, hash);
  const std::string_view fragment = hash == std::string_view::npos ? "" : location.substr(hash);
  std::string out(path);
  out += path.find('?') == std::string_view::npos ? '?' : '&';
  out += "message=";
  out += id;
  if (path == "/") out += "#form-message";
  else out += fragment;
  return out;
}

// The element's id must stay "form-message", the fragment with_message writes, or the browser will
// not scroll to the notice.
std::string render_form_message(const FormMessage& message) {
  std::string out = "<div class=\"notice error form-message\" id=\"form-message\" role=\"alert\"><strong>" +
                    esc(message.lead) + "</strong> " + readable_error_html(message.message);
  if (!message.section.empty()) out += " <a href=\"" + esc_attr(message.section) + "\">操作した場所へ戻る</a>";
  return out + "</div>";
}

std::string render_error_page(int status, std::string_view message) {
  const std::string heading = status_heading(status);
  return "<!doctype html>\n<html lang=\"ja\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
         "content=\"width=device-width, initial-scale=1\"><title>" +
         esc(heading) + " - Corvane</title><style>" + std::string(style_sheet()) +
         "</style></head><body><header class=\"topbar\"><div><h1>Corvane</h1><p class=\"subtle\">エラー " +
         std::to_string(status) + "</p></div></header><main class=\"band error-page\"><h2>" + esc(heading) +
         "</h2><p>" + message_html(message) +
         "</p><p><a class=\"button\" href=\"/\">ダッシュボードへ戻る</a></p></main></body></html>\n";
}

void use_dashboard_error_pages(const HttpServerRequest*, HttpServerResponse& response) {
  // Successful answers, files and answers without a body pass through untouched.
  if (response.status < 400 || response.file || response.body.empty()) return;
  // Only the server's standard error answer is replaced: pages the routes render
  // with an error status (a review page with its message) are theirs.
  if (response.body != HttpServerResponse::error(response.status, response.reason).body) return;
  response.body = render_error_page(response.status, response.reason);
  response.headers.set("Content-Type", "text/html; charset=utf-8");
}

}  // namespace corvane::dashboard
