// Signals benchmarks: the keyword pass of a daily refresh (about 27 feeds of 50
// items each), one large feed parsed, one feed's items stored, and chat import on
// the three-year history store beside a raw SQLite insert of the same rows: an
// export of 20,000 messages a second apart, and real chat (200,000 messages, twenty
// in each second, in no order, without ids) as JSON and CSV with the import's peak
// memory.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <random>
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
#include "corvane/store/timeutil.h"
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
// writing, the counters before, the chat link (with the rebuild of the session it
// links to), the readiness summary after. A one-message file, so the figure is the
// fixed cost; `config set` beside it is
// the cost of opening the store for writing alone.
int run_quietly(const std::vector<std::string>& args) {
  std::ostringstream out;
  std::streambuf* saved = std::cout.rdbuf(out.rdbuf());
  const int code = corvane::app::run(corvane::app::build_parser(), args);
  std::cout.rdbuf(saved);
  return code;
}

// The n-th file's one message, sent a minute into the newest own stream (the chat a
// streamer imports after a stream): it links, and its session is rebuilt, on
// either store alike.
std::string newest_stream_chat_csv(int file) {
  const ChatRow row = chat_row(5000 + file, 0);
  const std::string sent = store::utc_iso(
      store::from_epoch_seconds(static_cast<double>(corvane::bench::newest_own_stream_start_epoch() + 60 + file)));
  return fmt::format("user_id,username,display_name,text,timestamp\n{},{},{},{},{}\n", row.user_id, row.user_login,
                     row.display_name, row.body, sent);
}

void BM_IngestChatFileCommand(benchmark::State& state) {
  const std::string db = chat_stores().command_path().string();
  test::TempDir files;
  int file = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto path = files / fmt::format("one-{}.csv", ++file);
    test::write_file(path, newest_stream_chat_csv(file));
    state.ResumeTiming();
    benchmark::DoNotOptimize(run_quietly({"--db", db, "ingest", "chat-file", path.string()}));
  }
}
BENCHMARK(BM_IngestChatFileCommand)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

void BM_ConfigSetCommand(benchmark::State& state) {
  const std::string db = chat_stores().command_path().string();
  for (auto _ : state) benchmark::DoNotOptimize(run_quietly({"--db", db, "config", "set", "BENCH_NOTE", "x"}));
}
BENCHMARK(BM_ConfigSetCommand)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

// ---- real chat -------------------------------------------------------------------------

// Real chat: many messages in one second, from a few thousand viewers, the short
// ones ("草", "888") sent by many at once and now and then twice by one viewer; the
// comment viewer's export lists them in no particular order and without ids.
constexpr int kRealChatMessages = 200000;
constexpr int kRealChatPerSecond = 20;

struct RealChatMessage {
  std::string user_id, user_login, display_name, body, sent_at;
};

std::vector<RealChatMessage> real_chat(int file) {
  static const char* const kShort[] = {"草", "888888", "www", "こんばんは！", "おつかれさまでした", "それはそう",
                                       "GG", "えぐい", "かわいい", "ナイス！"};
  std::mt19937_64 random(static_cast<std::uint64_t>(file) * 7919 + 17);
  std::vector<RealChatMessage> out;
  out.reserve(kRealChatMessages);
  // Each file is a stream of its own day, so every pass imports new chat.
  const std::int64_t start = 1735988400 + static_cast<std::int64_t>(file) * 86400;  // 20:00 JST
  for (int i = 0; i < kRealChatMessages; ++i) {
    const int user = static_cast<int>(random() % 3000);
    const std::int64_t second = start + i / kRealChatPerSecond;
    std::string body = random() % 10 < 3 ? std::string(kShort[random() % std::size(kShort)])
                                         : fmt::format("コメント{}", i);
    out.push_back({fmt::format("{}", 40000000 + user), fmt::format("viewer{}", user), fmt::format("なまえ{}", user),
                   std::move(body),
                   store::isoformat(store::from_epoch_micros(second * 1000000, 9 * 3600))});
  }
  std::shuffle(out.begin(), out.end(), random);
  return out;
}

std::string real_chat_json(const std::vector<RealChatMessage>& messages) {
  json list = json::array();
  for (const auto& m : messages) {
    list.push_back({{"userId", m.user_id}, {"username", m.user_login}, {"displayName", m.display_name},
                    {"text", m.body}, {"timestamp", m.sent_at}, {"platform", "twitch"}});
  }
  return store::json_dumps(json{{"messages", std::move(list)}});
}

