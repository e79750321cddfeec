#pragma once
// A store holding three years of one channel, for benchmarks: about 1,000 own and
// 60,000 other streams, 200,000 live viewer samples, 1.5 million chat messages,
// 1,500 capture runs with EventSub telemetry, 30,000 channel snapshots, 1,000
// archive videos and 300,000 external items. Every row comes from a fixed seed, so
// two builds are equal apart from nothing at all (ids are derived, not random).
// The rows are labelled as a real store holds them: the own streams were ended by
// EventSub ("twitch_eventsub"), the other channels' live streams came from Helix
// ("twitch_helix"), and the own chat came in over EventSub, each message referring
// to its raw EventSub event. Those events (insert_eventsub_history: every chat
// message, each stream's start, title, category and end, a few revocations and
// events left pending, skipped or failed; about three gigabytes) are added by the
// benchmarks that read them, or built in with `eventsub_history`.
//
// Building takes several seconds, so the finished file is kept under the build
// folder (bench-fixtures/) and copied for each use.
#include <filesystem>
#include <string>

#include "corvane/store/db.h"
#include "support/temp_dir.h"

namespace corvane::test {

struct HistoryStoreSize {
  int own_streams = 1000;
  int other_streams = 60000;
  int samples_per_stream = 200;       // live samples of each own stream
  int chat_per_stream = 1500;         // chat messages of each own stream
  int second_run_every = 2;           // every n-th own stream has two capture runs
  int snapshots = 30000;
  int external_items = 300000;
  int years = 3;                      // names the cached file
  bool eventsub_history = false;      // insert_eventsub_history while building (not for the cached file)

  // The same channel after ten years: every count that grows with time, 10/3 as
  // large, about 3,300 own streams at the same pace and 5 million chat messages.
  static HistoryStoreSize ten_years() {
    HistoryStoreSize s;
    s.own_streams = 3333;
    s.other_streams = 200000;
    s.snapshots = 100000;
    s.external_items = 1000000;
    s.years = 10;
    return s;
  }
};

// Builds the store at `path` (which must not exist): the full schema (init_db),
// then all rows in one transaction, committed. Own broadcaster id "100000001" is
// stored as TWITCH_BROADCASTER_ID. Sessions are not built.
void build_history_store(const std::filesystem::path& path, const HistoryStoreSize& size = {});

// The EventSub history of the store above: copy 0 is the one the store holds; each
// further copy adds every own stream's chat again under other notification ids,
// with a short payload (a channel with that much more EventSub history, without
// another gigabyte or three of notifications nothing reads). With `commit_often`
// it commits after each group of streams, so the write-ahead log stays small.
void insert_eventsub_history(store::Db& db, const HistoryStoreSize& size, int copy = 0, bool commit_often = false);

// A copy of the cached store of that size at `dest` (with no -wal or -shm file).
// The cache is built on first use.
void copy_history_store(const std::filesystem::path& dest, const HistoryStoreSize& size = {});

// The own broadcaster of the history store, and the id of its n-th own stream
// (0-based, oldest first).
inline constexpr const char* HISTORY_OWN_BROADCASTER = "100000001";
std::string history_own_stream_id(int n);

// One copy of the history store per process, with its sessions built once and
// committed, as every later rebuild finds them.
struct HistoryWithSessions {
  TempDir dir;
  std::filesystem::path path;
  HistoryWithSessions();
};
HistoryWithSessions& history_with_sessions();

}  // namespace corvane::test
