#pragma once
// A connection as another program opens one on the store: SQLite's defaults (no
// foreign keys, no recursive triggers, a busy wait of its own), each statement
// committed on its own unless the caller begins a transaction.
#include <sqlite3.h>

#include <filesystem>
#include <string_view>
#include <vector>

#include "corvane/store/db.h"

namespace corvane::test {

class PlainConnection {
 public:
  explicit PlainConnection(const std::filesystem::path& path);
  ~PlainConnection();
  PlainConnection(const PlainConnection&) = delete;
  PlainConnection& operator=(const PlainConnection&) = delete;

  // Runs one statement with its parameters; throws store::StoreError on failure.
  void execute(std::string_view sql, const std::vector<store::Value>& params = {});

 private:
  sqlite3* handle_ = nullptr;
};

}  // namespace corvane::test
