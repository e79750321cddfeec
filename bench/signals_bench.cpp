// Signals benchmarks: the keyword pass of a daily refresh (about 27 feeds of 50
// items each), one large feed parsed, one feed's items stored, and chat import on
// the three-year history store beside a raw SQLite insert of the same rows.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corvane/app/cli.h"
#include "corvane/signals/chat_import.h"
#include "corvane/signals/feed_parser.h"
#include "corvane/signals/keywords.h"
#include "corvane/signals/rss_feeds.h"
#include "corvane/store/connect.h"
#include "corvane/store/init_db.h"
#include "corvane/store/json.h"
#include "corvane/store/sessions.h"
#include "history_years.h"
#include "support/fresh_store.h"
#include "support/history_store.h"
#include "support/temp_dir.h"

namespace {

using nlohmann::json;

const char* const kTitles[] = {
    "「スプラトゥーン3」の大型アップデートが配信開始 - GameWatch",
    "ホロライブ所属VTuberがMinecraftで大型企画を開催、参加者は100人規模に",
    "Elden Ring Nightreign gets a surprise co-op update - Example Games",
    "新作ゲーム『星のカービィ』最新作の発売日が決定。予約受付もスタート",
    "Steamで“誰でも簡単に遊べるパズルを実現できる”新作が話題に - 4Gamer.net",
};
const char* const kBodies[] = {
    "<p>任天堂は本日、Nintendo Switch向け&amp;新作の<b>詳細</b>を公開した。&nbsp;配信は来月から。</p>",
    "&lt;div&gt;Twitch and YouTube streamers joined the event&lt;/div&gt; with 12,500 viewers at peak.",
    "人気ストリーマーが実況配信で新記録を達成。視聴者数は過去最高を更新した。",
};

std::vector<std::string> refresh_texts(std::size_t items) {
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < items; ++i) {
    texts.push_back(fmt::format("{} #{}", kTitles[i % std::size(kTitles)], i % 97));
    texts.push_back(kBodies[i % std::size(kBodies)]);
  }
  return texts;
}

std::string feed_xml(std::size_t items) {
  std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?><rss version="2.0"><channel><title>Feed</title>)";
  for (std::size_t i = 0; i < items; ++i) {
    xml += fmt::format(
        "<item><title>{}</title><link>https://news.example/{}</link><pubDate>Tue, 02 Jan 2024 03:04:05 "
        "+0900</pubDate><description><![CDATA[{}]]></description></item>",
        kTitles[i % std::size(kTitles)], i, kBodies[i % std::size(kBodies)]);
  }
  return xml + "</channel></rss>";
}

void BM_ExtractKeywordsOfADailyRefresh(benchmark::State& state) {
  const std::vector<std::string> texts = refresh_texts(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(corvane::signals::extract_keywords(texts));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ExtractKeywordsOfADailyRefresh)->Arg(1350)->Unit(benchmark::kMillisecond);

void BM_KeywordsPerItem(benchmark::State& state) {
  // As stored items take them: one call per item.
  const std::vector<std::string> texts = refresh_texts(1350);
  for (auto _ : state) {
    for (std::size_t i = 0; i + 1 < texts.size(); i += 2) {
      benchmark::DoNotOptimize(corvane::signals::extract_keywords({texts[i], texts[i + 1]}, 8));
    }
  }
  state.SetItemsProcessed(state.iterations() * 1350);
}
BENCHMARK(BM_KeywordsPerItem)->Unit(benchmark::kMillisecond);

void BM_ParseFeed(benchmark::State& state) {
  const std::string xml = feed_xml(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(corvane::signals::parse_rss_items(xml));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(xml.size()));
}
BENCHMARK(BM_ParseFeed)->Arg(50)->Arg(2000)->Unit(benchmark::kMillisecond);

void BM_StoreFeedItems(benchmark::State& state) {
  corvane::test::FreshStore store;
  const std::vector<json> items = corvane::signals::parse_rss_items(feed_xml(50));
  for (auto _ : state) benchmark::DoNotOptimize(corvane::signals::store_rss_items(store.db(), "rss:ign_jp", items));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(items.size()));
}
BENCHMARK(BM_StoreFeedItems)->Unit(benchmark::kMillisecond);

// ---- chat import on the history store -------------------------------------------------

namespace store = corvane::store;
namespace test = corvane::test;

// Copies of the history store brought to this build's schema with their sessions
// built: one the importer writes, one the raw baseline writes and one the import
// command writes, so each grows only by its own rows (and the command finds no
// backlog of unlinked chat that the bulk imports left). Each is made when a run
// first asks for it, so a filtered run copies only the stores it writes.
struct ChatStores {
  test::TempDir dir;
  std::filesystem::path prepared(const char* name) {
    const std::filesystem::path path = dir / name;
    if (!std::filesystem::exists(path)) {
      corvane::bench::copy_bench_history(path);
      store::Db db = store::connect(path);
      store::init_db(db);
      store::sync_stream_sessions(db);
      db.commit();
    }
    return path;
  }
  std::filesystem::path import_path() { return prepared("import.sqlite"); }
  std::filesystem::path raw_path() { return prepared("raw.sqlite"); }
  std::filesystem::path command_path() { return prepared("command.sqlite"); }
};

ChatStores& chat_stores() {
  static ChatStores stores;
  return stores;
}

// One chat export row as the comment viewer writes it, in the n-th file.
struct ChatRow {
  std::string user_id, user_login, display_name, body, sent_at;
};

