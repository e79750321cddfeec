#pragma once
// Settings commands: `config list`, `config get`, `config set`, and the display rule
// that keeps secrets off the screen.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/app/cli_parser.h"

namespace corvane::app {

// Markers of keys whose values the command line masks. Wider than the store's
// registry of protected keys (store::is_sensitive_setting_key), which decides what
// `config set` protects; the two are deliberately separate.
inline constexpr std::array<std::string_view, 7> SENSITIVE_SETTING_MARKERS = {
    "ACCESS_TOKEN", "REFRESH_TOKEN", "BEARER_TOKEN", "CLIENT_SECRET", "DEVICE_CODE", "AUTH_CODE", "SECRET",
};

// True when the key's upper-case form contains one of the markers.
bool is_sensitive_setting_key(std::string_view key);

// How a stored value is shown: "" for none; "<protected>" for a protected form
// unless raw; as stored with raw or for other keys; "<redacted>" for a value of at
// most 8 characters of a masked key, else its first and last four characters around
// "..." followed by " (redacted)". Nothing is ever unprotected for display.
std::string display_setting_value(std::string_view key, std::optional<std::string_view> value, bool raw);

int cmd_config_list(const Args& args);
int cmd_config_get(const Args& args);
int cmd_config_set(const Args& args);

void register_config_commands(CommandParser& parser);

}  // namespace corvane::app
