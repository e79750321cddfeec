/*
 * Sends Helix requests with a client's credentials, retries a refused token and a near rate limit,
 * and reads Twitch's duration texts. A request flattens its parameters, checks the process-wide
 * limit, sends, and then passes the response through the 401, 429 and error steps in that order,
 * so the answer to a retry is judged by the steps after it. Credentials and the mark of a spent
 * refresh belong to one client, while the two limit atomics are shared by the whole process.
 * Duration parsing uses none of this state.
 */
#include "corvane/twitch/helix_client.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <limits>

#include <unicode/uchar.h>

#include <fmt/format.h>

#include "corvane/platform/clock.h"
#include "corvane/platform/endpoints.h"
#include "corvane/platform/interrupt.h"
#include "corvane/platform/outside_text.h"
#include "corvane/platform/regex.h"
#include "corvane/platform/unicode.h"
#include "corvane/platform/url.h"
#include "corvane/store/timeutil.h"
#include "corvane/twitch/reply_text.h"

namespace corvane::twitch {

std::string helix_base() { return platform::endpoint(platform::endpoints::TWITCH_HELIX); }

namespace {

// Seconds until the rate limit of a 429 resets (Ratelimit-Reset: Unix seconds), at
// least 0; nothing without a readable header.
std::optional<double> seconds_until_reset(const platform::HttpResponse& response, std::int64_t* reset_at) {
  const auto header = response.headers.get("Ratelimit-Reset");
  if (!header) return std::nullopt;
  const std::string_view text = platform::strip(*header);
  std::int64_t reset = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), reset);
  // The number must fill the whole text, so "12abc" is refused although its digits parse.
  // `*reset_at` is written only past this point and keeps its old value on failure.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  *reset_at = reset;
  // A reset already past counts as 0 seconds, so the caller retries at once.
  const double left = static_cast<double>(reset) - static_cast<double>(platform::wall_now_micros()) / 1e6;
  return left > 0 ? left : 0.0;
}

// Sleeps on the program clock; an interrupt (Ctrl-C) ends the wait with Interrupted.
void wait_interruptibly(double seconds) {
  platform::InterruptPolling polling;
  // The deadline is on the monotonic clock, so a change of the wall clock neither stretches nor
  // shortens the wait.
  const double end = platform::monotonic_seconds() + seconds;
  for (;;) {
    platform::throw_if_interrupted();
    const double left = end - platform::monotonic_seconds();
    if (left <= 0) return;
    // Sleeping in slices of at most a quarter second lets the loop check for an interrupt between
    // them.
    platform::sleep_seconds(std::min(left, 0.25));
  }
}

std::string reset_text(std::int64_t reset_at) {
  return store::utc_iso(store::from_epoch_micros(reset_at * 1000000));
}

// The limit is Twitch's per client and token, and every client of the process
// shares it: once a wait did not help, later requests fail at once until it resets,
// for at most the longest wait (so a far-off reset cannot hold a service back for
// long). Unix seconds; 0 when not limited.
std::atomic<std::int64_t> g_limited_until{0};
// The reset Twitch announced, kept for the error text. With a reset 600 seconds away, requests are
// blocked for 60 seconds but the message names the full 600.
std::atomic<std::int64_t> g_limit_resets_at{0};

double wall_seconds() { return static_cast<double>(platform::wall_now_micros()) / 1e6; }

// A reset still ahead that can be written as a time.
bool reset_ahead(std::int64_t reset_at) {
  // The upper bound also keeps the multiplication in reset_text within 64 bits: 253402300799
  // becomes about 2.5e17, under the maximum of about 9.2e18.
  return reset_at > 0 && reset_at <= 253402300799 && static_cast<double>(reset_at) > wall_seconds();
}

[[noreturn]] void throw_rate_limited(std::int64_t reset_at) {
  throw TwitchError(fmt::format("Twitch API rate limit reached (HTTP 429); it resets at {}.", reset_text(reset_at)));
}

}  // namespace

// Makes one attempt and leaves the status to the caller. The headers are built from `credentials_`
// on each call, which is how a retry after a refresh carries the new token.
platform::HttpResponse TwitchClient::send(std::string_view endpoint, const platform::QueryItems& query,
                                          std::string_view method,
                                          const std::optional<nlohmann::json>& json_body) const {
  platform::HttpRequest request;
  request.method = platform::upper(method);
  request.url = platform::build_url(fmt::format("{}/{}", helix_base(), endpoint), query);
  request.timeout_seconds = HELIX_TIMEOUT_SECONDS;
  request.headers.add("Client-Id", credentials_.client_id);
  request.headers.add("Authorization", "Bearer " + credentials_.access_token);
  request.headers.add("Accept", "application/json");
  if (json_body) platform::set_json_body(request, *json_body);
  try {
    return transport_->send(request);
  } catch (const platform::NetworkError& e) {
    throw TwitchError(fmt::format("Twitch API request failed: {}", e.what()));
  }
}

