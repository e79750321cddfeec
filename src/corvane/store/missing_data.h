#pragma once
// The missing-data registry: one item per data name and attempted source, the
// system's uniform report of data that failed to arrive. An absent source and the
// empty text are the same source.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "corvane/store/db.h"

namespace corvane::store {

inline constexpr std::string_view MISSING_ID_PREFIX = "missing";
inline constexpr std::string_view DEFAULT_RESOLVE_NOTE = "Latest automatic fetch succeeded.";

struct MissingOptions {
  std::optional<std::string> possible_workaround;
  std::string priority = "medium";
  std::string status = "open";
  nlohmann::json raw = nullptr;  // detail map, stored as canonical JSON ("{}" when empty)
  // A resolved item stays resolved with its failure reason.
  bool preserve_resolved = false;
  bool commit = true;
};

// Records or refreshes the item and returns its id. The look-up and the insert run
// under the write lock (an immediate transaction when none is open), so two
// processes recording one item at once make one row. Without `commit` the change
// stays pending in the connection's transaction.
std::string upsert_missing(Db& db, std::string_view data_name, std::string_view why_needed,
                           std::optional<std::string_view> attempted_source, std::string_view failure_reason,
                           const MissingOptions& options = {});

// Resolves every open item of that name and source with the note; commits, also
// when nothing was open.
void resolve_missing(Db& db, std::string_view data_name, std::optional<std::string_view> attempted_source,
                     std::string_view note = DEFAULT_RESOLVE_NOTE);

}  // namespace corvane::store
