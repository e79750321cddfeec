// The chat window compares message times as SQLite's unixepoch() reads them; the
// rebuild computes the common shapes itself and must agree with SQLite on every
// text, including the ones it hands back to SQLite.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <random>

#include "corvane/store/session_reads.h"
#include "support/fresh_store.h"

namespace corvane::store {
namespace {

std::optional<std::int64_t> sqlite_says(Db& db, const std::string& text) {
  return db.query_value("SELECT unixepoch(?)", {Value(text)}).int_or_null();
}

TEST(SessionUnixEpoch, AgreesWithSqlite) {
  test::FreshStore store;
  Db& db = store.db();
  detail::UnixEpochReader reader(db);
  const std::vector<std::string> texts = {
      "2024-05-01T20:00:00+00:00", "2024-05-01T20:00:00Z", "2024-05-01 20:00:00", "2024-05-01T20:00:00",
      "2024-05-01T20:00:59.9996Z", "2024-05-01T20:00:59.9994Z", "2024-05-01T20:00:59.123456789+09:00",
      "2024-05-01T20:00:00-05:30", "2024-05-01T20:00:00+14:00", "2024-05-01T20:00:00+15:00",
      "2024-05-01T20:00:00z", "2024-05-01T20:00:00.Z", "2024-02-29T12:00:00", "2023-02-29T12:00:00",
      "2024-02-30T00:00:00", "2024-04-31T00:00:00", "2024-05-01T24:00:00", "2024-05-01T23:60:00",
      "0099-05-01T20:00:00", "1960-05-01T20:00:00.5", "1969-12-31T23:59:59.9995Z", "2024-05-01T20:00",
      "2024-05-01", " 2024-05-01T20:00:00", "2024-05-01T20:00:00 ", "2024-05-01T20:00:00+0900",
      "2024-05-01T20:00:00+09", "2024-05-01TT20:00:00", "2460432.5", "", "soon", "2024-13-01T00:00:00",
      "9999-12-31T23:59:59.999Z", "2024-05-01T20:00:00.000000000000000001Z",
  };
  for (const auto& text : texts) EXPECT_EQ(reader(text), sqlite_says(db, text)) << '"' << text << '"';

  // A sweep over three years with fractions and offsets.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 5000; ++i) {
    const std::int64_t epoch = 1640000000 + static_cast<std::int64_t>(rng() % 94608000);
    const std::time_t t = epoch;
    std::tm tm{};
    gmtime_r(&t, &tm);
    std::string text = fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                   i % 2 ? 'T' : ' ', tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (i % 3) text += fmt::format(".{:0{}}", rng() % 1000000, 6 - i % 4);
    static const char* const zones[] = {"", "Z", "+00:00", "+09:00", "-07:00", "+05:45"};
    text += zones[i % 6];
    ASSERT_EQ(reader(text), sqlite_says(db, text)) << text;
  }
}

}  // namespace
}  // namespace corvane::store
