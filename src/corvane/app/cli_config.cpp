#include "corvane/app/cli_config.h"

#include <iostream>

#include "corvane/app/cli_store.h"
#include "corvane/platform/unicode.h"
#include "corvane/store/secret_store.h"
#include "corvane/store/settings.h"

namespace corvane::app {
namespace {

constexpr std::size_t kMaskedLength = 8;
constexpr std::size_t kShownEnds = 4;

bool raw_flag(const Args& args) { return args.value("raw", false); }

}  // namespace

bool is_sensitive_setting_key(std::string_view key) {
  std::string upper = platform::upper(key);
  for (std::string_view marker : SENSITIVE_SETTING_MARKERS) {
    if (upper.find(marker) != std::string::npos) return true;
  }
  return false;
}

std::string display_setting_value(std::string_view key, std::optional<std::string_view> value, bool raw) {
  if (!value || value->empty()) return {};
  if (!raw && store::is_protected_secret(value)) return "<protected>";
  if (raw || !is_sensitive_setting_key(key)) return std::string(*value);
  std::size_t length = platform::code_point_length(*value);
  if (length <= kMaskedLength) return "<redacted>";
  std::string shown(platform::substr_code_points(*value, 0, kShownEnds));
  shown += "...";
  shown += platform::substr_code_points(*value, length - kShownEnds);
  shown += " (redacted)";
  return shown;
}

int cmd_config_list(const Args& args) {
  const bool raw = raw_flag(args);
  store::Db db = open_db(args);
  for (const auto& row :
       db.query("SELECT key, CAST(value AS TEXT) AS value, updated_at FROM settings ORDER BY key")) {
    std::string key = row["key"].text_or_null().value_or("");
    std::cout << key << "=" << display_setting_value(key, row["value"].text_or_null(), raw)
              << " updated_at=" << row["updated_at"].text_or_null().value_or("") << "\n";
  }
  return 0;
}

int cmd_config_get(const Args& args) {
  const std::string key = args.at("key").get<std::string>();
  store::Db db = open_db(args);
  auto row = db.query_one("SELECT CAST(value AS TEXT) AS value FROM settings WHERE key = ?", {key});
  if (!row) return 1;
  std::cout << display_setting_value(key, (*row)["value"].text_or_null(), raw_flag(args)) << "\n";
  return 0;
}

int cmd_config_set(const Args& args) {
  const std::string key = args.at("key").get<std::string>();
  const std::string value = args.at("value").get<std::string>();
  store::Db db = open_db(args);
  if (store::is_sensitive_setting_key(key)) {
    store::save_setting_secret(db, key, value);
  } else {
    store::set_setting(db, key, value);
  }
  // The key only: the value is never echoed.
  std::cout << "Saved " << key << "\n";
  return 0;
}

void register_config_commands(CommandParser& parser) {
  Command& config = parser.command("config");
  Command& list = config.command("list");
  list.arg("--raw").flag().help("Print secret values without redaction");
  list.handler(cmd_config_list);

  Command& get = config.command("get");
  get.arg("key");
  get.arg("--raw").flag().help("Print secret values without redaction");
  get.handler(cmd_config_get);

  Command& set = config.command("set");
  set.arg("key");
  set.arg("value");
  set.handler(cmd_config_set);
}

}  // namespace corvane::app