ChatRow chat_row(int file, int i) {
  const int user = (i * 13 + file) % 400;
  return {fmt::format("u{}", user), fmt::format("login{}", user), fmt::format("なまえ{}", user),
          fmt::format("ファイル{}の{}番目のコメントです、今日も配信ありがとう！", file, i),
          fmt::format("2024-12-{:02}T{:02}:{:02}:{:02}+00:00", 1 + file % 28, i / 3600 % 24, i / 60 % 60, i % 60)};
}

std::string chat_csv(int file, int rows) {
  std::string csv = "user_id,username,display_name,text,timestamp\n";
  for (int i = 0; i < rows; ++i) {
    const ChatRow row = chat_row(file, i);
    csv += fmt::format("{},{},{},{},{}\n", row.user_id, row.user_login, row.display_name, row.body, row.sent_at);
  }
  return csv;
}

// import_chat_file of a CSV export with range(0) rows; every pass a new file.
void BM_ChatImport(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  store::Db db = store::connect(chat_stores().import_path());
  test::TempDir files;
  static int file = 0;  // repetitions import new files too
  std::int64_t stored = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto path = files / fmt::format("chat-{}.csv", ++file);
    test::write_file(path, chat_csv(file, rows));
    state.ResumeTiming();
    stored += corvane::signals::import_chat_file(db, path);
  }
  state.SetItemsProcessed(stored);
}
BENCHMARK(BM_ChatImport)->Arg(20000)->Unit(benchmark::kMillisecond)->Iterations(6)->UseRealTime();

// The reference: the same rows (ids of the same form and spread, the same values)
// inserted through one prepared statement in one transaction, nothing else.
// range(1): the connection's page cache in KiB (0 keeps SQLite's default).
void BM_RawChatInsert(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  store::Db db = store::connect(chat_stores().raw_path());
  if (state.range(1) > 0) db.exec_script(fmt::format("PRAGMA cache_size = -{}", state.range(1)));
  sqlite3* handle = db.handle();
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(handle,
                     "INSERT OR IGNORE INTO chat_messages (id, stream_id, platform, user_id, user_login,"
                     " display_name, body, sent_at, is_first_message, is_mod, is_sub, badges_json, emotes_json,"
                     " source_type, source_name, raw_json) VALUES (?, NULL, 'twitch', ?, ?, ?, ?, ?, 0, 0, 0,"
                     " '[]', '[]', 'import', 'import:chat_csv', ?)",
                     -1, &insert, nullptr);
  static int file = 1000;  // both runs write the same store: new ids every pass
  std::int64_t stored = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ++file;
    std::vector<std::pair<ChatRow, std::string>> prepared;
    prepared.reserve(static_cast<std::size_t>(rows));
    for (int i = 0; i < rows; ++i) {
      ChatRow row = chat_row(file, i);
      std::string raw = store::json_dumps(nlohmann::json{{"display_name", row.display_name},
                                                         {"text", row.body},
                                                         {"timestamp", row.sent_at},
                                                         {"user_id", row.user_id},
                                                         {"username", row.user_login}});
      prepared.emplace_back(std::move(row), std::move(raw));
    }
    std::vector<std::string> ids;
    ids.reserve(prepared.size());
    for (int i = 0; i < rows; ++i) {
      std::uint64_t h = (static_cast<std::uint64_t>(file) << 32 | static_cast<std::uint64_t>(i)) * 0x9E3779B97F4A7C15ULL;
      h ^= h >> 29;
      ids.push_back(fmt::format("chat_{:016x}{:04x}", h * 0xBF58476D1CE4E5B9ULL, i & 0xffff));
    }
    state.ResumeTiming();
    sqlite3_exec(handle, "BEGIN", nullptr, nullptr, nullptr);
    for (int i = 0; i < rows; ++i) {
      const auto& [row, raw] = prepared[static_cast<std::size_t>(i)];
      sqlite3_bind_text(insert, 1, ids[static_cast<std::size_t>(i)].c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(insert, 2, row.user_id.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(insert, 3, row.user_login.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(insert, 4, row.display_name.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(insert, 5, row.body.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(insert, 6, row.sent_at.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(insert, 7, raw.c_str(), -1, SQLITE_STATIC);
      sqlite3_step(insert);
      stored += sqlite3_changes(handle);
      sqlite3_reset(insert);
    }
    sqlite3_exec(handle, "COMMIT", nullptr, nullptr, nullptr);
  }
  sqlite3_finalize(insert);
  state.SetItemsProcessed(stored);
}
BENCHMARK(BM_RawChatInsert)->Args({20000, 0})->Args({20000, 88000})->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();

// What one `ingest chat-file` costs around its import: opening the store for
// writing, the counters before, the chat link, the readiness summary after. A
// one-message file, so the figure is the fixed cost; `config set` beside it is
// the cost of opening the store for writing alone.
int run_quietly(const std::vector<std::string>& args) {
  std::ostringstream out;
  std::streambuf* saved = std::cout.rdbuf(out.rdbuf());
  const int code = corvane::app::run(corvane::app::build_parser(), args);
  std::cout.rdbuf(saved);
  return code;
}

void BM_IngestChatFileCommand(benchmark::State& state) {
  const std::string db = chat_stores().command_path().string();
  test::TempDir files;
  int file = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto path = files / fmt::format("one-{}.csv", ++file);
    test::write_file(path, chat_csv(5000 + file, 1));
    state.ResumeTiming();
    benchmark::DoNotOptimize(run_quietly({"--db", db, "ingest", "chat-file", path.string()}));
  }
}
BENCHMARK(BM_IngestChatFileCommand)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_ConfigSetCommand(benchmark::State& state) {
  const std::string db = chat_stores().command_path().string();
  for (auto _ : state) benchmark::DoNotOptimize(run_quietly({"--db", db, "config", "set", "BENCH_NOTE", "x"}));
}
BENCHMARK(BM_ConfigSetCommand)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
