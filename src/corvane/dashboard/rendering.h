#pragma once
// The formatting, label and rendering helpers shared by every dashboard page, the
// Japanese texts for English texts of other subsystems, and the one style sheet.
// All pure: text in, text out. Helpers returning plain text leave escaping to the
// caller; the render_* helpers and option_tags return HTML with their texts escaped.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::dashboard {

// The text of a loosely typed value: text as is, integers as digits, floats in their
// shortest round-trip form, true/false as "True"/"False", null as the empty text,
// lists and maps as canonical JSON.
std::string value_text(const nlohmann::json& value);

// Ampersands, angle brackets and both quotes replaced by character references;
// null gives the empty text. esc_attr is the same, for attribute values.
std::string esc(std::string_view text);
std::string esc(const std::string& text);
std::string esc(const char* text);
std::string esc(const nlohmann::json& value);
std::string esc_attr(std::string_view text);
std::string esc_attr(const std::string& text);
std::string esc_attr(const char* text);
std::string esc_attr(const nlohmann::json& value);

// A link that opens `url` outside the dashboard, in a new tab without an opener.
std::string outside_link(std::string_view url, std::string_view text);

using OptionList = std::vector<std::pair<std::string, std::string>>;  // (value, label)
// One <option> per pair, the one whose value equals `selected` as text marked
// selected (null counts as the empty text).
std::string option_tags(const OptionList& options, const nlohmann::json& selected);

// null -> "未取得"; a float -> format_number; anything else -> value_text.
std::string display_value(const nlohmann::json& value);
// Local "%Y-%m-%d %H:%M"; empty -> "未取得"; unreadable -> the text unchanged.
std::string display_datetime(const nlohmann::json& value);
// Local "%Y-%m-%dT%H:%M" for a datetime-local input; empty or unreadable -> "".
std::string datetime_local_value(const nlohmann::json& value);
// null -> "未取得"; whole numbers without a decimal point, others with two decimals.
// A value that does not read as a number is shown as its text.
std::string format_number(const nlohmann::json& value);
// "1時間1分1秒", "1分30秒", "0秒"; rounded to whole seconds, never below zero.
std::string format_elapsed_seconds(double seconds);
// A magnitude up to 1 is a fraction, anything else already a percentage: "12.3%".
std::string format_percent(const nlohmann::json& value);
// Always a fraction, with its sign: "+12.3%", "-5.0%".
std::string format_signed_percent(const nlohmann::json& value);
// "good", "warn", "bad" or "neutral" for a status text (exact match).
std::string badge_class(std::string_view status);
// The first element of a list; null for an absent (null) or empty list.
nlohmann::json first(const nlohmann::json& values);
std::optional<std::string> first(const std::vector<std::string>* values);

// Japanese labels of status and quality values, matched in lower case; any other
// value is shown through display_value.
std::string status_label(const nlohmann::json& value);
std::string quality_label(const nlohmann::json& value);
// Stored values a page shows: the platforms' own spelling (YouTube, TikTok, Twitch),
// and Japanese labels of proposal statuses, outcome effects, missing-data priorities
// and fetch statuses; any other value through display_value.
std::string platform_label(const nlohmann::json& value);
std::string proposal_status_label(const nlohmann::json& value);
std::string outcome_effect_label(const nlohmann::json& value);
std::string priority_label(const nlohmann::json& value);
std::string fetch_status_label(const nlohmann::json& value);

// HTML: the escaped text with line-break opportunities (<wbr>) between the words of
// Japanese text and after each joint of an id or address (the "_", ":", "/", "." and
// "@" between two letters or digits, not between two digits: 12.50, 11:00 stay whole). A
// table cell styled to break only there wraps at word boundaries, and a long id
// such as rss_feed:google_news_jp wraps at its joints instead of widening its column.
std::string esc_breakable(std::string_view text);

// A table cell given as ready HTML (render_table inserts it as it is).
nlohmann::json html_cell(std::string html);

// HTML: outside text (a title, a category, a channel name, an id) shown as it is,
// marked translate="no" so that it is never taken for the page's own words.
std::string outside_text(std::string_view text);
// A table cell of outside text (render_table marks the cell translate="no").
nlohmann::json outside_cell(const nlohmann::json& value);
// HTML: the text as code (a command, a value or a name to type).
std::string code_html(std::string_view text);
// HTML: the escaped text with each command to type in it (corvane …, claude …,
// codex …, an --option) as code, so it reads as something to type and wraps.
std::string command_text_html(std::string_view text, bool breakable = false);

using TableRow = std::vector<nlohmann::json>;
// A <section class="band"> with its heading and a table, or "データなし" without rows;
// `extra_html` (already HTML) follows either.
std::string render_table_section(std::string_view title, const std::vector<std::string>& headings,
                                 const std::vector<TableRow>& rows,
                                 std::optional<std::string_view> modifier_class = std::nullopt,
                                 std::string_view extra_html = "", std::string_view id = "");
// Every cell shows display_value of its value (html_cell: its HTML; outside_cell:
// marked as outside text) and carries its column heading as data-label, which
// narrow screens show as the cell's caption.
std::string render_table(const std::vector<std::string>& headings, const std::vector<TableRow>& rows);
std::string render_list(const std::vector<std::string>& items, std::string_view empty_text);

// Whether a link may point at this target from stored data: an http or https URL
// with a host, once trimmed.
bool safe_external_url(const nlohmann::json& value);
// A link to a target from stored data, opening in a new browsing context without a
// referrer; the escaped text alone when the target is not safe_external_url.
std::string external_link(const nlohmann::json& url, std::string_view text);

// --- Japanese texts for English texts of other subsystems ---------------------------
std::string humanize_context_evidence(std::string_view text);
std::string humanize_ai_provider_failure(std::string_view text, std::string_view provider_label = "Claude");
std::string humanize_action(std::string_view text);
// The further fixed texts of the producers (translations_producers.cpp), by exact
// match of the whole text; any other text is shown unchanged.
std::optional<std::string> producer_action_japanese(std::string_view text);  // used by humanize_action
std::string humanize_failure_reason(std::string_view text);  // missing-data and source-health columns
std::string humanize_page_error(std::string_view text);      // setup, review and shorts errors
std::optional<std::string> humanize_metric_text(std::optional<std::string_view> text);

// A run-time failure text (a request that failed, a host that did not resolve, an
// HTTP status) as a page shows it: a Japanese lead saying what failed and what to
// do, and the producer's text after it as its detail (its own lead-in, such as
// "Twitch API request failed: ", left out). A text with a fixed Japanese form
// (failure reasons, page errors, actions) gives that form and no detail.
struct ReadableError {
  std::string lead;
  std::string detail;
};
ReadableError readable_error(std::string_view text);
// HTML: the lead, then the detail marked as outside text (translate="no"); with
// `breakable`, both with the line-break opportunities of table cells.
std::string readable_error_html(std::string_view text, bool breakable = false);

// The style sheet embedded whole in the head of every dashboard page.
std::string_view style_sheet();

}  // namespace corvane::dashboard
