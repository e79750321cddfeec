#pragma once
// Whether a connection's database path still names the file it has open. A store
// file moved or deleted while a program runs leaves its open connections reading
// and writing the old file, which nothing will open again; long-lived readers and
// writers check this to stop instead.
#include <sys/types.h>

#include <optional>
#include <string>

#include "corvane/store/db.h"

namespace corvane::store {

class StoreFileWatch {
 public:
  // Takes the device and inode of the file at the connection's path now; a
  // connection without a file (in memory, temporary) is never reported.
  explicit StoreFileWatch(Db& db);

  // Nothing while the path still names the file the connection has open (by SQLite's
  // own check and by device and inode against those taken at the start); else the
  // sentence that says it does not.
  std::optional<std::string> vanished(Db& db) const;

 private:
  std::string path_;
  std::optional<std::pair<dev_t, ino_t>> identity_;
};

}  // namespace corvane::store
