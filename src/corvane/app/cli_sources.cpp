#include "corvane/app/cli_sources.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <set>
#include <string>

#include <fmt/format.h>

#include "corvane/app/cli_args.h"
#include "corvane/app/cli_store.h"
#include "corvane/platform/http_client.h"
#include "corvane/signals/external_sources.h"
#include "corvane/signals/rss_feeds.h"
#include "corvane/signals/x_api.h"

namespace corvane::app {
namespace {

std::string text_field(const nlohmann::json& record, const char* key) {
  const auto found = record.find(key);
  return found != record.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// A default source, one the store has seen (fetched feeds have a data_sources row),
// or one already switched off.
bool is_known_source(store::Db& db, const std::string& canonical) {
  for (const auto& source : signals::default_external_sources()) {
    if (text_field(source, "source_name") == canonical) return true;
  }
  if (db.query_one("SELECT 1 FROM data_sources WHERE name = ?", {canonical})) return true;
  return signals::disabled_external_sources(db).count(canonical) != 0;
}

int set_enabled(const Args& args, bool enabled) {
  const std::string name = args.at("source_name").get<std::string>();
  store::Db db = open_db(args);
  const bool known = is_known_source(db, signals::canonical_source_name(name));
  const std::string canonical = signals::set_external_source_enabled(db, name, enabled);
  std::cout << (enabled ? "source enabled: " : "source disabled: ") << canonical << "\n";
  if (!known) {
    std::cerr << "warning: no known source is named " << canonical
              << "; run corvane sources list for the source names\n";
  }
  return 0;
}

// A score as a decimal number that always shows its fraction: 68.0, 72.5.
std::string decimal_text(double value) {
  std::string text = fmt::format("{}", value);
  if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

std::string format_source_line(const nlohmann::json& source, const std::set<std::string>& disabled,
                               bool x_token_available) {
  const std::string name = text_field(source, "source_name");
  const std::string kind = text_field(source, "kind");
  std::string line = name + " kind=" + kind + " category=" + text_field(source, "category") +
                     " enabled=" + (disabled.count(name) ? "false" : "true");
  if (const auto score = source.find("score"); score != source.end() && score->is_number()) {
    line += " score=" + decimal_text(score->get<double>());
  }
  if (kind.rfind("x_", 0) == 0) line += std::string(" x_api=") + (x_token_available ? "configured" : "missing-token");
  for (const char* key : {"woeid", "query", "url"}) {
    const std::string value = text_field(source, key);
    if (!value.empty()) line += std::string(" ") + key + "=" + value;
  }
  return line;
}

int cmd_sources_list(const Args& args) {
  std::set<std::string> disabled;
  bool token = false;
  {
    store::Db db = open_db_for_reading(args);
    token = signals::has_x_bearer_token(db);
    disabled = signals::disabled_external_sources(db);
  }
  for (const auto& source : signals::default_external_sources()) {
    std::cout << format_source_line(source, disabled, token) << "\n";
  }
  return 0;
}

int cmd_sources_disable(const Args& args) { return set_enabled(args, false); }
int cmd_sources_enable(const Args& args) { return set_enabled(args, true); }

int cmd_sources_probe_rss(const Args& args) {
  std::set<std::string> disabled;
  {
    store::Db db = open_db_for_reading(args);
    disabled = signals::disabled_external_sources(db);
  }
  const bool include_disabled = flag_arg(args, "include_disabled");
  signals::FeedMap feeds;
  for (auto& feed : signals::DEFAULT_RSS_FEEDS()) {
    if (!include_disabled && disabled.count(std::string(signals::RSS_SOURCE_PREFIX) + feed.first)) continue;
    feeds.push_back(std::move(feed));
  }
  if (const auto limit = optional_int_arg(args, "limit")) {
    feeds.resize(std::min<std::size_t>(feeds.size(), static_cast<std::size_t>(std::max<std::int64_t>(0, *limit))));
  }

  platform::CurlTransport http;
  const double timeout = static_cast<double>(int_arg(args, "timeout", 15));
  bool all_ok = true;
  for (const auto& [name, address] : feeds) {
    const nlohmann::json probe = signals::probe_rss_feed(http, name, address, timeout);
    if (probe.value("ok", false)) {
      std::cout << "ok rss:" << name << " items=" << probe.value("item_count", 0)
                << " first=" << text_field(probe, "first_title") << "\n";
    } else {
      all_ok = false;
      std::string error = text_field(probe, "error");
      std::cout << "error rss:" << name << " " << (error.empty() ? "unknown error" : error) << "\n";
    }
  }
  return all_ok ? 0 : 1;
}

void register_sources_commands(CommandParser& parser) {
  Command& sources = parser.command("sources");
  sources.command("list").handler(cmd_sources_list);

  Command& disable = sources.command("disable", "Disable a noisy or failing external source");
  disable.arg("source_name").name().help("Example: rss:automaton");
  disable.handler(cmd_sources_disable);

  Command& enable = sources.command("enable", "Re-enable an external source");
  enable.arg("source_name").name().help("Example: rss:automaton");
  enable.handler(cmd_sources_enable);

  Command& probe = sources.command("probe-rss");
  probe.arg("--limit").integer();
  probe.arg("--timeout").integer().default_value(15);
  probe.arg("--include-disabled").flag();
  probe.handler(cmd_sources_probe_rss);
}

}  // namespace corvane::app
