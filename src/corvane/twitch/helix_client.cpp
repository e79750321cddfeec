#include "corvane/platform/outside_text.h"
#include "corvane/twitch/helix_client.h"

#include <limits>

#include <unicode/uchar.h>

#include <fmt/format.h>

#include "corvane/platform/endpoints.h"
#include "corvane/platform/regex.h"
#include "corvane/platform/unicode.h"
#include "corvane/platform/url.h"
#include "corvane/twitch/reply_text.h"

namespace corvane::twitch {

std::string helix_base() { return platform::endpoint(platform::endpoints::TWITCH_HELIX); }

nlohmann::json TwitchClient::request(std::string_view endpoint, const HelixParams& params,
                                     std::string_view method,
                                     const std::optional<nlohmann::json>& json_body) const {
  while (!endpoint.empty() && endpoint.front() == '/') endpoint.remove_prefix(1);
  platform::QueryItems query;
  for (const auto& [name, value] : params) {
    if (value.is_array()) {
      for (const auto& element : value) query.emplace_back(name, detail::value_text(element));
    } else {
      query.emplace_back(name, detail::value_text(value));
    }
  }
  platform::HttpRequest request;
  request.method = platform::upper(method);
  request.url = platform::build_url(fmt::format("{}/{}", helix_base(), endpoint), query);
  request.timeout_seconds = HELIX_TIMEOUT_SECONDS;
  request.headers.add("Client-Id", credentials_.client_id);
  request.headers.add("Authorization", "Bearer " + credentials_.access_token);
  request.headers.add("Accept", "application/json");
  if (json_body) platform::set_json_body(request, *json_body);

  platform::HttpResponse response;
  try {
    response = transport_->send(request);
  } catch (const platform::NetworkError& e) {
    throw TwitchError(fmt::format("Twitch API request failed: {}", e.what()));
  }
  if (!response.ok()) {
    throw TwitchError(platform::outside_error_text(fmt::format("Twitch API HTTP {}: ", response.status), response.body));
  }
  return detail::decode_json_reply(response.body);
}

namespace {

// Digits of any script (the pattern's \d is Unicode-aware); nothing on overflow.
std::optional<std::int64_t> digits_value(std::string_view digits) {
  std::int64_t total = 0;
  for (char32_t cp : platform::CodePoints(digits)) {
    const int digit = u_charDigitValue(static_cast<UChar32>(cp));
    if (digit < 0) return std::nullopt;
    if (total > (std::numeric_limits<std::int64_t>::max() - digit) / 10) return std::nullopt;
    total = total * 10 + digit;
  }
  return total;
}

}  // namespace

std::optional<std::int64_t> parse_twitch_duration_seconds(std::string_view text) {
  if (text.empty()) return std::nullopt;
  static const platform::Regex hours(R"((\d+)\s*h)");
  static const platform::Regex minutes(R"((\d+)\s*m)");
  static const platform::Regex seconds(R"((\d+)\s*s)");
  const std::string lowered = platform::lower(platform::strip(text));
  struct Unit {
    const platform::Regex* pattern;
    std::int64_t seconds;
  };
  bool matched = false;
  std::int64_t total = 0;
  for (const Unit& unit : {Unit{&hours, 3600}, Unit{&minutes, 60}, Unit{&seconds, 1}}) {
    auto match = unit.pattern->search(lowered);
    if (!match) continue;
    auto number = digits_value(match->group(1));
    if (!number || *number > std::numeric_limits<std::int64_t>::max() / unit.seconds ||
        total > std::numeric_limits<std::int64_t>::max() - *number * unit.seconds) {
      return std::nullopt;
    }
    total += *number * unit.seconds;
    matched = true;
  }
  if (!matched) return std::nullopt;
  return total;
}

std::optional<std::int64_t> parse_twitch_duration_seconds(const nlohmann::json& value) {
  if (!value.is_string()) return std::nullopt;
  return parse_twitch_duration_seconds(std::string_view(value.get_ref<const std::string&>()));
}

}  // namespace corvane::twitch
