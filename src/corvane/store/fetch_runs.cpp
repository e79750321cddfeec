/*
 * Keeps one row per collection attempt and a thread-local parent id that ties the attempts of a
 * larger collection together. A scope sets the id, each run started inside it on that thread
 * stores it, and the run is later closed through the id that starting it returned. Starting and
 * finishing both commit, which also commits whatever else was pending on the connection.
 */
#include "corvane/store/fetch_runs.h"

#include "corvane/platform/outside_text.h"
#include "corvane/store/ids.h"
#include "corvane/store/timeutil.h"

namespace corvane::store {

namespace {
thread_local std::optional<std::string> t_parent_run_id;
}  // namespace

std::optional<std::string> current_parent_run_id() { return t_parent_run_id; }

// The outer scope's id moves into previous_, so destroying nested scopes in reverse order brings
// each outer id back.
FetchParentScope::FetchParentScope(std::optional<std::string> parent_run_id)
    : previous_(std::exchange(t_parent_run_id, std::move(parent_run_id))) {}

FetchParentScope::~FetchParentScope() { t_parent_run_id = std::move(previous_); }

std::string start_fetch_run(Db& db, std::string_view source_name) {
  std::string id = new_id(FETCH_ID_PREFIX);
  db.execute(
      "INSERT INTO fetch_runs (id, source_name, parent_run_id, started_at, ended_at, status, fetched_count, error) "
      "VALUES (?, ?, ?, ?, NULL, 'running', 0, NULL)",
      {id, source_name, t_parent_run_id, now_iso()});
  db.commit();
  return id;
}

void finish_fetch_run(Db& db, std::string_view run_id, std::string_view status, std::int64_t fetched_count,
                      std::optional<std::string_view> error) {
  // A missing error is bound as NULL, which also clears an error stored earlier.
  db.execute("UPDATE fetch_runs SET ended_at = ?, status = ?, fetched_count = ?, error = ? WHERE id = ?",
             {now_iso(), status, fetched_count,
              error ? Value(platform::cut_error_text(*error)) : Value(std::optional<std::string_view>()), run_id});
  db.commit();
}

}  // namespace corvane::store
