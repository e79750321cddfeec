// The Twitch client id of an OBS Studio multistream plugin, read from its settings
// files (never written).
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <system_error>

#include "corvane/app/cli_auth.h"
#include "corvane/app/cli_store.h"
#include "corvane/platform/unicode.h"
#include "corvane/store/json.h"
#include "corvane/store/missing_data.h"
#include "corvane/store/settings.h"
#include "corvane/twitch/oauth.h"
#include "corvane/twitch/reply_text.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using twitch::detail::member_text;

std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// fnmatch of "<prefix>*.json".
bool matches(const std::string& name, std::string_view prefix) {
  constexpr std::string_view suffix = ".json";
  return name.size() >= prefix.size() + suffix.size() && name.starts_with(prefix) && name.ends_with(suffix);
}

// Every file at or below root whose name matches, ordered by path. Folders that
// cannot be read are passed over; linked folders are not followed.
std::vector<fs::path> files_below(const fs::path& root, std::string_view prefix) {
  std::vector<fs::path> found;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    if (matches(it->path().filename().string(), prefix)) found.push_back(it->path());
  }
  std::sort(found.begin(), found.end());
  return found;
}

std::optional<json> read_settings_object(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string text = buffer.str();
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  if (!platform::is_valid_utf8(text)) return std::nullopt;
  auto parsed = store::try_json_loads(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return parsed;
}

}  // namespace

std::optional<fs::path> roaming_app_data_folder() {
  if (auto appdata = env_value("APPDATA")) return fs::path(*appdata);
  if (auto xdg = env_value("XDG_CONFIG_HOME")) return fs::path(*xdg);
  if (auto home = env_value("HOME")) return fs::path(*home) / ".config";
  return std::nullopt;
}

std::vector<fs::path> obs_settings_paths(const std::vector<fs::path>& paths) {
  if (!paths.empty()) return paths;
  std::vector<fs::path> found;
  const std::optional<fs::path> roaming = roaming_app_data_folder();
  if (!roaming) return found;
  const fs::path obs = *roaming / "obs-studio";
  for (const fs::path& root : {obs / "plugin_config" / "obs-ombrel-multistream", obs / "basic" / "profiles"}) {
    std::error_code ec;
    if (!fs::is_directory(root, ec)) continue;
    for (std::string_view prefix : {"settings", "ombrel-multistream"}) {
      for (auto& path : files_below(root, prefix)) found.push_back(std::move(path));
    }
  }
  return found;
}

json find_obs_twitch_client_ids(const std::vector<fs::path>& paths) {
  json candidates = json::array();
  std::set<std::pair<std::string, std::string>> taken;
  for (const fs::path& path : paths) {
    const std::optional<json> settings = read_settings_object(path);
    if (!settings) continue;
    const auto targets = settings->find("targets");
    if (targets == settings->end() || !targets->is_array()) continue;
    for (const json& target : *targets) {
      if (!target.is_object()) continue;
      const std::string auth_mode = member_text(target, "authMode");
      const std::string platform_id = member_text(target, "platformId");
      const std::string client_id(platform::strip(member_text(target, "oauthClientId")));
      if (client_id.empty()) continue;
      if (auth_mode != "twitch-oauth" && platform_id != "twitch") continue;
      if (!taken.emplace(client_id, path.string()).second) continue;
      candidates.push_back({{"client_id", client_id},
                            {"path", path.string()},
                            {"target_name", member_text(target, "name")},
                            {"auth_mode", auth_mode},
                            {"platform_id", platform_id}});
    }
  }
  return candidates;
}

int cmd_auth_import_obs_client_id(const Args& args) {
  std::vector<fs::path> given;
  for (const auto& path : args.value("path", json::array())) given.emplace_back(path.get<std::string>());
  const json candidates = find_obs_twitch_client_ids(obs_settings_paths(given));
  if (candidates.empty()) {
    store::Db db = open_db(args);
    store::MissingOptions options;
    options.possible_workaround = "Pass --client-id to auth twitch-device or configure a Twitch Developer app.";
    options.priority = "medium";
    store::upsert_missing(
        db, "obs_twitch_client_id",
        "Can reuse an existing Twitch OAuth app Client ID from the OBS plugin to start CLI device-code auth.",
        "obs_ombrel_multistream_settings",
        "No Twitch OAuth Client ID was found in the searched OBS OMBREL settings files.", options);
    std::cout << "No Twitch Client ID found in OBS OMBREL settings.\n";
    return 1;
  }
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    std::cout << "[" << i << "] client_id=" << candidates[i]["client_id"].get<std::string>()
              << " source=" << candidates[i]["path"].get<std::string>() << "\n";
  }
  const long long last = static_cast<long long>(candidates.size()) - 1;
  const long long index = std::clamp(args.value("index", 0LL), 0LL, last);
  if (args.value("write", false)) {
    const json& chosen = candidates[static_cast<std::size_t>(index)];
    store::Db db = open_db(args);
    store::set_setting(db, twitch::TWITCH_CLIENT_ID, chosen["client_id"].get<std::string>());
    store::set_setting(db, TWITCH_CLIENT_ID_SOURCE, chosen["path"].get<std::string>());
    std::cout << "Saved TWITCH_CLIENT_ID from candidate " << index << ".\n";
  } else {
    std::cout << "Run again with --write to save one of these Client IDs.\n";
  }
  return 0;
}

}  // namespace corvane::app
