// The Twitch authorization diagnosis of `auth status` and `auth doctor`.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <map>

#include <fmt/format.h>

#include "corvane/app/cli.h"
#include "corvane/app/cli_auth.h"
#include "corvane/app/cli_store.h"
#include "corvane/platform/clock.h"
#include "corvane/platform/environment.h"
#include "corvane/platform/unicode.h"
#include "corvane/store/doctor.h"
#include "corvane/store/json.h"
#include "corvane/store/secret_store.h"
#include "corvane/store/settings.h"
#include "corvane/store/timeutil.h"
#include "corvane/store/values.h"
#include "corvane/twitch/helix_client.h"
#include "corvane/twitch/token_refusal.h"

namespace corvane::app {
namespace {

using nlohmann::json;

constexpr std::int64_t kExpiringSeconds = 300;
// The stored Twitch secrets among the status keys.
constexpr std::string_view TWITCH_PROTECTED_KEYS[] = {"TWITCH_ACCESS_TOKEN", "TWITCH_REFRESH_TOKEN",
                                                      "TWITCH_CLIENT_SECRET", "TWITCH_DEVICE_CODE"};
constexpr const char* kReadyFetchCommand = "corvane fetch twitch --channel --followers --chatters --clips --videos";

struct Diagnostics {
  json items = json::array();
  std::vector<std::string> commands;

