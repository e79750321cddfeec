#include "corvane/app/cli_config.h"

#include <unistd.h>

#include <iostream>
#include <iterator>

#include "corvane/app/cli_args.h"
#include "corvane/app/cli_store.h"
#include "corvane/platform/error.h"
#include "corvane/platform/secure_prompt.h"
#include "corvane/platform/unicode.h"
#include "corvane/store/secret_store.h"
#include "corvane/store/settings.h"

namespace corvane::app {
namespace {

constexpr std::size_t kMaskedLength = 8;
constexpr std::size_t kShownEnds = 4;

bool raw_flag(const Args& args) { return args.value("raw", false); }

// A value kept off the command line, where ps and the shell history would see it:
// typed at a hidden prompt on a terminal, else read whole from standard input
// without its final line end.
std::string value_from_stdin(const std::string& key) {
  if (::isatty(STDIN_FILENO)) return platform::prompt_hidden("Value for " + key + ": ");
  std::string value((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  if (!value.empty() && value.back() == '\n') value.pop_back();
  if (!value.empty() && value.back() == '\r') value.pop_back();
  return value;
}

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
  store::Db db = open_db_for_reading(args, ReadingUpkeep::schema_only);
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
  store::Db db = open_db_for_reading(args, ReadingUpkeep::schema_only);
  auto row = db.query_one("SELECT CAST(value AS TEXT) AS value FROM settings WHERE key = ?", {key});
  if (!row) return 1;
  std::cout << display_setting_value(key, (*row)["value"].text_or_null(), raw_flag(args)) << "\n";
  return 0;
}

int cmd_config_set(const Args& args) {
  const std::string key = args.at("key").get<std::string>();
  std::optional<std::string> value = text_arg(args, "value");
  const bool from_stdin = flag_arg(args, "stdin");
  if (value && from_stdin) throw CommandUsageError("argument --stdin: not allowed with a value");
  if (!value && !from_stdin) throw CommandUsageError("the following arguments are required: value (or --stdin)");
  if (from_stdin) {
    value = value_from_stdin(key);
    if (!platform::is_valid_utf8(*value)) throw corvane::ValueError("The value read from standard input is not UTF-8.");
  }
  store::Db db = open_db(args);
  if (store::is_sensitive_setting_key(key)) {
    store::save_setting_secret(db, key, *value);
  } else {
    store::set_setting(db, key, *value);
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
  set.arg("value").optional_word();
  set.arg("--stdin").flag().help("Read the value from standard input (a hidden prompt on a terminal)");
  set.handler(cmd_config_set);
}

}  // namespace corvane::app
