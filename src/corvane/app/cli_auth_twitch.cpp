// Twitch credentials from the command line: by hand, through the device-code login
// (one step, or start and complete), validation and reset.
#include <algorithm>
#include <cmath>
#include <iostream>
#include <iterator>

#include <fmt/format.h>

#include "corvane/app/cli_auth.h"
#include "corvane/app/cli_store.h"
#include "corvane/platform/browser.h"
#include "corvane/platform/clock.h"
#include "corvane/platform/http_client.h"
#include "corvane/platform/secure_prompt.h"
#include "corvane/platform/unicode.h"
#include "corvane/store/json.h"
#include "corvane/store/missing_data.h"
#include "corvane/store/secret_store.h"
#include "corvane/store/settings.h"
#include "corvane/store/timeutil.h"
#include "corvane/twitch/helix_client.h"
#include "corvane/twitch/oauth.h"
#include "corvane/twitch/reply_text.h"

namespace corvane::app {
namespace {

using nlohmann::json;
using twitch::detail::member_text;
using twitch::detail::value_text;

constexpr double kDefaultCompleteWaitSeconds = 60;

std::optional<std::string> optional_text(const Args& args, const char* key) {
  const auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string> stored_text(store::Db& db, std::string_view key) {
  auto value = store::get_setting(db, key);
  if (value && value->empty()) return std::nullopt;
  return value;
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

std::vector<std::string> text_list(const json& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const auto& item : value) out.push_back(value_text(item));
  return out;
}

std::vector<std::string> requested_scopes(const Args& args) {
  std::vector<std::string> scopes = text_list(args.value("scope", json::array()));
  return scopes.empty() ? twitch::default_scopes() : scopes;
}

// A device reply's number (interval, lifetime), or the default when it gave none.
double reply_seconds(const json& device, const char* key, double fallback) {
  const auto it = device.find(key);
  if (it == device.end()) return fallback;
  if (it->is_number()) {
    const double value = it->get<double>();
    return value != 0 && std::isfinite(value) ? value : fallback;
  }
  if (it->is_string()) return read_decimal(it->get<std::string>(), fallback);
  return fallback;
}

// Seconds since the epoch with their fraction, always written with a ".".
std::string epoch_seconds_text(double seconds) {
  std::string text = fmt::format("{}", seconds);
  if (text.find_first_of(".eE") == std::string::npos) text += ".0";
  return text;
}

// --client-id, else the stored client id. Without one the login cannot start.
std::optional<std::string> device_client_id(store::Db& db, const Args& args) {
  if (auto given = optional_text(args, "client_id"); given && !given->empty()) return given;
  return stored_text(db, twitch::TWITCH_CLIENT_ID);
}

int refuse_without_client_id(store::Db& db) {
  twitch::record_auth_missing(db, "Twitch Client ID is not configured.");
  std::cout << "No Twitch Client ID configured.\n";
  std::cout << "Try: corvane auth import-obs-client-id --write\n";
  return 1;
}

void open_verification_page(const Args& args, const json& device) {
  if (args.value("no_browser", false)) return;
  platform::open_in_browser(member_text(device, "verification_uri"));
}

// Validates the polled token and saves it with the flow and client type, then
// clears what the login left behind.
void finish_device_login(store::Db& db, platform::HttpTransport& http, const std::string& client_id, json token,
                         const std::string& client_type) {
  const std::string access_token = member_text(token, "access_token");
  if (access_token.empty()) throw twitch::AuthError(std::string(twitch::TOKEN_WITHOUT_ACCESS_TOKEN));
  const json validation = twitch::validate_access_token(http, access_token);
  token["auth_flow"] = std::string(twitch::AUTH_FLOW_DEVICE_CODE);
  token["client_type"] = client_type;
  twitch::save_twitch_token(db, client_id, token, validation);
  resolve_twitch_auth_missing(db);
  clear_pending_twitch_device_login(db);
  std::cout << "Saved Twitch token for login=" << value_text(validation.value("login", json()))
            << " user_id=" << value_text(validation.value("user_id", json())) << "\n";
  std::cout << "Scopes: " << join(text_list(validation.value("scopes", json())), ", ") << "\n";
}

}  // namespace

void clear_pending_twitch_device_login(store::Db& db) {
  for (std::string_view key : TWITCH_DEVICE_PENDING_KEYS) {
    db.execute("DELETE FROM settings WHERE key = ?", {key});
  }
  db.commit();
}

void resolve_twitch_auth_missing(store::Db& db, std::string_view note) {
  store::resolve_missing(db, twitch::TOKEN_REFRESH_DATA_NAME, twitch::OAUTH_SOURCE, note);
  store::resolve_missing(db, twitch::API_CREDENTIALS_DATA_NAME, twitch::HELIX_SOURCE, note);
}

int cmd_auth_twitch(const Args& args) {
  store::Db db = open_db(args);
  if (auto client_id = optional_text(args, "client_id"); client_id && !client_id->empty()) {
    store::set_setting(db, twitch::TWITCH_CLIENT_ID, *client_id);
  }
  if (auto token = optional_text(args, "access_token"); token && !token->empty()) {
    store::save_setting_secret(db, twitch::TWITCH_ACCESS_TOKEN, *token);
  }
  std::cout << "Saved Twitch credential fields that were provided.\n";
  return 0;
}

int cmd_auth_set_client_secret(const Args& args) {
  std::string secret;
  if (args.value("stdin", false)) {
    secret.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  } else if (auto given = optional_text(args, "secret")) {
    secret = *given;
  } else {
    std::cout.flush();
    secret = platform::prompt_hidden("Twitch Client Secret: ");
  }
  secret = std::string(platform::strip(secret));
  if (secret.empty()) {
    std::cout << "No Twitch Client Secret provided.\n";
    return 1;
  }
  store::Db db = open_db(args);
  store::save_setting_secret(db, twitch::TWITCH_CLIENT_SECRET, secret);
  store::set_setting(db, twitch::TWITCH_CLIENT_TYPE, "confidential");
  std::cout << "Saved TWITCH_CLIENT_SECRET.\n";
  std::cout << "Next: corvane fetch twitch --channel\n";
  return 0;
}

int cmd_auth_twitch_device(const Args& args) {
  store::Db db = open_db(args);
  const std::optional<std::string> client_id = device_client_id(db, args);
  if (!client_id) return refuse_without_client_id(db);
  const std::vector<std::string> scopes = requested_scopes(args);
  std::cout << "Starting Twitch device login with scopes: " << join(scopes, ", ") << "\n";

  platform::CurlTransport http;
  const json device = twitch::start_device_flow(http, *client_id, scopes);
  const std::string client_type = twitch::device_client_type(device);
  std::cout << "Open: " << member_text(device, "verification_uri") << "\n";
  std::cout << "Code: " << member_text(device, "user_code") << "\n";
  std::cout.flush();
  open_verification_page(args, device);

  json token = twitch::poll_device_token(
      http, *client_id, member_text(device, "device_code"), scopes,
      reply_seconds(device, "interval", twitch::DEFAULT_DEVICE_INTERVAL_SECONDS),
      reply_seconds(device, "expires_in", twitch::DEFAULT_DEVICE_EXPIRES_IN_SECONDS));
  finish_device_login(db, http, *client_id, std::move(token), client_type);
  return 0;
}

int cmd_auth_twitch_device_start(const Args& args) {
  json device;
  {
    store::Db db = open_db(args);
    const std::optional<std::string> client_id = device_client_id(db, args);
    if (!client_id) return refuse_without_client_id(db);
    const std::vector<std::string> scopes = requested_scopes(args);
    platform::CurlTransport http;
    device = twitch::start_device_flow(http, *client_id, scopes);
    const std::string client_type = twitch::device_client_type(device);
    const double started = static_cast<double>(platform::wall_now_micros()) / 1e6;

    std::string expires_in = member_text(device, "expires_in");
    std::string interval = member_text(device, "interval");
    // The client id first: should protecting the code fail, what was started stays known.
    store::set_setting(db, TWITCH_DEVICE_CLIENT_ID, *client_id);
    store::save_setting_secret(db, TWITCH_DEVICE_CODE, member_text(device, "device_code"));
    store::set_setting(db, TWITCH_DEVICE_EXPIRES_IN, expires_in.empty() ? "1800" : expires_in);
    store::set_setting(db, TWITCH_DEVICE_INTERVAL, interval.empty() ? "5" : interval);
    store::set_setting(db, TWITCH_DEVICE_SCOPES, store::json_dumps(scopes));
    store::set_setting(db, TWITCH_DEVICE_STARTED_AT, epoch_seconds_text(started));
    store::set_setting(db, TWITCH_DEVICE_CLIENT_TYPE, client_type);
  }
  std::cout << "Open: " << member_text(device, "verification_uri") << "\n";
  std::cout << "Code: " << member_text(device, "user_code") << "\n";
  std::cout << "After approving in Twitch, run:\n";
  std::cout << "corvane auth twitch-device-complete\n";
  std::cout.flush();
  open_verification_page(args, device);
  return 0;
}

int cmd_auth_twitch_device_complete(const Args& args) {
  store::Db db = open_db(args);
  std::optional<std::string> client_id = stored_text(db, TWITCH_DEVICE_CLIENT_ID);
  if (!client_id) client_id = stored_text(db, twitch::TWITCH_CLIENT_ID);
  const std::optional<std::string> device_code = store::load_setting_secret(db, TWITCH_DEVICE_CODE);
  if (!client_id || !device_code) {
    std::cout << "No pending Twitch device login. Run auth twitch-device-start first.\n";
    return 1;
  }
  std::vector<std::string> scopes = text_list(store::json_loads(store::get_setting(db, TWITCH_DEVICE_SCOPES)));
  if (scopes.empty()) scopes = twitch::default_scopes();
  const std::string client_type = stored_text(db, TWITCH_DEVICE_CLIENT_TYPE).value_or("confidential");
  const double interval = read_decimal(store::get_setting(db, TWITCH_DEVICE_INTERVAL), 5);
  const double started = read_decimal(store::get_setting(db, TWITCH_DEVICE_STARTED_AT), 0);
  const double lifetime = read_decimal(store::get_setting(db, TWITCH_DEVICE_EXPIRES_IN), 0);

  std::optional<double> timeout;
  if (auto it = args.find("timeout_seconds"); it != args.end() && it->is_number_integer() && it->get<long long>() != 0) {
    timeout = static_cast<double>(it->get<long long>());
  }
  double wait = timeout.value_or(kDefaultCompleteWaitSeconds);
  if (started != 0 && lifetime != 0) {
    const double now = static_cast<double>(platform::wall_now_micros()) / 1e6;
    const double remaining = std::max(1.0, lifetime - std::trunc(now - started));
    wait = timeout ? std::min(remaining, *timeout) : remaining;
  }

  platform::CurlTransport http;
  json token = twitch::poll_device_token(http, *client_id, *device_code, scopes, interval, std::max(1.0, wait));
  finish_device_login(db, http, *client_id, std::move(token), client_type);
  return 0;
}

int cmd_auth_validate(const Args& args) {
  store::Db db = open_db(args);
  const std::optional<std::string> access_token = store::load_setting_secret(db, twitch::TWITCH_ACCESS_TOKEN);
  if (!access_token) {
    std::cout << "No saved TWITCH_ACCESS_TOKEN.\n";
    return 1;
  }
  platform::CurlTransport http;
  const json validation = twitch::validate_access_token(http, *access_token);
  std::optional<std::string> client_id = stored_text(db, twitch::TWITCH_CLIENT_ID);
  if (!client_id) {
    std::string from_reply = member_text(validation, "client_id");
    if (from_reply.empty()) throw twitch::AuthError("Twitch validation response did not include client_id.");
    client_id = std::move(from_reply);
  }
  twitch::save_twitch_token(db, *client_id, json{{"access_token", *access_token}}, validation);
  resolve_twitch_auth_missing(db, "Saved Twitch access token validated successfully.");
  std::cout << "valid login=" << value_text(validation.value("login", json()))
            << " user_id=" << value_text(validation.value("user_id", json()))
            << " expires_in=" << value_text(validation.value("expires_in", json())) << "\n";
  std::cout << "Scopes: " << join(text_list(validation.value("scopes", json())), ", ") << "\n";
  return 0;
}

int cmd_auth_reset_twitch(const Args& args) {
  const bool remove_client_id = args.value("remove_client_id", false);
  {
    store::Db db = open_db(args);
    db.begin_immediate();
    std::vector<std::string_view> keys(TWITCH_AUTH_RESET_KEYS.begin(), TWITCH_AUTH_RESET_KEYS.end());
    if (remove_client_id) {
      keys.insert(keys.end(), {twitch::TWITCH_CLIENT_ID, TWITCH_DEVICE_CLIENT_ID, TWITCH_CLIENT_ID_SOURCE});
    }
    for (std::string_view key : keys) db.execute("DELETE FROM settings WHERE key = ?", {key});
    db.execute(
        "UPDATE missing_data SET status = 'resolved', failure_reason = 'cleared by auth reset-twitch', "
        "last_seen_at = ? WHERE status = 'open' AND data_name IN ('twitch_token_refresh', 'twitch_api_credentials')",
        {store::now_iso()});
    db.commit();
  }
  std::cout << "Cleared saved Twitch OAuth token state.\n";
  std::cout << (remove_client_id ? "Cleared saved Twitch Client ID.\n" : "Kept saved Twitch Client ID.\n");
  std::cout << "Next: corvane auth twitch-device-start\n";
  std::cout << "Then: corvane auth twitch-device-complete\n";
  return 0;
}

}  // namespace corvane::app
