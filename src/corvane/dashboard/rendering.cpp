/*
 * Converts loosely typed JSON values into display text, Japanese labels and HTML fragments.
 * value_text is the base that the formatters, labels and escaping of JSON values fall back on,
 * while numbers pass through as_number and dates through local_instant first. Formatters and
 * labels return plain text, and escaping is applied last, where markup is built. Tables join these
 * steps by formatting each ordinary cell with display_value before escaping it. The code keeps no
 * mutable state, so its functions can be called in any order.
 */
#include "corvane/dashboard/rendering.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>

#include "corvane/platform/unicode.h"
#include "corvane/store/json.h"
#include "corvane/store/timeutil.h"
#include "corvane/platform/html_escape.h"

namespace corvane::dashboard {

namespace {

constexpr std::string_view kMissing = "未取得";

std::optional<double> as_number(const nlohmann::json& value) {
  if (value.is_number() || value.is_boolean()) return value.get<double>();
  if (!value.is_string()) return std::nullopt;
  const std::string text(platform::strip(value.get_ref<const std::string&>()));
  // Needed because strtod on an empty text stops where it started, which is also the end of the
  // text, so the check below would accept it as 0.
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  const double parsed = std::strtod(text.c_str(), &end);
  // The whole stripped text must be consumed: " 12.5 " reads as 12.5, but "12abc" is not a number
  // and its callers show it as text.
  if (end != text.c_str() + text.size()) return std::nullopt;
  return parsed;
}

// An empty result means the text could not be parsed. The two callers treat that differently:
// display_datetime falls back to the original text, datetime_local_value to an empty one.
std::optional<store::Instant> local_instant(const nlohmann::json& value) {
  const std::string text = value_text(value);
  auto parsed = store::parse_datetime(std::string_view(text));
  if (!parsed) return std::nullopt;
  return store::to_local(*parsed);
}

}  // namespace

std::string value_text(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return "";
    case nlohmann::json::value_t::string: return value.get<std::string>();
    case nlohmann::json::value_t::boolean: return value.get<bool>() ? "True" : "False";
    default: return store::json_dumps(value);
  }
}

std::string esc(std::string_view text) { return platform::html_escape(text); }
// std::string and const char* convert equally well to string_view and to json, so without their
// own overloads such calls would be ambiguous.
std::string esc(const std::string& text) { return esc(std::string_view(text)); }
// A string_view must not be built from a null pointer, hence the test first.
std::string esc(const char* text) { return text ? esc(std::string_view(text)) : std::string(); }
std::string esc(const nlohmann::json& value) { return esc(std::string_view(value_text(value))); }
std::string esc_attr(std::string_view text) { return esc(text); }
std::string esc_attr(const std::string& text) { return esc(std::string_view(text)); }
std::string esc_attr(const char* text) { return esc(text); }
std::string esc_attr(const nlohmann::json& value) { return esc(value); }

// The selection is compared as text and before escaping, so the number 5 selects the option "5"
// and true selects "True". If several options share the value, each is marked selected.
std::string option_tags(const OptionList& options, const nlohmann::json& selected) {
  const std::string chosen = value_text(selected);
  std::string out;
  for (const auto& [value, label] : options) {
    out += "<option value=\"";
    out += esc_attr(value);
    out += '"';
    if (value == chosen) out += " selected";
    out += '>';
    out += esc(label);
    out += "</option>";
  }
  return out;
}

std::string display_value(const nlohmann::json& value) {
  if (value.is_null()) return std::string(kMissing);
  // Only real JSON floats are reformatted: 2.5 becomes "2.50", while the string "2.5" stays as it
  // is. format_number falls back to value_text, not to this function, so the two cannot call each
  // other endlessly.
  if (value.is_number_float()) return format_number(value);
  return value_text(value);
}

std::string display_datetime(const nlohmann::json& value) {
  const std::string text = value_text(value);
  // Tested before parsing so that null and empty text read as missing, while unreadable text is
  // returned unchanged and still needs escaping by the caller.
  if (text.empty()) return std::string(kMissing);
  const auto local = local_instant(value);
  if (!local) return text;
  const auto c = store::civil(*local);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute);
}

