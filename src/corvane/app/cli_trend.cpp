#include "corvane/app/cli_trend.h"

#include <iostream>

#include "corvane/app/cli_args.h"
#include "corvane/app/cli_format.h"
#include "corvane/app/cli_store.h"
#include "corvane/strategy/trend_topics.h"

namespace corvane::app {

int cmd_trend_build(const Args& args) {
  store::Db db = open_db(args);
  const std::size_t count = strategy::build_trend_topics(db, int_arg(args, "limit", strategy::DEFAULT_TREND_ITEM_LIMIT));
  std::cout << "trend topics: " << count << "\n";
  return count > 0 ? 0 : 1;
}

int cmd_trend_list(const Args& args) {
  store::Db db = open_db_for_reading(args);
  const auto rows = db.query(
      "SELECT id, topic_name, source_count, volume_score FROM trend_topics"
      " ORDER BY source_count DESC, volume_score DESC LIMIT ?",
      {store::Value(int_arg(args, "limit", 20))});
  for (const auto& row : rows) {
    std::cout << shown_text(row["id"].to_json()) << " " << shown_text(row["topic_name"].to_json())
              << " sources=" << shown_text(row["source_count"].to_json(), "0")
              << " volume=" << shown_text(row["volume_score"].to_json(), "none") << "\n";
  }
  return 0;
}

void register_trend_commands(CommandParser& parser) {
  Command& trend = parser.command("trend");
  Command& build = trend.command("build");
  build.arg("--limit").integer().default_value(500);
  build.handler(cmd_trend_build);
  Command& list = trend.command("list");
  list.arg("--limit").integer().default_value(20);
  list.handler(cmd_trend_list);
}

}  // namespace corvane::app
