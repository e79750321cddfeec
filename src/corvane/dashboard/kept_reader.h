#pragma once
// Read-only store connections kept between requests, with their prepared
// statements and page caches: opening one per request reads the whole schema
// and prepares every statement of a page again. A request leases one (the one
// used most recently when several are free) and returns it afterwards; there are
// as many as requests ran at once.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "corvane/store/db.h"

namespace corvane::dashboard {

// A value computed on a kept connection and reused while it still holds.
struct KeptMemo {
  bool set = false;
  std::int64_t data_version = -1;  // of the connection when computed
  std::int64_t valid_until = 0;    // epoch microseconds
  nlohmann::json value;
};

struct KeptConnection;

class KeptReaderLease {
 public:
  // The most recently returned free connection on `path`, else a new one; in
  // autocommit with no statement left running.
  explicit KeptReaderLease(const std::optional<std::filesystem::path>& path);
  ~KeptReaderLease();  // returns the connection, or closes it after discard()
  KeptReaderLease(const KeptReaderLease&) = delete;
  KeptReaderLease& operator=(const KeptReaderLease&) = delete;

  store::Db& db();
  // After a failure: the connection is closed instead of kept.
  void discard() { discard_ = true; }

 private:
  std::unique_ptr<KeptConnection> connection_;
  KeptConnection* previous_ = nullptr;
  bool discard_ = false;
};

// The memo slot of the kept connection `db` leased on this thread, or null when
// `db` is no kept connection.
KeptMemo* kept_review_memo(const store::Db& db);

// Closes every free kept connection (tests, and a server that stops).
void drop_kept_readers();

// Runs `block` on a leased connection inside one read transaction (one snapshot
// of the store for the whole page, one lock instead of one per statement); a
// failure closes the connection and passes on.
template <typename F>
auto with_kept_reader(const std::optional<std::filesystem::path>& path, F&& block) {
  KeptReaderLease lease(path);
  try {
    lease.db().begin();
    auto result = block(lease.db());
    lease.db().rollback();
    return result;
  } catch (...) {
    lease.discard();
    throw;
  }
}

}  // namespace corvane::dashboard
