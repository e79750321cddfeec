#pragma once
// A new store for a test: a temporary folder holding data/corvane.sqlite with the
// full schema applied (init_db) and an open read-write connection on it.
#include <filesystem>

#include "corvane/store/db.h"
#include "support/temp_dir.h"

namespace corvane::test {

class FreshStore {
 public:
  FreshStore();
  FreshStore(const FreshStore&) = delete;
  FreshStore& operator=(const FreshStore&) = delete;

  store::Db& db() { return db_; }
  const std::filesystem::path& path() const { return path_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  // Another connection on the same file (as another thread or process would open).
  store::Db connect(bool read_only = false) const;

 private:
  TempDir dir_;
  std::filesystem::path path_;
  store::Db db_;
};

}  // namespace corvane::test
