/*
 * Builds the folder, path and connection in member order, each from the one before, then applies
 * init_db to that connection.
 */
#include "support/fresh_store.h"

#include "corvane/store/connect.h"
#include "corvane/store/init_db.h"

namespace corvane::test {

FreshStore::FreshStore() : path_(dir_.path() / "data" / "corvane.sqlite"), db_(store::connect(path_)) {
  store::init_db(db_);
}

store::Db FreshStore::connect(bool read_only) const { return store::connect(path_, read_only); }

}  // namespace corvane::test