std::string datetime_local_value(const nlohmann::json& value) {
  const auto local = local_instant(value);
  if (!local) return "";
  const auto c = store::civil(*local);
  // The T separator is what a datetime-local input expects. Seconds are cut off, not rounded.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute);
}

std::string format_number(const nlohmann::json& value) {
  if (value.is_null()) return std::string(kMissing);
  // Integers skip the conversion to double, which would lose digits above 2^53: 9007199254740993
  // would come out ending in 2.
  if (value.is_number_integer()) return value_text(value);
  const auto number = as_number(value);
  if (!number) return value_text(value);
  if (std::isfinite(*number) && std::trunc(*number) == *number) {
    // -0.0 reads as 0, as an integer would
    return fmt::format("{:.0f}", *number == 0 ? 0.0 : *number);
  }
  // Values with a fraction keep two decimals even when they round to a whole number, so 0.999
  // gives "1.00".
  return fmt::format("{:.2f}", *number);
}

std::string format_elapsed_seconds(double seconds) {
  // Rounding comes before the split into units, so 59.6 becomes 60 and reads "1分", not "60秒".
  // Infinity and NaN become 0 because casting them to an integer is undefined.
  double rounded = std::isfinite(seconds) ? std::nearbyint(seconds) : 0.0;
  if (rounded < 0) rounded = 0;
  const auto total = static_cast<long long>(rounded);
  const long long hours = total / 3600, minutes = total % 3600 / 60, secs = total % 60;
  std::string out;
  if (hours) out += fmt::format("{}時間", hours);
  if (minutes) out += fmt::format("{}分", minutes);
  // Zero units are left out, so 3600 gives only "1時間"; the second condition makes a total of zero
  // read "0秒" instead of nothing.
  if (secs || out.empty()) out += fmt::format("{}秒", secs);
  return out;
}

std::string format_percent(const nlohmann::json& value) {
  if (value.is_null()) return std::string(kMissing);
  const auto number = as_number(value);
  if (!number) return value_text(value);
  // The unit is inferred from the size: 0.123 and 12.3 both give "12.3%", and exactly 1 gives
  // "100.0%". A percentage of 1 or less must therefore be passed as a fraction, 0.005 for half a
  // percent.
  const double percent = std::fabs(*number) <= 1.0 ? *number * 100.0 : *number;
  return fmt::format("{:.1f}%", percent);
}

std::string format_signed_percent(const nlohmann::json& value) {
  if (value.is_null()) return std::string(kMissing);
  const auto number = as_number(value);
  if (!number) return value_text(value);
  // Does not infer the unit as format_percent does: 1.5 gives "+150.0%", so callers must pass a
  // fraction.
  return fmt::format("{:+.1f}%", *number * 100.0);
}

// Case matters here, unlike in the label functions: "Ready" gets its label from status_label but
// the class "neutral".
std::string badge_class(std::string_view status) {
  static constexpr std::string_view kGood[] = {"ok", "ready"};
  static constexpr std::string_view kWarn[] = {"busy", "partial", "running", "unchecked",
                                               "needs_refresh", "low_confidence", "needs_daily_refresh"};
  static constexpr std::string_view kBad[] = {"error", "blocked", "not_ready", "unavailable", "not_installed"};
  for (auto s : kGood) if (s == status) return "good";
  for (auto s : kWarn) if (s == status) return "warn";
  for (auto s : kBad) if (s == status) return "bad";
  return "neutral";
}

nlohmann::json first(const nlohmann::json& values) {
  if (values.is_array() && !values.empty()) return values.front();
  // nullptr becomes a JSON null. An object also ends up here, since only arrays have a first
  // element in this sense.
  return nullptr;
}

std::optional<std::string> first(const std::vector<std::string>* values) {
  if (!values || values->empty()) return std::nullopt;
  return values->front();
}

namespace {

using LabelTable = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// Only the value is lowered, so table keys must be written in lower case or they can never match.
// Blanks are not trimmed. The table is a view of a temporary that lives for the duration of the
// call and must not be stored.
std::string label_of(const nlohmann::json& value, LabelTable table) {
  if (value.is_string()) {
    const std::string key = platform::lower(value.get_ref<const std::string&>());
    for (const auto& [from, to] : table) {
      if (key == from) return std::string(to);
    }
  }
  return display_value(value);
}

}  // namespace

