// Where the time of a page or an import goes, statement by statement: runs the
// named work on a store (a copy is not made: the work read-only or as the
// command does it) and prints the statements that took the most time in total.
//
// Usage: corvane_query_profile STORE state|state-cold|readiness|counts|link [repeat]
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "corvane/dashboard/kept_reader.h"
#include "corvane/dashboard/view_model.h"
#include "corvane/reports/readiness.h"
#include "corvane/signals/chat_import.h"
#include "corvane/store/connect.h"
#include "corvane/store/db.h"

namespace {

struct Tally {
  double ms = 0;
  int runs = 0;
};
std::map<std::string, Tally> tallies;
bool traced = false;

int on_profile(unsigned /*kind*/, void* /*context*/, void* statement, void* nanoseconds) {
  const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
  Tally& tally = tallies[sql != nullptr ? sql : "?"];
  tally.ms += static_cast<double>(*static_cast<sqlite3_int64*>(nanoseconds)) / 1e6;
  ++tally.runs;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s STORE state|state-cold|readiness|counts|link [repeat]\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[2];
  const std::filesystem::path path = argv[1];
  const int repeat = argc > 3 ? std::stoi(argv[3]) : 3;
  const bool writes = mode == "link";
  corvane::store::Db db = writes ? corvane::store::connect(argv[1]) : corvane::store::connect(argv[1], true);
  sqlite3_trace_v2(db.handle(), SQLITE_TRACE_PROFILE, on_profile, nullptr);
  const auto work = [&] {
    if (mode == "state") {  // as the page server runs it: a kept connection, its memo warm
      corvane::dashboard::with_kept_reader(path, [](corvane::store::Db& kept) {
        if (!traced) sqlite3_trace_v2(kept.handle(), SQLITE_TRACE_PROFILE, on_profile, nullptr);
        traced = true;
        return corvane::dashboard::dashboard_state(kept);
      });
    } else if (mode == "state-cold") {  // after any write: nothing reused
      (void)corvane::dashboard::dashboard_state(db);
    } else if (mode == "readiness") {
      (void)corvane::reports::readiness_summary(db, false);
    } else if (mode == "counts") {
      (void)corvane::reports::readiness_counts_summary(db, false);
    } else if (mode == "link") {
      (void)corvane::signals::link_chat_messages_to_sessions(db, {});
      db.rollback();
    }
  };
  work();  // warm the page cache
  tallies.clear();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < repeat; ++i) work();
  const double total = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::vector<std::pair<std::string, Tally>> rows(tallies.begin(), tallies.end());
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.second.ms > b.second.ms; });
  double in_sql = 0;
  for (const auto& row : rows) in_sql += row.second.ms;
  std::printf("%s: %.2f ms per run, %.2f ms of it in SQL (%zu statements)\n", mode.c_str(), total / repeat,
              in_sql / repeat, rows.size());
  for (std::size_t i = 0; i < rows.size() && i < 30; ++i) {
    std::string sql = rows[i].first;
    std::replace(sql.begin(), sql.end(), '\n', ' ');
    if (sql.size() > 260) sql = sql.substr(0, 260) + "...";
    std::printf("%8.2f ms %5d x  %s\n", rows[i].second.ms / repeat, rows[i].second.runs / repeat, sql.c_str());
  }
  return 0;
}
