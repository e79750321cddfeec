#pragma once
// The setting of the collector tests: a fresh store with a saved login and the own
// user id, a scripted Helix transport, and readers for what a collector leaves.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "corvane/platform/url.h"
#include "corvane/twitch/collectors.h"
#include "twitch/auth_fixture.h"

namespace corvane::test {

class CollectorsTest : public TwitchAuthTest {
 protected:
  void ready() {
    save_login();
    set("TWITCH_USER_ID", "42");
  }

  // Rows of a query as maps of their columns.
  nlohmann::json rows(std::string_view sql, std::initializer_list<store::Value> params = {}) {
    return store::rows_to_dicts(db.query(sql, params));
  }
  std::int64_t count(std::string_view sql) { return db.query_value(sql).as_int(); }

  // The newest fetch run of the source: status, fetched_count, error, parent_run_id.
  nlohmann::json run_of(std::string_view source) {
    auto found = rows(
        "SELECT id, status, fetched_count, error, parent_run_id FROM fetch_runs WHERE source_name = ?"
        " ORDER BY rowid DESC LIMIT 1",
        {std::string(source)});
    return found.empty() ? nlohmann::json() : found[0];
  }

  // The path after the Helix base and the query of a recorded request.
  static std::string path_of(const platform::HttpRequest& request) {
    const std::string base = "https://api.twitch.tv/helix/";
    std::string rest = request.url.substr(request.url.find(base) == 0 ? base.size() : 0);
    return rest.substr(0, rest.find('?'));
  }
  static platform::QueryItems query_of(const platform::HttpRequest& request) {
    const auto mark = request.url.find('?');
    return mark == std::string::npos ? platform::QueryItems{} : platform::parse_query(request.url.substr(mark + 1));
  }
  // The value of the first `name` in the request's query, "" when absent.
  static std::string param(const platform::HttpRequest& request, std::string_view name) {
    for (const auto& [key, value] : query_of(request)) {
      if (key == name) return value;
    }
    return "";
  }
};

}  // namespace corvane::test
