#pragma once
// The kept figures and marks under INSERT OR REPLACE.
//
// A row that INSERT OR REPLACE (or REPLACE INTO) removes to make room fires no
// delete trigger unless the writing connection enabled recursive triggers, which
// no program does by default. The tallies, kept counts and session marks would
// then keep counting the removed row. For each table with a delete trigger of
// ours, a BEFORE INSERT trigger copies the rows the new row's keys (its rowid and
// every unique index) could replace into `kept_replaced_rows_<table>`; after the
// insert, the copies whose row is gone are flagged and all copies deleted, and a
// twin of every delete trigger of ours on that table, on the copies, does for
// the flagged ones what the delete trigger would have done. A delete that did
// fire its triggers (recursive triggers on) removes its copy first, so nothing is
// done twice. An ignored insert or an UPSERT (whose update fires the update
// triggers) leaves copies of rows still present, which no later write takes for
// replaced and the next insert clears. (A trigger cannot tell which policy the
// statement resolves its conflicts by without failing some of them.)
//
// UPDATE OR REPLACE of a key is not guarded: rare, and every guard is parsed by
// every connection that opens the store. The database doctor's check of the kept
// figures finds what it leaves, and the next writing open counts that afresh.
#include <string>

#include "corvane/store/db.h"

namespace corvane::store {

// Schema step, after every trigger of the tallies, kept counts and upkeep marks
// exists: makes the copy tables, guards and twins this store's triggers and
// unique keys call for, and drops those no longer called for.
void make_replace_guards(Db& db);

// The fixed parts of the guards' statements (part of the schema digest).
std::string replace_guard_schema_text();

}  // namespace corvane::store