// "ok", "error" and "running" have classes in badge_class but no label here, so they appear
// unchanged; fetch_status_label covers them.
std::string status_label(const nlohmann::json& value) {
  return label_of(value, {{"ready", "準備完了"},
                          {"partial", "一部利用可"},
                          {"not_ready", "準備不足"},
                          {"blocked", "停止中"},
                          {"needs_daily_refresh", "更新が必要"},
                          {"needs_refresh", "更新が必要"},
                          {"low_confidence", "確信度不足"},
                          {"unavailable", "利用不可"},
                          {"not_installed", "CLI未検出"},
                          {"busy", "処理中"},
                          {"unchecked", "未確認"},
                          {"unknown", "未判定"}});
}

// Kept apart from priority_label because "low" here also says that too little was measured.
std::string quality_label(const nlohmann::json& value) {
  return label_of(value, {{"high", "高"}, {"medium", "中"}, {"low", "低（計測不足）"}, {"blocked", "判定不可"}});
}

std::string platform_label(const nlohmann::json& value) {
  return label_of(value, {{"youtube", "YouTube"}, {"tiktok", "TikTok"}, {"twitch", "Twitch"}, {"x", "X"}});
}

std::string proposal_status_label(const nlohmann::json& value) {
  return label_of(value, {{"pending", "検討中"},
                          {"accepted", "採用中"},
                          {"partially_accepted", "一部採用"},
                          {"rejected", "見送り"},
                          {"superseded", "置き換え済み"},
                          {"adopted", "採用済み"},
                          {"modified", "修正して採用"},
                          {"ignored", "対象外"}});
}

std::string outcome_effect_label(const nlohmann::json& value) {
  return label_of(value, {{"positive", "改善"},
                          {"negative", "悪化"},
                          {"neutral", "変化なし"},
                          {"unknown", "不明"},
                          {"insufficient_data", "データ不足"}});
}

std::string priority_label(const nlohmann::json& value) {
  return label_of(value, {{"high", "高"}, {"medium", "中"}, {"low", "低"}});
}

std::string fetch_status_label(const nlohmann::json& value) {
  return label_of(value, {{"ok", "取得成功"},
                          {"partial", "一部取得"},
                          {"error", "取得失敗"},
                          {"running", "取得中"},
                          {"skipped", "スキップ"},
                          {"disabled", "停止中"},
                          {"unavailable", "利用不可"}});
}

std::string render_table_section(std::string_view title, const std::vector<std::string>& headings,
                                 const std::vector<TableRow>& rows, std::optional<std::string_view> modifier_class,
                                 std::string_view extra_html, std::string_view id) {
  std::string classes = "band";
  // The modifier has three cases: a non-empty one is added, an empty one means no extra class, and
  // an absent one lets the title decide. That last case depends on the exact heading, so rewording
  // the heading drops the class.
  if (modifier_class && !modifier_class->empty()) {
    classes += ' ';
    classes += *modifier_class;
  } else if (!modifier_class && title == "配信ごとの取得状況") {
    classes += " stream-coverage-section";
  }
  std::string out = "<section class=\"";
  out += esc_attr(classes);
  if (!id.empty()) {
    // Closes the class attribute and leaves the id's quote open; the next piece closes whichever
    // attribute came last.
    out += "\" id=\"";
    out += esc_attr(id);
  }
  out += "\"><div class=\"section-head\"><h2>";
  out += esc(title);
  out += "</h2></div>";
  if (rows.empty()) {
    out += "<p class=\"empty\">データなし</p>";
  } else {
    out += render_table(headings, rows);
  }
  // Inserted unescaped, so the caller must have escaped any text in it.
  out += extra_html;
  out += "</section>";
  return out;
}

