#pragma once
// Authorization commands: Twitch credentials by hand, the device-code login in one
// step or two, validation, reset, the client id of the OBS plugin, and the Twitch
// authorization diagnosis of `auth status` (never a secret in it).
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/app/cli_parser.h"
#include "corvane/store/db.h"

namespace corvane::app {

// The settings the diagnosis reads.
inline constexpr std::array<std::string_view, 15> TWITCH_AUTH_STATUS_KEYS = {
    "TWITCH_CLIENT_ID",          "TWITCH_AUTH_FLOW",          "TWITCH_CLIENT_TYPE",   "TWITCH_LOGIN",
    "TWITCH_USER_ID",            "TWITCH_SCOPES",             "TWITCH_TOKEN_VALIDATED_AT",
    "TWITCH_TOKEN_VALIDATION",   "TWITCH_EXPIRES_IN",         "TWITCH_ACCESS_TOKEN",  "TWITCH_REFRESH_TOKEN",
    "TWITCH_CLIENT_SECRET",      "TWITCH_DEVICE_CODE",        "TWITCH_DEVICE_EXPIRES_IN",
    "TWITCH_DEVICE_STARTED_AT",
};

inline constexpr std::string_view TWITCH_DEVICE_CODE = "TWITCH_DEVICE_CODE";
inline constexpr std::string_view TWITCH_DEVICE_CLIENT_ID = "TWITCH_DEVICE_CLIENT_ID";
inline constexpr std::string_view TWITCH_DEVICE_EXPIRES_IN = "TWITCH_DEVICE_EXPIRES_IN";
inline constexpr std::string_view TWITCH_DEVICE_INTERVAL = "TWITCH_DEVICE_INTERVAL";
inline constexpr std::string_view TWITCH_DEVICE_SCOPES = "TWITCH_DEVICE_SCOPES";
inline constexpr std::string_view TWITCH_DEVICE_STARTED_AT = "TWITCH_DEVICE_STARTED_AT";
inline constexpr std::string_view TWITCH_DEVICE_CLIENT_TYPE = "TWITCH_DEVICE_CLIENT_TYPE";
inline constexpr std::string_view TWITCH_CLIENT_ID_SOURCE = "TWITCH_CLIENT_ID_SOURCE";

// A started device login that is not completed yet.
inline constexpr std::array<std::string_view, 7> TWITCH_DEVICE_PENDING_KEYS = {
    TWITCH_DEVICE_CODE,     TWITCH_DEVICE_CLIENT_ID,   TWITCH_DEVICE_EXPIRES_IN, TWITCH_DEVICE_INTERVAL,
    TWITCH_DEVICE_SCOPES,   TWITCH_DEVICE_STARTED_AT,  TWITCH_DEVICE_CLIENT_TYPE,
};

// What `auth reset-twitch` deletes: the token state and the pending login. The
// client secret and the broadcaster id stay.
inline constexpr std::array<std::string_view, 18> TWITCH_AUTH_RESET_KEYS = {
    "TWITCH_ACCESS_TOKEN", "TWITCH_REFRESH_TOKEN",  "TWITCH_EXPIRES_IN",        "TWITCH_SCOPES",
    "TWITCH_TOKEN_VALIDATION", "TWITCH_TOKEN_VALIDATED_AT", "TWITCH_LOGIN",     "TWITCH_USER_ID",
    "TWITCH_AUTH_FLOW",    "TWITCH_CLIENT_TYPE",    TWITCH_DEVICE_CODE,         TWITCH_DEVICE_CLIENT_ID,
    TWITCH_DEVICE_EXPIRES_IN, TWITCH_DEVICE_INTERVAL, TWITCH_DEVICE_SCOPES,    TWITCH_DEVICE_STARTED_AT,
    TWITCH_DEVICE_CLIENT_TYPE, "TWITCH_TOKEN_REFUSAL",
};

// Where `auth import-youtube-client` sends the operator next: the dashboard's
// shorts setup page at its default port.
inline constexpr std::string_view YOUTUBE_SHORTS_SETUP_URL = "http://127.0.0.1:8765/shorts/setup";

inline constexpr std::string_view DEFAULT_REAUTH_NOTE = "Twitch OAuth was re-authenticated.";

// --- the diagnosis -------------------------------------------------------------------

// {status, can_fetch_now, settings, token, checks, open_missing_data, diagnostics,
//  next_commands}; tokens, the client secret and the device code only as
// configured-or-missing facts.
nlohmann::json build_twitch_auth_status(store::Db& db);
void print_twitch_auth_status(const nlohmann::json& diagnosis);

// --- shared operations ---------------------------------------------------------------

// Deletes the seven pending-login settings and commits.
void clear_pending_twitch_device_login(store::Db& db);
// Resolves "twitch_token_refresh" (source "twitch_oauth") and
// "twitch_api_credentials" (source "twitch_helix") with the note.
void resolve_twitch_auth_missing(store::Db& db, std::string_view note = DEFAULT_REAUTH_NOTE);

// A number written as decimal text; `fallback` for nothing, empty or unreadable
// text (and for a value that is not finite).
double read_decimal(const std::optional<std::string>& text, double fallback);

// --- OBS plugin settings -------------------------------------------------------------

// The roaming application-data folder: APPDATA when set, else $XDG_CONFIG_HOME,
// else ~/.config; nothing when none of them can be named.
std::optional<std::filesystem::path> roaming_app_data_folder();

// The given paths in order; without any, the plugin's and the profiles' settings
// files under the roaming folder's "obs-studio".
std::vector<std::filesystem::path> obs_settings_paths(const std::vector<std::filesystem::path>& paths);

// {client_id, path, target_name, auth_mode, platform_id} of each Twitch target with
// a client id, files in order; unreadable or malformed files are skipped. Reads only.
nlohmann::json find_obs_twitch_client_ids(const std::vector<std::filesystem::path>& paths);

// --- handlers ------------------------------------------------------------------------

int cmd_auth_status(const Args& args);
int cmd_auth_twitch(const Args& args);
int cmd_auth_set_client_secret(const Args& args);
int cmd_auth_twitch_device(const Args& args);
int cmd_auth_twitch_device_start(const Args& args);
int cmd_auth_twitch_device_complete(const Args& args);
int cmd_auth_validate(const Args& args);
int cmd_auth_reset_twitch(const Args& args);
int cmd_auth_import_obs_client_id(const Args& args);
int cmd_auth_import_youtube_client(const Args& args);
int cmd_auth_verify_youtube(const Args& args);
int cmd_ai_status(const Args& args);

void register_auth_commands(CommandParser& parser);
// `ai status`, whose handler lives with these.
void register_ai_commands(CommandParser& parser);

}  // namespace corvane::app
