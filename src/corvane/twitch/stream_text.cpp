// Titles as the identity rules compare them, and the opening context a live record
// offers.
#include "corvane/platform/unicode.h"
#include "corvane/store/timeutil.h"
#include "corvane/twitch/stream_values.h"
#include "corvane/twitch/streams.h"

namespace corvane::twitch {
namespace {

// An observation this long after the start still shows the stream's opening.
constexpr double kOpeningWindowSeconds = 900;
// ... and this long before it (the two clocks may differ).
constexpr double kOpeningLeadSeconds = 120;

nlohmann::json opt_json(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json();
}

}  // namespace

std::string normalized_stream_title(std::string_view text) {
  return platform::lower(platform::collapse_whitespace(text));
}

std::string normalized_stream_title(const nlohmann::json& value) {
  return normalized_stream_title(std::string_view(detail::json_text(value).value_or("")));
}

nlohmann::json live_opening_context(const nlohmann::json& stream, std::optional<std::string_view> observed_at,
                                    std::string_view source_name) {
  nlohmann::json empty = {{"title", nullptr},
                          {"category", nullptr},
                          {"category_id", nullptr},
                          {"observed_at", nullptr},
                          {"source", nullptr}};
  const auto start = store::parse_iso(detail::field_text(stream, "started_at"));
  const auto observed = store::parse_iso(observed_at);
  if (!start || !observed) return empty;
  const double age = detail::seconds_after(*observed, *start);
  if (age < -kOpeningLeadSeconds || age > kOpeningWindowSeconds) return empty;
  const nlohmann::json absent;
  const auto title = detail::trimmed_text(stream.is_object() ? stream.value("title", absent) : absent);
  const auto category = detail::trimmed_text(stream.is_object() ? stream.value("game_name", absent) : absent);
  if (!title || !category) return empty;
  return {{"title", *title},
          {"category", *category},
          {"category_id", opt_json(detail::trimmed_text(stream.value("game_id", absent)))},
          {"observed_at", std::string(*observed_at)},
          {"source", std::string(source_name)}};
}

}  // namespace corvane::twitch