std::string render_table(const std::vector<std::string>& headings, const std::vector<TableRow>& rows) {
  std::string out = "<div class=\"table-wrap\"><table><thead><tr>";
  for (const auto& heading : headings) {
    out += "<th>";
    out += esc(heading);
    out += "</th>";
  }
  out += "</tr></thead><tbody>";
  for (const auto& row : rows) {
    out += "<tr>";
    for (std::size_t i = 0; i < row.size(); ++i) {
      const nlohmann::json& cell = row[i];
      // The contains test must come first, because indexing a const object with a missing key is
      // undefined. An HTML cell may carry other keys, but an outside cell must have exactly one;
      // other objects are shown as JSON text.
      const bool html = cell.is_object() && cell.contains("html") && cell["html"].is_string();
      const bool outside = cell.is_object() && cell.size() == 1 && cell.contains("outside");
      out += "<td data-label=\"";
      // A row longer than the headings gets an empty caption for its extra cells instead of
      // reading past the end.
      if (i < headings.size()) out += esc_attr(headings[i]);
      out += outside ? "\" translate=\"no\">" : "\">";
      if (html) {
        // Goes in as it is, so whoever builds the cell must escape the texts inside it.
        out += cell["html"].get_ref<const std::string&>();
      } else {
        // The wrapper is removed before formatting, so an outside cell holding null still reads
        // "未取得".
        out += esc_breakable(display_value(outside ? cell["outside"] : cell));
      }
      out += "</td>";
    }
    out += "</tr>";
  }
  out += "</tbody></table></div>";
  return out;
}

std::string render_list(const std::vector<std::string>& items, std::string_view empty_text) {
  if (items.empty()) {
    std::string out = "<p class=\"empty\">";
    out += esc(empty_text);
    out += "</p>";
    return out;
  }
  std::string out = "<ul class=\"plain-list\">";
  for (const auto& item : items) {
    out += "<li>";
    out += esc(item);
    out += "</li>";
  }
  out += "</ul>";
  return out;
}

bool safe_external_url(const nlohmann::json& value) {
  if (!value.is_string()) return false;
  std::string url;
  // Browsers drop tabs and line ends anywhere in a URL, so they must not hide a scheme.
  for (char c : platform::strip(value.get_ref<const std::string&>())) {
    if (c != '\t' && c != '\n' && c != '\r') url += c;
  }
  const auto colon = url.find(':');
  // Without a scheme the target is relative, such as "/path", and is refused.
  if (colon == std::string::npos || colon == 0) return false;
  std::string scheme;
  for (char c : url.substr(0, colon)) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    scheme += c;
  }
  if (scheme != "http" && scheme != "https") return false;
  std::string_view rest = std::string_view(url).substr(colon + 1);
  if (rest.substr(0, 2) != "//") return false;
  rest.remove_prefix(2);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // The host starts after the last "@", and a port is still attached: "user@host:8080" leaves
  // "host:8080".
  std::string_view host = authority.substr(authority.rfind('@') == std::string_view::npos ? 0 : authority.rfind('@') + 1);
  for (char c : host) {
    // control characters, blanks, backslashes and quotes never belong in a host
    if (static_cast<unsigned char>(c) <= 0x20 || c == '\\' || c == '"' || c == '<' || c == '>') return false;
  }
  // Bracketed IPv6 hosts contain colons, so they are handled before the port is cut at the first
  // colon. In "[::1]:8080" the bracket closes at index 4 and ":8080" may follow; "[]" is refused.
  // The address inside is not parsed.
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    const std::string_view after = host.substr(close + 1);
    return after.empty() || after.front() == ':';
  }
  if (host.find('[') != std::string_view::npos || host.find(']') != std::string_view::npos) return false;
  host = host.substr(0, host.find(':'));
  return !host.empty();
}

std::string external_link(const nlohmann::json& url, std::string_view text) {
  if (!safe_external_url(url)) return esc(text);
  std::string out = "<a href=\"";
  // get_ref requires a string, which the check above has established. Blanks around the target are
  // trimmed as they were for the check.
  out += esc_attr(std::string(platform::strip(url.get_ref<const std::string&>())));
  out += "\" target=\"_blank\" rel=\"noopener noreferrer\">";
  out += esc(text);
  out += "</a>";
  return out;
}

// Writes the target without checking its scheme or host, so targets from stored data belong in
// external_link.
std::string outside_link(std::string_view url, std::string_view text) {
  std::string out = "<a href=\"";
  out += esc_attr(url);
  out += "\" target=\"_blank\" rel=\"noopener noreferrer\">";
  out += esc(text);
  out += "</a>";
  return out;
}

}  // namespace corvane::dashboard