std::string csv_field(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string out = "\"";
  for (char c : text) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

std::string real_chat_csv(const std::vector<RealChatMessage>& messages) {
  std::string csv = "user_id,username,display_name,text,timestamp\n";
  for (const auto& m : messages) {
    csv += fmt::format("{},{},{},{},{}\n", m.user_id, m.user_login, m.display_name, csv_field(m.body), m.sent_at);
  }
  return csv;
}

std::string real_chat_file(int form, const std::vector<RealChatMessage>& messages) {
  return form == 0 ? real_chat_json(messages) : real_chat_csv(messages);
}
const char* real_chat_extension(int form) { return form == 0 ? "json" : "csv"; }

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The import of a real-chat file beside its reference: the very rows it stored,
// read back in the order it stored them, inserted by one prepared statement in one
// transaction into a twin of the store (same table, indexes and triggers). The
// counter ratio_vs_raw is the import's speed over the reference's (target 0.8).
// range(0): 0 JSON, 1 CSV.
void BM_RealChatImport(benchmark::State& state) {
  const int form = static_cast<int>(state.range(0));
  store::Db db = store::connect(chat_stores().import_path());
  store::Db raw = store::connect(chat_stores().raw_path());
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(raw.handle(),
                     "INSERT OR IGNORE INTO chat_messages (id, stream_id, platform, user_id, user_login, display_name,"
                     " body, sent_at, is_first_message, is_mod, is_sub, badges_json, emotes_json, source_type,"
                     " source_name, raw_json) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                     -1, &insert, nullptr);
  test::TempDir files;
  static int file = 100;
  double import_seconds = 0;
  double raw_seconds = 0;
  std::int64_t stored = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto path = files / fmt::format("real-chat-{}.{}", ++file, real_chat_extension(form));
    test::write_file(path, real_chat_file(form, real_chat(file)));
    const std::int64_t last = db.query_value("SELECT ifnull(max(rowid), 0) FROM chat_messages").as_int();
    state.ResumeTiming();
    auto started = std::chrono::steady_clock::now();
    const std::int64_t count = corvane::signals::import_chat_file(db, path);
    import_seconds += seconds_since(started);
    state.PauseTiming();
    stored += count;
    std::vector<std::vector<store::Value>> rows;
    db.each("SELECT id, stream_id, platform, user_id, user_login, display_name, body, sent_at, is_first_message,"
            " is_mod, is_sub, badges_json, emotes_json, source_type, source_name, raw_json FROM chat_messages"
            " WHERE rowid > ? ORDER BY rowid",
            {last}, [&](const store::Row& row) {
              std::vector<store::Value> values;
              for (int c = 0; c < 16; ++c) values.push_back(row[c]);
              rows.push_back(std::move(values));
            });
    started = std::chrono::steady_clock::now();
    sqlite3_exec(raw.handle(), "BEGIN", nullptr, nullptr, nullptr);
    for (const auto& values : rows) {
      for (int c = 0; c < 16; ++c) {
        const store::Value& v = values[static_cast<std::size_t>(c)];
        if (v.is_text()) {
          sqlite3_bind_text(insert, c + 1, v.as_text().c_str(), static_cast<int>(v.as_text().size()), SQLITE_STATIC);
        } else if (v.is_integer()) {
          sqlite3_bind_int64(insert, c + 1, v.as_int());
        } else {
          sqlite3_bind_null(insert, c + 1);
        }
      }
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_exec(raw.handle(), "COMMIT", nullptr, nullptr, nullptr);
    raw_seconds += seconds_since(started);
    state.ResumeTiming();
  }
  sqlite3_finalize(insert);
  state.SetItemsProcessed(stored);
  state.counters["import_rows_per_s"] = static_cast<double>(stored) / import_seconds;
  state.counters["raw_rows_per_s"] = static_cast<double>(stored) / raw_seconds;
  state.counters["ratio_vs_raw"] = raw_seconds / import_seconds;
}
BENCHMARK(BM_RealChatImport)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// Runs the program (argv[0] a path) with standard output to /dev/null and prints its
// peak resident size in KiB; 1 when it could not start or did not end well. Run from
// a small process (this executable started again with --peak-rss-of): a program
// started straight from this large one counts this one's size as its own peak.
int print_peak_rss_of(char* const* argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int started = posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (started != 0) return 1;
  int status = 0;
  struct rusage usage {};
  if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
  std::cout << usage.ru_maxrss << std::endl;
  return 0;
}

// The peak resident size, in KiB, of the program started with these arguments, or -1.
std::int64_t peak_rss_kib(const std::vector<std::string>& args) {
  char buffer[PATH_MAX] = {};
  const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (length <= 0) return -1;
  std::vector<std::string> all = {std::string(buffer, static_cast<std::size_t>(length)), "--peak-rss-of"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : all) argv.push_back(arg.data());
  argv.push_back(nullptr);
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  pid_t pid = 0;
  const int started = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  std::string out;
  char chunk[256];
  for (ssize_t n; started == 0 && (n = ::read(pipe_fds[0], chunk, sizeof chunk)) > 0;) {
    out.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  if (started != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || out.empty()) return -1;
  return std::stoll(out);
}

// Peak memory of `corvane ingest chat-file` on a real-chat file, as a streamer runs
// it (the command with its chat link and readiness summary), beside the limit of
// four times the file's size plus 64 MB.
void BM_RealChatImportPeakMemory(benchmark::State& state) {
  const int form = static_cast<int>(state.range(0));
  const std::string db = chat_stores().import_path().string();
  const std::string program = (std::filesystem::path(CORVANE_BINARY_DIR) / "corvane").string();
  test::TempDir files;
  static int file = 500;
  double peak_mb = 0;
  double file_mb = 0;
  for (auto _ : state) {
    const auto path = files / fmt::format("real-chat-{}.{}", ++file, real_chat_extension(form));
    const std::string text = real_chat_file(form, real_chat(file));
    test::write_file(path, text);
    file_mb = static_cast<double>(text.size()) / (1024.0 * 1024.0);
    const std::int64_t kib = peak_rss_kib({program, "--db", db, "ingest", "chat-file", path.string()});
    if (kib < 0) {
      state.SkipWithError("corvane ingest chat-file failed");
      break;
    }
    peak_mb = std::max(peak_mb, static_cast<double>(kib) / 1024.0);
  }
  state.counters["peak_rss_mb"] = peak_mb;
  state.counters["file_mb"] = file_mb;
  state.counters["limit_mb"] = 4 * file_mb + 64;
}
BENCHMARK(BM_RealChatImportPeakMemory)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string_view(argv[1]) == "--peak-rss-of") return print_peak_rss_of(argv + 2);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