nlohmann::json TwitchClient::request(std::string_view endpoint, const HelixParams& params,
                                     std::string_view method,
                                     const std::optional<nlohmann::json>& json_body) const {
  while (!endpoint.empty() && endpoint.front() == '/') endpoint.remove_prefix(1);
  platform::QueryItems query;
  for (const auto& [name, value] : params) {
    // An array ["1", "2"] under "id" gives id=1 and id=2; an empty array adds no parameter.
    if (value.is_array()) {
      for (const auto& element : value) query.emplace_back(name, detail::value_text(element));
    } else {
      query.emplace_back(name, detail::value_text(value));
    }
  }
  // The block lifts by itself: once the stored time has passed, reset_ahead is false and requests
  // go out again.
  if (const std::int64_t until = g_limited_until.load(); until != 0 && reset_ahead(until)) {
    throw_rate_limited(g_limit_resets_at.load());
  }
  platform::HttpResponse response = send(endpoint, query, method, json_body);
  if (response.status == 401 && hooks_.refresh && !refresh_spent_) {
    // Set before the hook runs and never cleared, so a hook that throws or gives nothing is not
    // asked again by this client.
    refresh_spent_ = true;
    const auto fresh = hooks_.refresh(credentials_);
    // The same token would only be refused again, so the 401 response is kept and reaches the
    // error step below.
    if (fresh && fresh->access_token != credentials_.access_token) {
      credentials_ = *fresh;
      response = send(endpoint, query, method, json_body);
    }
  }
  std::int64_t reset_at = 0;
  // This may be the answer to the retry above, so one call sends at most three requests.
  if (response.status == 429) {
    const auto wait = seconds_until_reset(response, &reset_at);
    if (wait && *wait <= RATE_LIMIT_WAIT_LIMIT_SECONDS) {
      wait_interruptibly(*wait);
      response = send(endpoint, query, method, json_body);
    }
  }
  // Reads the header of the latest response, which differs from the first after a retry. The order
  // of the conditions matters: `reset_at` is filled before reset_ahead tests it.
  if (response.status == 429 && seconds_until_reset(response, &reset_at) && reset_ahead(reset_at)) {
    // Stored before the deadline, so a thread that sees the new deadline also finds a reset time
    // for its message.
    g_limit_resets_at.store(reset_at);
    g_limited_until.store(
        std::min(reset_at, static_cast<std::int64_t>(wall_seconds() + RATE_LIMIT_WAIT_LIMIT_SECONDS)));
    throw_rate_limited(reset_at);
  }
  // A 429 without a usable reset time (none, or one already past) is reported as
  // Twitch gave it.
  if (!response.ok()) {
    std::string failure = platform::outside_error_text(fmt::format("Twitch API HTTP {}: ", response.status), response.body);
    // The hook must run before the throw, which moves the text away.
    if (response.status == 401 && hooks_.rejected) hooks_.rejected(failure);
    throw TwitchError(std::move(failure));
  }
  return detail::decode_json_reply(response.body);
}

void reset_rate_limit_for_tests() {
  g_limited_until.store(0);
  g_limit_resets_at.store(0);
}

namespace {

// Digits of any script (the pattern's \d is Unicode-aware); nothing on overflow.
std::optional<std::int64_t> digits_value(std::string_view digits) {
  std::int64_t total = 0;
  for (char32_t cp : platform::CodePoints(digits)) {
    const int digit = u_charDigitValue(static_cast<UChar32>(cp));
    if (digit < 0) return std::nullopt;
    // Tested before multiplying, so `total` itself cannot overflow.
    if (total > (std::numeric_limits<std::int64_t>::max() - digit) / 10) return std::nullopt;
    total = total * 10 + digit;
  }
  return total;
}

}  // namespace

std::optional<std::int64_t> parse_twitch_duration_seconds(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // The patterns are searched for anywhere and compiled once. Units may come in any order, and
  // only the first match of each counts: "3s1h" gives 3603, "1h2h" gives 3600.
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
  // For "1h2m3s" the total goes 3600, 3720, 3723.
  for (const Unit& unit : {Unit{&hours, 3600}, Unit{&minutes, 60}, Unit{&seconds, 1}}) {
    auto match = unit.pattern->search(lowered);
    if (!match) continue;
    auto number = digits_value(match->group(1));
    // The division proves that the product fits before the second test computes it.
    if (!number || *number > std::numeric_limits<std::int64_t>::max() / unit.seconds ||
        total > std::numeric_limits<std::int64_t>::max() - *number * unit.seconds) {
      return std::nullopt;
    }
    total += *number * unit.seconds;
    matched = true;
  }
  // Tells "0s", which gives 0, from a text without a unit, which gives nothing.
  if (!matched) return std::nullopt;
  return total;
}

std::optional<std::int64_t> parse_twitch_duration_seconds(const nlohmann::json& value) {
  if (!value.is_string()) return std::nullopt;
  return parse_twitch_duration_seconds(std::string_view(value.get_ref<const std::string&>()));
}

}  // namespace corvane::twitch
