// Run-time failure texts as a Japanese page shows them. The collectors and clients
// keep their English texts (the command line, the logs and the stored records show
// them as written); the page leads with what failed and what to do, in Japanese,
// and keeps the text itself after that as its detail.
#include <array>
#include <cctype>
#include <string>
#include <string_view>

#include "corvane/dashboard/rendering.h"
#include "corvane/platform/unicode.h"

namespace corvane::dashboard {

namespace {

struct Subject {
  std::string_view prefix;  // the producer's lead-in, up to its detail
  std::string_view name;    // what failed, in Japanese
  // Picks the advice for a 401 answer: the terminal command for Twitch, reconnecting in the
  // settings for the others.
  bool twitch;
};

// The producers' own lead-ins, longest first where one begins another.
constexpr std::array kSubjects = {
    Subject{"Twitch API request failed: ", "Twitch API", true},
    Subject{"Twitch API rate limit reached ", "Twitch API", true},
    Subject{"Twitch API ", "Twitch API", true},
    Subject{"Twitch EventSub request failed: ", "Twitch EventSub", true},
    Subject{"EventSub WebSocket handshake failed: ", "Twitch EventSub", true},
    Subject{"Twitch EventSub ", "Twitch EventSub", true},
    Subject{"YouTube feed request failed: ", "YouTubeのフィード", false},
    Subject{"YouTube feed ", "YouTubeのフィード", false},
    Subject{"Network request failed: ", "投稿先のサービス", false},
    Subject{"Clip media download failed: ", "クリップ動画のダウンロード元", false},
};

// Compares case-sensitively. The callers pass lower-cased text, so new phrases must be written in
// lower case to match.
bool contains(std::string_view text, std::initializer_list<std::string_view> phrases) {
  for (auto phrase : phrases) {
    if (text.find(phrase) != std::string_view::npos) return true;
  }
  return false;
}

// The first "HTTP nnn" or "HTTP Error nnn" of the text; 0 without one.
int http_status(std::string_view text) {
  for (std::size_t at = text.find("HTTP "); at != std::string_view::npos; at = text.find("HTTP ", at + 1)) {
    std::string_view rest = text.substr(at + 5);
    if (rest.substr(0, 6) == "Error ") rest.remove_prefix(6);
    // Exactly three digits count: "HTTP 1200" is passed over and the search goes on, while "HTTP
    // Error 503" gives 503. The casts are needed because isdigit is undefined for negative values,
    // which bytes of non-ASCII text can be.
    if (rest.size() >= 3 && std::isdigit(static_cast<unsigned char>(rest[0])) &&
        std::isdigit(static_cast<unsigned char>(rest[1])) && std::isdigit(static_cast<unsigned char>(rest[2])) &&
        (rest.size() == 3 || !std::isdigit(static_cast<unsigned char>(rest[3])))) {
      return (rest[0] - '0') * 100 + (rest[1] - '0') * 10 + (rest[2] - '0');
    }
  }
  return 0;
}

constexpr std::string_view kRetryLater = "時間をおいて再試行してください。";
constexpr std::string_view kCheckNetwork = "インターネット接続を確認し、時間をおいて再試行してください。";

}  // namespace

// Tries the most specific reading first: text already in Japanese, then a known translation, then
// a lead built from who failed and why. Only the last of these fills the detail.
ReadableError readable_error(std::string_view raw) {
  const std::string_view text = platform::strip(raw);
  if (text.empty()) return {};
  // A text already in Japanese (the producer wrote it for the page) is its own lead.
  for (char32_t c : platform::CodePoints(text)) {
    // Hiragana, katakana and the common kanji blocks. A single such character anywhere is enough,
    // and an English part in the same text then stays in the lead.
    if ((c >= 0x3040 && c <= 0x30FF) || (c >= 0x4E00 && c <= 0x9FFF)) return {std::string(text), ""};
  }
  // Texts with a Japanese form of their own.
  for (const std::string& japanese : {humanize_failure_reason(text), humanize_page_error(text), humanize_action(text)}) {
    // A changed result is the sign that a translation exists. The first of the three that changes
    // the text wins.
    if (japanese != text) return {japanese, ""};
  }
  const Subject* subject = nullptr;
  for (const Subject& candidate : kSubjects) {
    // The first match ends the search, so "Twitch API request failed: " has to stand before
    // "Twitch API ". For texts shorter than the prefix, substr just returns what there is.
    if (text.substr(0, candidate.prefix.size()) == candidate.prefix) {
      subject = &candidate;
      break;
    }
  }
  std::string_view detail = text;
  // Lead-ins with a colon are cut off because the lead already says them: "Network request failed:
  // timed out" leaves "timed out". One like "YouTube feed " is part of the sentence and stays in
  // the detail.
  if (subject && subject->prefix.back() == ' ' && subject->prefix.find(": ") != std::string_view::npos) {
    detail.remove_prefix(subject->prefix.size());
  }
  const std::string lowered = platform::lower(text);
  const std::string who = subject ? std::string(subject->name) : std::string();
  auto network = [&](std::string_view cause, std::string_view action) {
    return (who.empty() ? std::string("通信") : who + "への接続") + "に失敗しました（" + std::string(cause) + "）。" +
           std::string(action);
  };
  auto answered = [&](int status, std::string_view cause, std::string_view action) {
    return (who.empty() ? std::string("接続先") : who) + "がエラーを返しました（" + std::string(cause) + "、HTTP " +
           std::to_string(status) + "）。" + std::string(action);
  };
  std::string lead;
  // Searches the original text, since the marker "HTTP " is in upper case and would not be found
  // in the lowered copy.
  const int status = http_status(text);
  // The order of the branches decides between several matches. Connection causes come before
  // status codes, so "HTTP 504: gateway timeout" is reported as a timeout and not as a fault of
  // the service.
  if (contains(lowered, {"could not resolve host", "couldn't resolve host", "could not resolve proxy",
                         "name resolution"})) {
    lead = network("接続先の名前を解決できません", kCheckNetwork);
  } else if (contains(lowered, {"failed to connect", "couldn't connect", "connection refused"})) {
    lead = network("接続先につながりません", kCheckNetwork);
  } else if (contains(lowered, {"timed out", "timeout"})) {
    lead = network("応答が時間内に返りません", kRetryLater);
  } else if (contains(lowered, {"ssl", "certificate", "tls"})) {
    lead = network("安全な接続を確立できません", "パソコンの日時とネットワークの設定（プロキシなど）を確認してください。");
  } else if (contains(lowered, {"connection reset", "connection was reset", "recv failure", "send failure",
                                "empty reply", "connection closed", "broken pipe"})) {
    lead = network("接続が途中で切れました", kRetryLater);
  } else if (contains(lowered, {"could not be written", "cannot write", "no space left", "permission denied",
                                "read-only file system"})) {
    lead = "作業ファイルを書き込めませんでした。ディスクの空き容量と、データフォルダーへの書き込み権限を確認してください。";
  } else if (status == 429 || contains(lowered, {"rate limit"})) {
    // The code is given as a constant because status is 0 when the phrase "rate limit" alone led
    // here.
    lead = answered(429, "回数制限に達しました", "制限が解除されるまで待ってから再試行してください。");
  } else if (status == 401) {
    lead = answered(401, "認証が拒否されました",
                    subject && subject->twitch ? "ターミナルで corvane auth status を実行し、案内に従って再認証してください。"
                                               : "接続設定から再接続してください。");
  } else if (status == 403) {
    lead = answered(403, "アクセスが拒否されました", "認証の権限（スコープ）と接続中のアカウントを確認してください。");
  } else if (status == 404) {
    lead = answered(404, "見つかりません", "取得先のアドレスや設定が正しいか確認してください。");
  } else if (status >= 500) {
    lead = answered(status, "サービス側の障害", kRetryLater);
  } else if (status >= 400) {
    // Takes the 4xx codes without a branch of their own, so it must stay below them. A status
    // under 400 falls through to the branches that follow.
    lead = answered(status, "要求が受け付けられません", "設定を確認してから再試行してください。");
  } else if (contains(lowered, {"not well-formed", ", column ", "is not valid", "invalid json", "not valid json",
                                "syntax error"})) {
    lead = (who.empty() ? std::string("取得した") : who + "の") +
           "応答を読み取れませんでした。配信元の形式が変わった可能性があります。時間をおいて再試行し、続く場合はこの取得元を無効にしてください。";
  } else {
    lead = (who.empty() ? std::string() : who + "の") +
           "処理に失敗しました。時間をおいて再試行し、続く場合は次の詳細を確認してください。";
  }
  return {lead, std::string(detail)};
}

// Returns finished markup with both parts escaped, so callers must not escape it again. The detail
// is marked against browser translation to keep the producer's exact words, and empty text gives
// an empty string.
std::string readable_error_html(std::string_view text, bool breakable) {
  const ReadableError error = readable_error(text);
  auto escape = [&](std::string_view part) { return breakable ? esc_breakable(part) : esc(part); };
  std::string out = escape(error.lead);
  if (!error.detail.empty()) {
    out += " <span class=\"raw-detail\" translate=\"no\">";
    out += escape(error.detail);
    out += "</span>";
  }
  return out;
}

}  // namespace corvane::dashboard
