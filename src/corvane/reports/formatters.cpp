#include "corvane/reports/formatters.h"

#include <fmt/format.h>

#include <cmath>

#include "corvane/platform/unicode.h"
#include "corvane/store/json.h"
#include "corvane/store/values.h"

namespace corvane::reports {

using nlohmann::json;

std::optional<double> number_of(const json& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (!value.is_string()) return std::nullopt;
  const std::string text(platform::strip(value.get<std::string>()));
  if (text.empty()) return std::nullopt;
  try {
    std::size_t used = 0;
    const double number = std::stod(text, &used);
    if (used != text.size()) return std::nullopt;
    return number;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> format_number(const json& value) {
  const auto number = number_of(value);
  if (!number) return std::nullopt;
  if (std::isfinite(*number) && *number == std::floor(*number) && std::fabs(*number) < 1e18) {
    return fmt::format("{}", static_cast<long long>(*number));
  }
  return fmt::format("{:.1f}", *number);
}

std::optional<std::string> format_percent(const json& value) {
  const auto number = number_of(value);
  if (!number) return std::nullopt;
  const double percent = std::fabs(*number) <= 1.0 ? *number * 100.0 : *number;
  return fmt::format("{:.1f}%", percent);
}

std::optional<std::string> format_duration(const json& seconds) {
  const auto number = number_of(seconds);
  if (!number || !std::isfinite(*number)) return std::nullopt;
  const long long whole = static_cast<long long>(*number);
  const long long hours = whole / 3600;
  const long long minutes = (whole % 3600) / 60;
  if (hours > 0) return fmt::format("{}h{:02}m", hours, minutes);
  return fmt::format("{}m", minutes);
}

std::string format_score_component(const json& value) {
  const auto number = number_of(value);
  return number ? fmt::format("{:.2f}", *number) : "missing";
}

std::string format_signed_score(const json& value) {
  const auto number = number_of(value);
  return number ? fmt::format("{:+.1f}%", *number * 100.0) : "missing";
}

void append_metric(std::vector<std::string>& metrics, std::string_view name, const json& value) {
  if (value.is_null()) return;
  std::string item(name);
  item += '=';
  item += value.is_string() ? value.get<std::string>() : store::json_dumps(value);
  metrics.push_back(std::move(item));
}

void append_metric(std::vector<std::string>& metrics, std::string_view name, const std::optional<std::string>& text) {
  if (text) append_metric(metrics, name, json(*text));
}

namespace {
long long count_in(const json& counts, std::string_view key) {
  return store::safe_int(store::json_member(counts, key)).value_or(0);
}
}  // namespace

std::string format_unlinked_chat_status(const json& counts) {
  return fmt::format(
      "unlinked Twitch chat: total={} safely_linkable={} no_matching_session={} ambiguous={} invalid_time={}",
      count_in(counts, "chat_messages_unlinked"), count_in(counts, "chat_messages_linkable"),
      count_in(counts, "chat_messages_unmatched"), count_in(counts, "chat_messages_ambiguous"),
      count_in(counts, "chat_messages_invalid_time"));
}

std::string format_eventsub_projection_status(const json& counts) {
  return fmt::format(
      "EventSub projection: applied={} skipped={} pending={} errors={} legacy_unknown={} skipped_without_reason={}"
      " unlinked_stream_boundaries={}",
      count_in(counts, "eventsub_events_applied"), count_in(counts, "eventsub_events_skipped"),
      count_in(counts, "eventsub_events_pending"), count_in(counts, "eventsub_events_errors"),
      count_in(counts, "eventsub_events_legacy_unknown"), count_in(counts, "eventsub_events_skipped_without_reason"),
      count_in(counts, "eventsub_events_unlinked_stream_boundaries"));
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

std::vector<std::string> notification_metric_items(const nlohmann::json& row, const nlohmann::json& sent) {
  auto field = [&row](std::string_view key) -> const nlohmann::json& { return store::json_member(row, key); };
  std::vector<std::string> metrics;
  append_metric(metrics, "sent", sent);
  append_metric(metrics, "opened", field("open_count"));
  append_metric(metrics, "open_rate", format_percent(field("open_rate")));
  append_metric(metrics, "clicked", field("click_count"));
  append_metric(metrics, "ctr", format_percent(field("click_through_rate")));
  append_metric(metrics, "engaged", field("engaged_count"));
  append_metric(metrics, "engagement", format_percent(field("engagement_rate")));
  append_metric(metrics, "notification_enabled", field("followers_notifications_on"));
  append_metric(metrics, "reach", format_percent(field("notification_reach_rate")));
  return metrics;
}

}  // namespace corvane::reports
