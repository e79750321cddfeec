#pragma once
// The rows a session rebuild derives, to compare the sessions kept current from
// what was marked due with a rebuild of all of them.
#include <vector>

#include "corvane/store/db.h"

namespace corvane::test {

// Every session row but its rebuild time, then the streams' opening columns, which
// a rebuild may fill.
std::vector<std::vector<store::Value>> derived_rows(store::Db& db);

// What a rebuild of every session would leave, without leaving it (rolled back).
std::vector<std::vector<store::Value>> rebuilt_rows(store::Db& db);

}  // namespace corvane::test
