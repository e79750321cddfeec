#pragma once
// Reads spread over extra read-only connections while a connection holds the write
// lock. In write-ahead-log mode other connections read the last committed snapshot;
// with the write lock held nobody can commit, so for every table the holder's
// transaction has not changed (and with no schema change in it) that snapshot is
// exactly what the holder sees. The tasks then run concurrently, each on some
// connection that sees that state: a reader of its own, or the holder itself.
#include <cstddef>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "corvane/store/db.h"

namespace corvane::store {

using SnapshotTask = std::function<void(Db&)>;

// Runs every task once, concurrently on up to `readers` read-only connections and on
// `db` itself, and returns true when all of them ran on a connection proven to see
// `db`'s state. Returns false without running any task unless all of these hold:
// `db` is a file database in WAL mode with normal locking, its transaction holds
// the write lock, a `TableWriteWatch` on it has seen no row change to any of
// `tables`, it has no temporary schema objects, and a reader opened on its file
// reads `db`'s schema version. Also false, after running some tasks, when another
// reader cannot be opened or a task fails on a reader; the caller then discards
// what the tasks produced and reads on `db` instead. A task's failure on `db`
// itself passes on. Tasks must only read, and each must touch only its own results.
bool run_on_snapshot_readers(Db& db, std::span<const std::string_view> tables, std::size_t readers,
                             const std::vector<SnapshotTask>& tasks);

// How many reader connections a whole-store read should use on this machine.
std::size_t snapshot_reader_count();

}  // namespace corvane::store