  void raise(std::string code, std::string severity, std::string message, std::vector<std::string> next,
             std::vector<std::string> fix_options = {}) {
    items.push_back({{"code", std::move(code)},
                     {"severity", std::move(severity)},
                     {"message", std::move(message)},
                     {"fix_options", std::move(fix_options)}});
    for (auto& command : next) commands.push_back(std::move(command));
  }
};

int severity_rank(const json& severity) {
  if (severity == "block") return 2;
  if (severity == "warn") return 1;
  return 0;
}

std::optional<long long> token_lifetime(const std::optional<std::string>& validation_text,
                                        const std::optional<std::string>& expires_in) {
  const json validation = store::json_loads(validation_text);
  if (validation.is_object()) {
    if (auto it = validation.find("expires_in"); it != validation.end() && store::json_truthy(*it)) {
      return store::safe_int(*it);
    }
  }
  if (!expires_in) return std::nullopt;
  return store::safe_int(json(*expires_in));
}

json text_or_null(const std::optional<std::string>& value) { return value ? json(*value) : json(nullptr); }

bool stored(const std::optional<std::string>& value) { return value && !value->empty(); }

json open_auth_missing_data(store::Db& db) {
  json items = json::array();
  for (const auto& row : db.query(
           "SELECT data_name, attempted_source, failure_reason, possible_workaround, priority, first_seen_at, "
           "last_seen_at FROM missing_data "
           "WHERE status = 'open' AND data_name IN ('twitch_token_refresh', 'twitch_api_credentials') "
           "ORDER BY CASE priority WHEN 'high' THEN 0 WHEN 'medium' THEN 1 ELSE 2 END, "
           "last_seen_at DESC, rowid DESC")) {
    json item = json::object();
    for (const char* column : {"data_name", "attempted_source", "failure_reason", "possible_workaround",
                               "priority", "first_seen_at", "last_seen_at"}) {
      item[column] = row[column].to_json();
    }
    items.push_back(std::move(item));
  }
  return items;
}

std::string item_text(const json& item, const char* key) {
  const auto it = item.find(key);
  return it != item.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

json build_twitch_auth_status(store::Db& db) {
  std::map<std::string, std::optional<std::string>, std::less<>> value;
  for (std::string_view key : TWITCH_AUTH_STATUS_KEYS) value[std::string(key)] = store::get_setting(db, key);
  auto setting = [&](std::string_view key) -> const std::optional<std::string>& { return value.find(key)->second; };

  const json doctor = store::db_doctor(db);
  json refresh_check = nullptr;
  for (const auto& check : doctor) {
    if (check.value("name", "") == "twitch_token_refresh") {
      refresh_check = {{"name", check["name"]}, {"status", check["status"]}, {"detail", check["detail"]}};
      break;
    }
  }
  const json open_items = open_auth_missing_data(db);

  const std::int64_t now_micros = platform::wall_now_micros();
  const double now_seconds = static_cast<double>(now_micros) / 1e6;

  // Token expiry.
  const std::optional<long long> lifetime =
      token_lifetime(setting("TWITCH_TOKEN_VALIDATION"), setting("TWITCH_EXPIRES_IN"));
  const std::optional<store::Instant> validated_at = store::parse_iso(setting("TWITCH_TOKEN_VALIDATED_AT"));
  std::optional<std::int64_t> seconds_left;
  if (lifetime && validated_at) {
    // Clamped far beyond any real lifetime so the arithmetic cannot overflow.
    const long long bounded = std::clamp(*lifetime, -1000000000000LL, 1000000000000LL);
    seconds_left = (store::epoch_micros(*validated_at) + bounded * 1000000 - now_micros) / 1000000;
  }
  const bool has_access_token = stored(setting("TWITCH_ACCESS_TOKEN"));
  const bool has_refresh_token = stored(setting("TWITCH_REFRESH_TOKEN"));
  const bool has_client_id = stored(setting("TWITCH_CLIENT_ID"));
  std::string expiry_status;
  if (!has_access_token) {
    expiry_status = "not_configured";
  } else if (!seconds_left) {
    expiry_status = "unknown";
  } else if (*seconds_left <= 0) {
    expiry_status = "expired";
  } else if (*seconds_left <= kExpiringSeconds) {
    expiry_status = "expiring";
  } else {
    expiry_status = "valid";
  }

  // Device login.
  const bool has_device_code = stored(setting("TWITCH_DEVICE_CODE"));
  const double device_started = read_decimal(setting("TWITCH_DEVICE_STARTED_AT"), 0);
  const double device_lifetime = read_decimal(setting("TWITCH_DEVICE_EXPIRES_IN"), 0);
  const bool pending = has_device_code && (device_started == 0 || device_lifetime == 0 ||
                                           now_seconds <= device_started + device_lifetime);
  const bool stale = has_device_code && !pending;

  json secret_source = nullptr;
  if (platform::credential_from_environment("TWITCH_CLIENT_SECRET")) {
    secret_source = "env";
  } else if (stored(setting("TWITCH_CLIENT_SECRET"))) {
    secret_source = "config";
  }

  Diagnostics diagnostics;
  if (!has_client_id) {
    diagnostics.raise("missing_client_id", "block", "Twitch Client ID is not configured.",
                      {"corvane auth import-obs-client-id --write", "corvane config set TWITCH_CLIENT_ID <client_id>"});
  }
  if (pending) {
    diagnostics.raise("pending_device_login", "warn", "A Twitch device-code login is pending.",
                      {"corvane auth twitch-device-complete"});
  }
  if (!has_access_token) {
    diagnostics.raise("missing_access_token", "block", "Twitch access token is not configured.",
                      {"corvane auth twitch-device-start", "corvane auth twitch-device-complete"});
  } else if (expiry_status == "expired" && has_refresh_token && open_items.empty()) {
    diagnostics.raise("token_expired_refresh_required", "warn",
                      "Saved Twitch access token is expired; the next fetch will try to refresh it.",
                      {"corvane fetch twitch --channel"});
  } else if (expiry_status == "expired" && !has_refresh_token) {
    diagnostics.raise("token_expired_without_refresh", "block",
                      "Saved Twitch access token is expired and no refresh token is saved.",
                      {"corvane auth reset-twitch", "corvane auth twitch-device-start",
                       "corvane auth twitch-device-complete"});
  }
  // A saved secret that does not open is as good as none, and no login mends a
  // refused key file.
  std::vector<std::string> unreadable;
  for (auto key : store::inspect_sensitive_settings(db)["unreadable_keys"].get<std::vector<std::string>>()) {
    if (std::ranges::find(TWITCH_PROTECTED_KEYS, key) != std::end(TWITCH_PROTECTED_KEYS)) unreadable.push_back(std::move(key));
  }
  if (!unreadable.empty()) {
    diagnostics.raise("protected_secrets_unreadable", "block",
                      fmt::format("Saved Twitch secrets cannot be read ({}); {}.", fmt::join(unreadable, ", "),
                                  store::unreadable_secrets_advice()),
                      {"corvane db doctor"});
  }
  // Twitch refused these very credentials: only a new authorization helps, whatever
  // the saved expiry says.
  std::optional<twitch::TokenRefusal> refusal;
  try {
    if (has_access_token) refusal = twitch::token_refusal(db);
  } catch (const store::SecretStoreError&) {
    // Said above: the token cannot be read.
  }
  if (refusal && refusal->kind == twitch::REFUSAL_REVOKED) {
    diagnostics.raise("authorization_revoked", "block",
                      "Twitch revoked this app's authorization for the channel (" + refusal->detail + ", " +
                          refusal->recorded_at + "); authorize again.",
                      {"corvane auth twitch-device-start", "corvane auth twitch-device-complete"});
  } else if (refusal) {
    diagnostics.raise("access_token_rejected", "block",
                      "Twitch rejected the saved access token and a refresh did not mend it (" + refusal->detail +
                          "); authorize again.",
                      {"corvane auth twitch-device-start", "corvane auth twitch-device-complete"});
  }
  for (const auto& item : open_items) {
    const std::string data_name = item_text(item, "data_name");
    const std::string reason = item_text(item, "failure_reason");
    const std::string severity = item_text(item, "priority") == "high" ? "block" : "warn";
    if (refusal && data_name == "twitch_token_refresh" && reason.starts_with(twitch::TOKEN_REJECTED_PREFIX)) {
      continue;  // said above
    }
    if (data_name == "twitch_token_refresh" && platform::lower(reason).find("client secret") != std::string::npos) {
      diagnostics.raise(
          "refresh_requires_client_secret_or_public_app", severity,
          "Twitch rejected refresh without a client secret. The saved Client ID likely belongs to a confidential "
          "app, or Twitch requires the secret for this app.",
          {"corvane auth set-client-secret", "corvane auth reset-twitch", "corvane auth twitch-device-start",
           "corvane auth twitch-device-complete"},
          {"Run auth set-client-secret for the confidential Twitch app currently in use.",
           "Or switch to a Public Twitch app Client ID and re-run device-code auth.",
           "Re-auth alone can restore short-term access, but refresh may fail again if the app still requires a "
           "secret."});
    } else if (data_name == "twitch_token_refresh" && reason.starts_with(twitch::TOKEN_REJECTED_PREFIX)) {
      // Helix refused the token even after a forced refresh: only a new login helps.
      diagnostics.raise("access_token_rejected", severity, reason,
                        {"corvane auth twitch-device-start", "corvane auth twitch-device-complete"});
    } else {
      diagnostics.raise("open_missing_data:" + data_name, severity,
                        reason.empty() ? "Open missing_data remains for " + data_name + "." : reason,
                        {"corvane auth status"});
    }
  }
  if (has_client_id && has_access_token && diagnostics.items.empty()) {
    diagnostics.raise("ready", "ok", "Twitch auth looks ready for API fetching.", {});
  }

  int highest = 0;
  for (const auto& item : diagnostics.items) highest = std::max(highest, severity_rank(item["severity"]));
  const std::string status = highest == 2 ? "blocked" : highest == 1 ? "warn" : "ok";
  std::vector<std::string> next_commands = dedupe_strings(diagnostics.commands);
  if (status == "ok" && next_commands.empty()) next_commands.emplace_back(kReadyFetchCommand);

  json settings = {
      {"client_id_configured", has_client_id},
      {"client_secret_configured", !secret_source.is_null()},
      {"client_secret_source", secret_source},
      {"access_token_configured", has_access_token},
      {"refresh_token_configured", has_refresh_token},
      {"auth_flow", text_or_null(setting("TWITCH_AUTH_FLOW"))},
      {"client_type", text_or_null(setting("TWITCH_CLIENT_TYPE"))},
      {"login", text_or_null(setting("TWITCH_LOGIN"))},
      {"user_id", text_or_null(setting("TWITCH_USER_ID"))},
      {"scopes", text_or_null(setting("TWITCH_SCOPES"))},
      {"token_validated_at", text_or_null(setting("TWITCH_TOKEN_VALIDATED_AT"))},
      {"pending_device_login", pending},
      {"stale_device_login", stale},
  };
  json token = {
      {"expiry_status", expiry_status},
      {"expires_in_seconds", seconds_left ? json(*seconds_left) : json(nullptr)},
      {"metadata_complete", lifetime.has_value() && validated_at.has_value()},
  };
  return {
      {"status", status},
      {"can_fetch_now",
       status == "ok" && (expiry_status == "valid" || expiry_status == "unknown" || expiry_status == "expiring")},
      {"settings", std::move(settings)},
      {"token", std::move(token)},
      {"checks", {{"twitch_token_refresh", std::move(refresh_check)}}},
      {"open_missing_data", open_items},
      {"diagnostics", std::move(diagnostics.items)},
      {"next_commands", std::move(next_commands)},
  };
}

void print_twitch_auth_status(const json& diagnosis) {
  auto text = [](const json& value) { return value.is_string() ? value.get<std::string>() : std::string(); };
  const json& settings = diagnosis["settings"];
  const json& token = diagnosis["token"];
  std::ostream& out = std::cout;
  out << "Twitch auth status:\n";
  out << "- status: " << text(diagnosis["status"]) << "\n";
  auto configured = [&](const char* label, const char* key) {
    out << "- " << label << ": " << (settings.value(key, false) ? "configured" : "missing") << "\n";
  };
  configured("client_id", "client_id_configured");
  configured("client_secret", "client_secret_configured");
  configured("access_token", "access_token_configured");
  configured("refresh_token", "refresh_token_configured");
  for (const char* name : {"auth_flow", "client_type", "login", "user_id", "scopes", "token_validated_at"}) {
    const std::string value = text(settings[name]);
    if (!value.empty()) out << "- " << name << ": " << value << "\n";
  }
  out << "- token_expiry: " << text(token["expiry_status"]) << "\n";
  if (token["expires_in_seconds"].is_number()) {
    out << "- token_expires_in_seconds: " << token["expires_in_seconds"].get<std::int64_t>() << "\n";
  }
  if (const json& check = diagnosis["checks"]["twitch_token_refresh"]; check.is_object()) {
    out << "- token_check: " << text(check["status"]) << " " << text(check["detail"]) << "\n";
  }
  if (!diagnosis["open_missing_data"].empty()) {
    out << "Open auth missing_data:\n";
    for (const auto& item : diagnosis["open_missing_data"]) {
      out << "- [" << text(item["priority"]) << "] " << text(item["data_name"]) << ": "
          << text(item["failure_reason"]) << "\n";
      const std::string workaround = text(item["possible_workaround"]);
      if (!workaround.empty()) out << "  next: " << workaround << "\n";
    }
  }
  out << "Diagnosis:\n";
  for (const auto& item : diagnosis["diagnostics"]) {
    out << "- [" << text(item["severity"]) << "] " << text(item["code"]) << ": " << text(item["message"]) << "\n";
    for (const auto& option : item["fix_options"]) out << "  option: " << text(option) << "\n";
  }
  out << "Next commands:\n";
  for (const auto& command : diagnosis["next_commands"]) out << "- " << text(command) << "\n";
}

int cmd_auth_status(const Args& args) {
  json diagnosis;
  {
    store::Db db = open_db_for_reading(args);
    diagnosis = build_twitch_auth_status(db);
  }
  if (args.value("json", false)) {
    print_json(diagnosis);
  } else {
    print_twitch_auth_status(diagnosis);
  }
  return diagnosis["status"] == "blocked" ? 1 : 0;
}

double read_decimal(const std::optional<std::string>& text, double fallback) {
  if (!text) return fallback;
  const std::string trimmed(platform::strip(*text));
  if (trimmed.empty()) return fallback;
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(trimmed.c_str(), &end);
  if (end != trimmed.c_str() + trimmed.size() || !std::isfinite(value)) return fallback;
  return value;
}

}  // namespace corvane::app
