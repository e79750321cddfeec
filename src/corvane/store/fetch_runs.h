#pragma once
// Records of collection attempts (fetch runs) and the per-thread parent run that
// correlates the runs of one larger collection.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "corvane/store/db.h"

namespace corvane::store {

inline constexpr std::string_view FETCH_ID_PREFIX = "fetch";

// The current parent run id of this thread; nothing outside any scope. A new
// thread starts without one, whatever scope its creator is in.
std::optional<std::string> current_parent_run_id();

// Makes the id (or its absence) the current parent run id of this thread until the
// scope ends, also by an exception; scopes nest. Create and destroy on one thread.
class FetchParentScope {
 public:
  explicit FetchParentScope(std::optional<std::string> parent_run_id);
  ~FetchParentScope();
  FetchParentScope(const FetchParentScope&) = delete;
  FetchParentScope& operator=(const FetchParentScope&) = delete;

 private:
  std::optional<std::string> previous_;
};

// Runs the block inside a parent-run scope.
template <typename F>
auto fetch_parent_context(std::optional<std::string> parent_run_id, F&& block) {
  FetchParentScope scope(std::move(parent_run_id));
  return block();
}

// Inserts a "running" run of the source under the current parent run id; commits.
std::string start_fetch_run(Db& db, std::string_view source_name);

// Ends the run with its status, count and error; commits. An unknown id changes
// nothing.
void finish_fetch_run(Db& db, std::string_view run_id, std::string_view status, std::int64_t fetched_count = 0,
                      std::optional<std::string_view> error = std::nullopt);

}  // namespace corvane::store
