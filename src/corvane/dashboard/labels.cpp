// Japanese labels of the stored values the pages show, and the markup of outside
// text and of commands inside a text.
#include <cctype>
#include <utility>

#include "corvane/dashboard/rendering.h"
#include "corvane/platform/unicode.h"

namespace corvane::dashboard {

namespace {

using LabelTable = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// Shared lookup of the label functions below. Table keys must be in lower case, because the value
// is lowered before the comparison: "YouTube" and "YOUTUBE" both find "youtube".
std::string label_in(const nlohmann::json& value, LabelTable table, bool lower_case = true) {
  if (value.is_string()) {
    const std::string key = lower_case ? platform::lower(value.get_ref<const std::string&>()) : value.get<std::string>();
    for (const auto& [from, to] : table) {
      if (key == from) return std::string(to);
    }
  }
  // Unknown strings and values that are no string are shown from the original value, not the
  // lowered key.
  return display_value(value);
}

// The cast is needed because isalnum is undefined for negative chars, which the bytes of Japanese
// text can be.
bool command_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == ':' || c == '.' || c == '/' ||
         c == '<' || c == '>' || c == '=' || c == '\\';
}

// Keeps a name inside a longer word from starting a command: "mycodex run" and "pre-codex run" do
// not match at "codex".
bool word_start(std::string_view text, std::size_t at) {
  return at == 0 || !(std::isalnum(static_cast<unsigned char>(text[at - 1])) || text[at - 1] == '_' || text[at - 1] == '-');
}

// The end of the command that starts at `at`, or `at` when none does: one of the
// program names followed by its words, or an --option. A command runs over words
// of command characters separated by single blanks and stops at anything else (a
// Japanese word, "、", "）").
std::size_t command_end(std::string_view text, std::size_t at) {
  if (!word_start(text, at)) return at;
  auto token_end = [&](std::size_t from) {
    while (from < text.size() && command_char(text[from])) ++from;
    return from;
  };
  // An option ends with its own token: "--days=7" is taken whole, but of "--days 7" only "--days".
  // A letter must follow the dashes, so a ruled line of dashes is left as text.
  if (text.substr(at, 2) == "--" && at + 2 < text.size() && std::isalpha(static_cast<unsigned char>(text[at + 2]))) {
    return token_end(at);
  }
  for (std::string_view program : {"corvane", "claude", "codex"}) {
    // The name must be followed by a blank, which rules out longer words and a name that ends the
    // text.
    if (text.substr(at, program.size()) != program || at + program.size() >= text.size() ||
        text[at + program.size()] != ' ') {
      continue;
    }
    std::size_t end = at + program.size();
    // Looks past the blank before taking it, so the end never includes a trailing one. In "codex
    // exec --x を" the end moves from 5 to 10 to 14 and stops before the last blank.
    while (end + 1 < text.size() && text[end] == ' ' && command_char(text[end + 1])) {
      end = token_end(end + 1);
    }
    // A program name with no command word after it is ordinary prose and gets no markup.
    return end == at + program.size() ? at : end;
  }
  return at;
}

}  // namespace

std::string platform_label(const nlohmann::json& value) {
  return label_in(value, {{"youtube", "YouTube"}, {"tiktok", "TikTok"}, {"twitch", "Twitch"}, {"x", "X"}});
}

std::string proposal_status_label(const nlohmann::json& value) {
  return label_in(value, {{"pending", "検討中"},
                          {"accepted", "採用中"},
                          {"partially_accepted", "一部採用"},
                          {"rejected", "見送り"},
                          {"superseded", "置き換え済み"},
                          {"adopted", "採用済み"},
                          {"modified", "修正して採用"},
                          {"ignored", "対象外"}});
}

std::string outcome_effect_label(const nlohmann::json& value) {
  return label_in(value, {{"positive", "改善"},
                          {"negative", "悪化"},
                          {"neutral", "変化なし"},
                          {"unknown", "不明"},
                          {"insufficient_data", "データ不足"}});
}

std::string priority_label(const nlohmann::json& value) {
  return label_in(value, {{"high", "高"}, {"medium", "中"}, {"low", "低"}});
}

std::string fetch_status_label(const nlohmann::json& value) {
  return label_in(value, {{"ok", "取得成功"},
                          {"partial", "一部取得"},
                          {"error", "取得失敗"},
                          {"running", "取得中"},
                          {"skipped", "スキップ"},
                          {"disabled", "停止中"},
                          {"unavailable", "利用不可"}});
}

// The attribute asks browser translation to leave names and titles from outside as written. Empty
// text gives no element at all.
std::string outside_text(std::string_view text) {
  if (text.empty()) return "";
  return "<span translate=\"no\">" + esc(text) + "</span>";
}

// Only tags the value as outside text; nothing is escaped or marked up here.
nlohmann::json outside_cell(const nlohmann::json& value) { return nlohmann::json{{"outside", value}}; }

// Commands are searched in the raw text and each piece is escaped afterwards. Escaping first would
// turn "<" into an entity whose "&" and ";" end a command early.
std::string command_text_html(std::string_view text, bool breakable) {
  auto escape = [&](std::string_view part) { return breakable ? esc_breakable(part) : esc(part); };
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const std::size_t end = command_end(text, at);
    if (end == at) continue;
    out += escape(text.substr(from, at - from));
    out += "<code>";
    out += escape(text.substr(at, end - at));
    out += "</code>";
    // The loop's increment then skips the character at end. That loses nothing: it cannot belong
    // to a command, and it is still copied as plain text because from points at it.
    from = at = end;
  }
  out += escape(text.substr(from));
  return out;
}

}  // namespace corvane::dashboard
