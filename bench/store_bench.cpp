// Store benchmarks. Pairs registered in kComparisons are printed as ratios after
// the run, so a figure against a reference stays visible in the output.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <sqlite3.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "corvane/store/connect.h"
#include "corvane/store/doctor.h"
#include "corvane/store/maintenance.h"
#include "corvane/store/fetch_runs.h"
#include "corvane/store/init_db.h"
#include "corvane/store/json.h"
#include "corvane/store/missing_data.h"
#include "corvane/store/quality.h"
#include "corvane/store/sessions.h"
#include "corvane/store/write_watch.h"
#include "support/fresh_store.h"
#include "support/history_store.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace {

using nlohmann::json;

// A record shaped like a stored proposal: nested lists and maps, Japanese text,
// floats and identifiers; about 30 KB of canonical text.
json proposal_record() {
  json evidence = json::array();
  for (int i = 0; i < 40; ++i) {
    evidence.push_back({{"type", i % 2 ? "stream_session" : "external_item"},
                        {"id", fmt::format("session_{:016x}", 0x9e3779b97f4a7c15ULL * static_cast<unsigned>(i + 1))},
                        {"note", fmt::format("第{}回の配信では平均視聴者数が{}人、チャットは1分あたり{:.2f}件でした。", i + 1,
                                             12 + i, 0.37 * i)},
                        {"score", 0.1 * i + 0.0123},
                        {"weight", 1.0 / (i + 3)}});
  }
  json steps = json::array();
  for (int i = 0; i < 30; ++i) {
    steps.push_back({{"minute", i * 5},
                     {"label", fmt::format("ステップ{}: 視聴者に質問を投げかける「今日のおすすめは？」", i)},
                     {"cues", json::array({"挨拶", "近況", "ゲーム紹介", "コメント読み"})},
                     {"expected_chat_rate", 0.25 * i + 1e-6}});
  }
  json cards = json::array();
  for (int i = 0; i < 25; ++i) {
    cards.push_back({{"topic", fmt::format("話題{}", i)},
                     {"question", "最近ハマっているゲームは何ですか？ \"一言\" でどうぞ\n"},
                     {"fit", {{"channel", 0.5 + i * 0.01}, {"interest", 0.75 - i * 0.02}}},
                     {"tags", json::array({"雑談", "ゲーム", "初見歓迎", "Vtuber"})}});
  }
  json scores = json::object();
  for (int i = 0; i < 60; ++i) scores[fmt::format("component_{:02d}", i)] = 0.001 * i * i + 0.5;
  return {{"id", "proposal_0123456789abcdef"},
          {"kind", "title"},
          {"role", "primary"},
          {"titles", json::array({"【初見歓迎】まったり雑談しながら新作ゲームを遊ぶ", "今日はみんなで作戦会議！"})},
          {"confidence", 0.73},
          {"data_quality", 0.5625},
          {"evidence", evidence},
          {"run_of_show", steps},
          {"conversation_cards", cards},
          {"score_components", scores},
          {"success_metrics", json::array({"avg_viewers", "chat_messages_per_minute", "first_15_min_avg"})},
          {"experiment", {{"format", "A/B"}, {"stop_rule", "視聴者数が基準の80%を下回ったら元に戻す"}, {"budget", 3}}},
          {"created_at", "2024-01-02T03:04:05+00:00"}};
}

const json& record() {
  static const json r = proposal_record();
  return r;
}

void BM_JsonDumps(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = corvane::store::json_dumps(record());
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_JsonDumps);

void BM_NlohmannDump(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = record().dump();
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_NlohmannDump);

void BM_JsonLoads(benchmark::State& state) {
  std::string text = corvane::store::json_dumps(record());
  for (auto _ : state) benchmark::DoNotOptimize(corvane::store::json_loads(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonLoads);

void BM_NlohmannParse(benchmark::State& state) {
  std::string text = corvane::store::json_dumps(record());
  for (auto _ : state) benchmark::DoNotOptimize(json::parse(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannParse);

// --- store connection ---------------------------------------------------------------

// One registry cycle as a collector runs it: a missing-data report, a fetch run
// started and finished; three commits.
void BM_MissingFetchCycle(benchmark::State& state) {
  corvane::test::FreshStore store;
  corvane::store::Db& db = store.db();
  std::int64_t i = 0;
  for (auto _ : state) {
    const std::string name = fmt::format("bench_item_{}", i++ % 64);
    corvane::store::upsert_missing(db, name, "why", i % 2 ? "twitch_helix" : "", "timeout");
    const std::string run = corvane::store::start_fetch_run(db, "twitch_followers");
    corvane::store::finish_fetch_run(db, run, "ok", 3);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MissingFetchCycle);

// A raw SQLite connection with the store's pragmas on its own file.
struct RawStore {
  corvane::test::TempDir dir;
  sqlite3* db = nullptr;
  sqlite3_stmt* insert = nullptr;
  RawStore() {
    sqlite3_open((dir / "raw.sqlite").c_str(), &db);
    sqlite3_exec(db,
                 "PRAGMA foreign_keys = ON; PRAGMA busy_timeout = 30000; PRAGMA journal_mode = WAL;"
                 "CREATE TABLE t (id TEXT PRIMARY KEY, name TEXT NOT NULL, n INTEGER, at TEXT)",
                 nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO t (id, name, n, at) VALUES (?, ?, ?, ?)", -1, &insert, nullptr);
  }
  ~RawStore() {
    sqlite3_finalize(insert);
    sqlite3_close(db);
  }
  void insert_row(std::int64_t i) {
    const std::string id = fmt::format("raw_{:016x}", i);
    sqlite3_bind_text(insert, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
    sqlite3_bind_text(insert, 2, "twitch_followers", -1, SQLITE_STATIC);
    sqlite3_bind_int64(insert, 3, i);
    sqlite3_bind_text(insert, 4, "2024-05-01T10:00:00+00:00", -1, SQLITE_STATIC);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
};

// The floor of any committed write: one bound single-row insert, committed alone.
void BM_RawBoundInsert(benchmark::State& state) {
  RawStore raw;
  std::int64_t i = 0;
  for (auto _ : state) raw.insert_row(i++);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawBoundInsert);

// Wrapper overhead without the commit: bound inserts inside one transaction,
// through Db and on the raw connection.
void BM_DbInsertInTransaction(benchmark::State& state) {
  corvane::test::TempDir dir;
  corvane::store::Db db = corvane::store::connect(dir / "db.sqlite");
  db.exec_script("CREATE TABLE t (id TEXT PRIMARY KEY, name TEXT NOT NULL, n INTEGER, at TEXT)");
  std::int64_t i = 0;
  for (auto _ : state) {
    db.execute("INSERT INTO t (id, name, n, at) VALUES (?, ?, ?, ?)",
               {fmt::format("raw_{:016x}", i), "twitch_followers", i, "2024-05-01T10:00:00+00:00"});
    if (++i % 10000 == 0) db.commit();
  }
  db.commit();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DbInsertInTransaction);

void BM_RawInsertInTransaction(benchmark::State& state) {
  RawStore raw;
  sqlite3_exec(raw.db, "BEGIN", nullptr, nullptr, nullptr);
  std::int64_t i = 0;
  for (auto _ : state) {
    raw.insert_row(i);
    if (++i % 10000 == 0) sqlite3_exec(raw.db, "COMMIT; BEGIN", nullptr, nullptr, nullptr);
  }
  sqlite3_exec(raw.db, "COMMIT", nullptr, nullptr, nullptr);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawInsertInTransaction);

// --- content-quality rules -----------------------------------------------------------

// 10,000 outside titles as the feeds, X and Twitch give them: Japanese, English and
// mixed, with brackets, full-width marks, announcements, stream events and
// aggregator suffixes, from a fixed seed.
struct TitleSample {
  std::string title;
  std::string source_name;
  std::string category;
};

const std::vector<TitleSample>& quality_titles() {
  static const std::vector<TitleSample> titles = [] {
    const std::vector<std::string> subjects = {
        "エルデンリング", "Elden Ring", "ストリートファイター6", "Apex Legends", "原神", "ゼルダの伝説 ティアーズ オブ ザ キングダム",
        "Final Fantasy VII Rebirth", "スプラトゥーン3", "VALORANT", "モンスターハンターワイルズ", "Minecraft", "ポケモン",
        "League of Legends", "崩壊：スターレイル", "Baldur's Gate 3", "龍が如く8", "ＰＳ５", "ｹﾞｰﾑ実況"};
    const std::vector<std::string> forms = {
        "{}の新DLCを発表", "「{}」最新アップデートを公開", "【速報】{}、大型アップデート配信開始 - 4Gamer",
        "{} patch notes and balance changes", "{}が本日発売！", "{} ウォッチパーティー", "{}公式生放送 #12",
        "『{}』発売日決定 - YouTube", "{}からのお知らせ！", "Today's stream: {}", "{} playoffs day 2",
        "{}について開発担当者に聞いてみた", "{}　新情報まとめ（PC/PS5）", "{} - live reaction and chat check",
        "{}は今週のセールで1000円ぽっきり", "{}: everything we know so far", "{}を遊ぶ【初見歓迎】", "{}"};
    const std::vector<std::string> sources = {"rss:4gamer", "rss:google_news_game", "twitch_streams", "x_news:jp",
                                              "rss:automaton", "twitch_top_streams", "x_trends:jp", "rss:ign_jp"};
    const std::vector<std::string> categories = {"game_news", "game_culture", "audience", "", "internet_culture"};
    std::vector<TitleSample> out;
    std::uint64_t seed = 0x2545F4914F6CDD1DULL;
    auto next = [&seed] {
      seed ^= seed << 13;
      seed ^= seed >> 7;
      seed ^= seed << 17;
      return seed;
    };
    for (int i = 0; i < 10000; ++i) {
      const std::string& form = forms[next() % forms.size()];
      const std::string& subject = subjects[next() % subjects.size()];
      out.push_back({fmt::format(fmt::runtime(form), subject), sources[next() % sources.size()],
                     categories[next() % categories.size()]});
    }
    return out;
  }();
  return titles;
}

// All eight quality flags of each title.
void BM_ClassifyTitles10k(benchmark::State& state) {
  const auto& titles = quality_titles();
  for (auto _ : state) {
    int flagged = 0;
    for (const TitleSample& t : titles) {
      const auto flags = corvane::store::title_quality(t.title, t.source_name, t.category);
      flagged += flags.low_information || flags.generic_announcement || flags.other_stream_title ||
                 flags.other_stream_event;
    }
    benchmark::DoNotOptimize(flagged);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(titles.size()));
}
BENCHMARK(BM_ClassifyTitles10k)->Unit(benchmark::kMillisecond);

// The whole actionability test, as signal selection runs it over stored items.
void BM_ActionableItems10k(benchmark::State& state) {
  std::vector<json> items;
  for (const TitleSample& t : quality_titles()) {
    items.push_back({{"title", t.title}, {"source_name", t.source_name}, {"category", t.category}});
  }
  const json context = {{"watchlist_terms", {{{"term", "原神"}}, {{"term", "Apex"}}}}};
  for (auto _ : state) {
    int actionable = 0;
    for (const json& item : items) actionable += corvane::store::is_actionable_external_item(item, context);
    benchmark::DoNotOptimize(actionable);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(items.size()));
}
BENCHMARK(BM_ActionableItems10k)->Unit(benchmark::kMillisecond);

// --- database doctor and maintenance ------------------------------------------------

// A store with 200,000 EventSub chat messages: half already compacted to their raw
// event reference, half still holding the whole notification (about 700 bytes), every
// raw event stored. Built once and shared.
const corvane::test::FreshStore& chat_store() {
  static corvane::test::FreshStore* store = [] {
    auto* s = new corvane::test::FreshStore;
    corvane::store::Db& db = s->db();
    for (int i = 0; i < 200000; ++i) {
      const std::string event_id = fmt::format("{:08x}-0000-4000-8000-{:012x}", i, i * 7919);
      const json message = {
          {"metadata",
           {{"message_id", event_id},
            {"message_type", "notification"},
            {"message_timestamp", fmt::format("2024-05-01T10:{:02}:{:02}.123456789Z", i / 60 % 60, i % 60)},
            {"subscription_type", "channel.chat.message"},
            {"subscription_version", "1"}}},
          {"payload",
           {{"subscription", {{"id", "f1c2a387-161a-49f9-a165-0f21d7a4e1c4"}, {"type", "channel.chat.message"}}},
            {"event",
             {{"broadcaster_user_id", "1971641"},
              {"chatter_user_id", fmt::format("{}", 4145994 + i % 500)},
              {"chatter_user_login", fmt::format("viewer_{}", i % 500)},
              {"message_id", fmt::format("cc106a89-1814-919d-454c-{:012x}", i)},
              {"message", {{"text", "こんばんは！今日の配信も楽しみにしてました"}, {"fragments", json::array()}}},
              {"badges", json::array({{{"set_id", "subscriber"}, {"id", "12"}}})}}}}}};
      const std::string chat_id = fmt::format("chat_{:016x}", i);
      db.execute(
          "INSERT INTO eventsub_events (id, subscription_type, event_id, payload_json, source_type, source_name,"
          " received_at, projection_status) VALUES (?, 'channel.chat.message', ?, ?, 'auto', 'twitch_eventsub', 'x',"
          " 'applied')",
          {fmt::format("evt_{:016x}", i), event_id, corvane::store::json_dumps(message)});
      const std::string raw = i % 2 ? corvane::store::json_dumps(message)
                                    : corvane::store::json_dumps({{"chat_message_id", chat_id},
                                                                  {"eventsub_event_id", event_id},
                                                                  {"raw_event_stored", true},
                                                                  {"subscription_type", "channel.chat.message"}});
      db.execute(
          "INSERT INTO chat_messages (id, platform, body, sent_at, source_type, source_name, raw_json)"
          " VALUES (?, 'twitch', 'hi', ?, 'auto', 'twitch_eventsub', ?)",
          {chat_id, fmt::format("2024-05-01T10:{:02}:{:02}+00:00", i / 60 % 60, i % 60), raw});
    }
    db.commit();
    return s;
  }();
  return *store;
}

// Every doctor check over the chat store; its floor is SQLite's own integrity check.
void BM_DoctorChatStore(benchmark::State& state) {
  corvane::store::Db db = chat_store().connect(true);
  for (auto _ : state) benchmark::DoNotOptimize(corvane::store::db_doctor(db));
}
BENCHMARK(BM_DoctorChatStore)->Unit(benchmark::kMillisecond);

void BM_IntegrityCheckChatStore(benchmark::State& state) {
  corvane::store::Db db = chat_store().connect(true);
  for (auto _ : state) benchmark::DoNotOptimize(db.query_value("PRAGMA integrity_check"));
}
BENCHMARK(BM_IntegrityCheckChatStore)->Unit(benchmark::kMillisecond);

// The command line's default compaction preview: the 5,000 oldest eligible rows.
void BM_CompactionPreviewChatStore(benchmark::State& state) {
  corvane::store::Db db = chat_store().connect(true);
  for (auto _ : state) benchmark::DoNotOptimize(corvane::store::compact_eventsub_chat_raw(db, false, 5000));
}
BENCHMARK(BM_CompactionPreviewChatStore)->Unit(benchmark::kMillisecond);
// --- stream sessions on a three-year store ----------------------------------------

using corvane::test::history_with_sessions;

// The rebuild of every own session (what each schema application runs), rolled
// back after each pass so every pass sees the same store.
void BM_SyncAllSessions(benchmark::State& state) {
  corvane::store::Db db = corvane::store::connect(history_with_sessions().path);
  std::int64_t written = 0;
  for (auto _ : state) {
    written = corvane::store::rebuild_all_stream_sessions(db);
    state.PauseTiming();
    db.rollback();
    state.ResumeTiming();
  }
  state.counters["sessions"] = static_cast<double>(written);
}
BENCHMARK(BM_SyncAllSessions)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// What the upkeep (sync_stream_sessions without ids) costs: with nothing due, and
// after one new chat message of one stream.
void BM_SessionUpkeep(benchmark::State& state) {
  corvane::store::Db db = corvane::store::connect(history_with_sessions().path);
  corvane::store::sync_stream_sessions(db);
  db.commit();
  const bool one_message = state.range(0) == 1;
  std::int64_t n = 0;
  for (auto _ : state) {
    if (one_message) {
      state.PauseTiming();
      db.execute(
          "INSERT INTO chat_messages (id, stream_id, platform, body, sent_at, source_type, source_name)"
          " VALUES (?, ?, 'twitch', 'hi', '2024-01-01T00:00:00+00:00', 'auto', 'twitch_eventsub')",
          {fmt::format("bench_chat_{}", n++), corvane::test::history_own_stream_id(500)});
      state.ResumeTiming();
    }
    corvane::store::sync_stream_sessions(db);
    state.PauseTiming();
    db.rollback();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SessionUpkeep)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The rebuild of one stream's session after a live sample, for a stream that has no
// snapshot in its first 15 minutes (so its opening context is looked up every time).
void BM_SyncOneSession(benchmark::State& state) {
  corvane::store::Db db = corvane::store::connect(history_with_sessions().path);
  const std::vector<std::string> ids{corvane::test::history_own_stream_id(772)};
  for (auto _ : state) {
    corvane::store::sync_stream_sessions(db, ids);
    state.PauseTiming();
    db.rollback();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SyncOneSession)->Unit(benchmark::kMillisecond);

// How long another connection's one-row writes wait while a rebuild that changes
// every session runs and commits: the writer writes and commits again and again
// until the rebuild is done; the figure is its longest wait. Argument 0: the
// rebuild runs in the caller's deferred transaction, so it holds the write lock
// only from its first write to the commit; 1: the caller holds the lock
// throughout (as schema application does).
void BM_WriterWaitDuringRebuild(benchmark::State& state) {
  corvane::store::Db db = corvane::store::connect(history_with_sessions().path);
  corvane::store::Db writer = corvane::store::connect(history_with_sessions().path);
  const bool immediate = state.range(0) == 1;
  double worst = 0.0;
  for (auto _ : state) {
    // Every session differs from what the rebuild computes, so it writes them all.
    db.execute("UPDATE stream_sessions SET viewer_coverage_status = 'stale'");
    db.commit();
    std::atomic<bool> started{false};
    std::atomic<bool> done{false};
    std::thread rebuild([&] {
      if (immediate) db.begin_immediate();
      started = true;
      corvane::store::sync_stream_sessions(db);
      db.commit();
      done = true;
    });
    while (!started) std::this_thread::yield();
    double longest = 0.0;
    std::int64_t n = 0;
    do {
      const auto t0 = std::chrono::steady_clock::now();
      writer.execute("INSERT OR REPLACE INTO settings (key, value, updated_at) VALUES ('BENCH_WRITER', ?, 'x')",
                     {corvane::store::Value(n++)});
      writer.commit();
      longest = std::max(longest,
                         std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    } while (!done);
    rebuild.join();
    worst = std::max(worst, longest);
    state.SetIterationTime(longest / 1000.0);
  }
  state.counters["worst_ms"] = worst;
}
BENCHMARK(BM_WriterWaitDuringRebuild)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// --- schema application on a three-year store --------------------------------------

// The 24-key experiment map of a proposal record, a few kilobytes of text.
json experiment_map(const json& response) {
  json cards = json::array();
  for (std::size_t i = 0; i < 8; ++i) cards.push_back(response["conversation_cards"][i]);
  return {{"focus", response["focus"]},
          {"experiment_format", "open_question"},
          {"hypothesis", "冒頭で質問を一つ投げると最初の15分のチャットが増える"},
          {"experiment", response["experiment"]},
          {"stream_title", response["titles"][0]},
          {"opening_15min", json::array({"挨拶と近況", "今日の質問", "ゲーム開始"})},
          {"run_of_show", response["run_of_show"]},
          {"talk_flow", cards},
          {"viewer_question", "最近ハマっているゲームは何ですか？"},
          {"stop_rule", "視聴者数が基準の80%を下回ったら元に戻す"},
          {"comparison_baseline", "直近5回の同カテゴリ配信"},
          {"target_reaction", "質問への回答が10件以上"},
          {"success_metrics", response["success_metrics"]},
          {"role", "primary"},
          {"candidate_lane", "daily_talk"},
          {"target_category", "Just Chatting"},
          {"target_category_id", "509658"},
          {"target_category_source", "channel_snapshot"},
          {"semantic_interpretation", nullptr},
          {"why_actionable_for_channel", "雑談枠の冒頭が弱いため"},
          {"semantic_risk", nullptr},
          {"execution_readiness", "ready"},
          {"semantic_review_source", "rules"},
          {"inferred_context", {{"category", "Just Chatting"}, {"weekday", 3}, {"start_hour", 21}}}};
}

// The history store with what strategy work and the shorts pipeline leave over
// three years: about three proposals a day (each with its full record as
// response_json and its experiment map; one in ten without a focus), an outcome
// with a learning note for most own streams, and the short candidates of every
// archive video. Sessions are built by a first application, as every store a
// command opens has had one.
struct AppliedHistory {
  corvane::test::TempDir dir;
  std::filesystem::path path = dir / "corvane.sqlite";
  explicit AppliedHistory(const corvane::test::HistoryStoreSize& size) {
    corvane::test::copy_history_store(path, size);
    corvane::store::Db db = corvane::store::connect(path);
    json response = record();
    const int proposals = 1100 * size.years;
    const int outcomes = 300 * size.years;
    const int candidates = size.own_streams * 20;
    for (int i = 0; i < proposals; ++i) {
      const std::string id = fmt::format("proposal_{:016x}", 0x51ed2701ULL * static_cast<unsigned>(i + 1));
      response["id"] = id;
      response["focus"] = fmt::format("焦点{}", i % 40);
      json experiment = experiment_map(response);
      if (i % 10 == 0) experiment["focus"] = nullptr;
      db.execute(
          "INSERT INTO proposals (id, proposal_date, kind, title, ai_provider, source_type, source_name, "
          "created_at, response_json, experiment_json, status) VALUES (?, ?, 'title', ?, 'rules', 'auto', 'rules', "
          "?, ?, ?, 'accepted')",
          {id, fmt::format("2023-{:02d}-{:02d}", 1 + i % 12, 1 + i % 28), fmt::format("提案{}", i),
           "2023-01-01T00:00:00+00:00", corvane::store::json_dumps(response),
           corvane::store::json_dumps(experiment)});
      if (i < outcomes) {
        const std::string outcome = fmt::format("outcome_{:016x}", 0x3c6ef372ULL * static_cast<unsigned>(i + 1));
        db.execute(
            "INSERT INTO outcomes (id, proposal_id, stream_id, effect, effectiveness_score, recorded_at, "
            "source_type, calc_json) VALUES (?, ?, ?, 'positive', 0.2, '2026-01-01T00:00:00+00:00', 'auto', "
            "'{\"baseline\":{\"sample_count\":5}}')",
            {outcome, id, corvane::test::history_own_stream_id(i)});
        db.execute(
            "INSERT INTO learning_notes (id, note_date, scope, note, source_proposal_id, source_outcome_id, "
            "weight, created_at) VALUES (?, '2026-01-01', 'outcome', 'note', ?, ?, 1.0, "
            "'2026-01-01T00:00:00+00:00')",
            {fmt::format("learn_{:016x}", 0x9b05688cULL * static_cast<unsigned>(i + 1)), id, outcome});
      }
    }
    // Twenty short candidates per archive video, each with its evidence record;
    // one in fifty stopped by the transcript-quality gate.
    json evidence = {{"chat_peak", {{"messages", 42}, {"window_seconds", 30}}},
                     {"signals", record()["score_components"]},
                     {"transcript_preview", "今日はみんなで作戦会議！最近ハマっているゲームは何ですか？"}};
    for (int i = 0; i < candidates; ++i) {
      json e = evidence;
      if (i % 50 == 0) {
        e["speech_transcription_error"] = {{"error", "Transcript quality gate failed: repetition"},
                                           {"retryable", false},
                                           {"retry_block_reason", "manual_review_required"}};
      }
      db.execute(
          "INSERT INTO short_candidates (id, twitch_video_id, source_kind, start_offset_seconds, "
          "end_offset_seconds, score, title, evidence_json, data_quality, created_at, updated_at) "
          "VALUES (?, ?, 'chat_peak', ?, ?, 0.5, '名場面', ?, 'ok', '2025-01-01T00:00:00+00:00', "
          "'2025-01-01T00:00:00+00:00')",
          {fmt::format("candidate_{:016x}", 0x2545f491ULL * static_cast<unsigned>(i + 1)),
           fmt::format("video_{}", i / 20), (i % 20) * 60, (i % 20) * 60 + 45, corvane::store::json_dumps(e)});
    }
    db.commit();
    corvane::store::init_db(db);
  }
};

AppliedHistory& applied_history() {
  static AppliedHistory store{corvane::test::HistoryStoreSize{}};
  return store;
}

AppliedHistory& applied_ten_years() {
  static AppliedHistory store{corvane::test::HistoryStoreSize::ten_years()};
  return store;
}

// What every writing command pays on opening the store: the whole application on
// a store that is already current.
void BM_SecondInitDb(benchmark::State& state) {
  corvane::store::Db db = corvane::store::connect(applied_history().path);
  for (auto _ : state) corvane::store::init_db(db);
}
// CPU: of the whole process, since the session rebuild reads on several threads.
BENCHMARK(BM_SecondInitDb)->Unit(benchmark::kMillisecond)->MinTime(2.0)->MeasureProcessCPUTime()->UseRealTime();

// What each finishing step costs on its own: one pass of the steps, each timed and
// run in turn without reading ahead (schema application starts the large reads of
// the repairs and the rebuild together), in an exclusive transaction rolled back.
void BM_InitDbStepTimes(benchmark::State& state) {
  corvane::store::Db db = corvane::store::connect(applied_history().path);
  for (auto _ : state) {
    const corvane::store::TableWriteWatch watch(db);  // as schema application watches
    db.begin_exclusive();
    for (const auto& step : corvane::store::schema_finishing_steps()) {
      const auto start = std::chrono::steady_clock::now();
      step.run(db);
      const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
      std::printf("  step %-40s %8.2f ms\n", std::string(step.name).c_str(), took.count());
    }
    db.rollback();
  }
}
BENCHMARK(BM_InitDbStepTimes)->Iterations(1)->Unit(benchmark::kMillisecond);

// --- commands as a user runs them -----------------------------------------------

// One run of the built `corvane` binary: its wall time and the CPU time it used
// (all its threads), from wait4.
struct CommandRun {
  double wall_ms = 0.0;
  double cpu_ms = 0.0;
  int exit_code = -1;
};

pid_t spawn_corvane(const std::vector<std::string>& args) {
  const std::string program = corvane::test::corvane_binary().string();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

CommandRun finish(pid_t pid, std::chrono::steady_clock::time_point start) {
  CommandRun run;
  int status = 0;
  rusage usage{};
  if (pid > 0 && wait4(pid, &status, 0, &usage) == pid) {
    run.wall_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    run.cpu_ms = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
                 (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  return run;
}

CommandRun run_corvane(const std::vector<std::string>& args) {
  const auto start = std::chrono::steady_clock::now();
  return finish(spawn_corvane(args), start);
}

// Medians of wall and CPU time over `runs` runs.
CommandRun median_run(const std::vector<std::string>& args, int runs = 15) {
  std::vector<double> wall, cpu;
  int failed = 0;
  for (int i = 0; i < runs; ++i) {
    const CommandRun r = run_corvane(args);
    wall.push_back(r.wall_ms);
    cpu.push_back(r.cpu_ms);
    failed += r.exit_code != 0;
  }
  std::sort(wall.begin(), wall.end());
  std::sort(cpu.begin(), cpu.end());
  return {wall[wall.size() / 2], cpu[cpu.size() / 2], failed};
}

// Processes that keep cores busy until the scope ends.
class BusyProcesses {
 public:
  explicit BusyProcesses(int n) {
    for (int i = 0; i < n; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        std::uint64_t x = 0;
        for (;;) benchmark::DoNotOptimize(++x);
      }
      pids_.push_back(pid);
    }
  }
  ~BusyProcesses() {
    for (const pid_t pid : pids_) {
      if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
  }
  BusyProcesses(const BusyProcesses&) = delete;
  BusyProcesses& operator=(const BusyProcesses&) = delete;

 private:
  std::vector<pid_t> pids_;
};

// The longest another connection waits for the write lock while one `config set`
// runs: as long as the command holds it.
double lock_hold_ms(const std::filesystem::path& db_path) {
  corvane::store::Db probe = corvane::store::connect(db_path);
  std::atomic<bool> done{false};
  double longest = 0.0;
  std::thread command([&] {
    run_corvane({"--db", db_path.string(), "config", "set", "BENCH_LOCK_PROBE", "x"});
    done = true;
  });
  while (!done) {
    const auto t0 = std::chrono::steady_clock::now();
    probe.begin_immediate();
    probe.commit();
    longest = std::max(longest, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  command.join();
  return longest;
}

struct CommandFigures {
  double version_ms, init_ms, init_cpu_ms, get_ms, busy_init_ms, busy_init_cpu_ms, lock_ms;
  int concurrent_ok, concurrent_kept, failures;
};

// The figures the command line pays on a store of years of history, each printed
// beside its reference of the same run: `--version` for process start.
CommandFigures command_figures(const std::filesystem::path& db_path, const char* label) {
  CommandFigures f{};
  const std::string db = db_path.string();
  run_corvane({"--db", db, "config", "set", "BENCH_KEY", "value"});
  const CommandRun version = median_run({"--version"});
  const CommandRun init = median_run({"--db", db, "init"});
  const CommandRun get = median_run({"--db", db, "config", "get", "BENCH_KEY"});
  f.version_ms = version.wall_ms;
  f.init_ms = init.wall_ms;
  f.init_cpu_ms = init.cpu_ms;
  f.get_ms = get.wall_ms;
  f.failures = version.exit_code + init.exit_code + get.exit_code;
  {
    const BusyProcesses busy(8);
    const CommandRun loaded = median_run({"--db", db, "init"});
    f.busy_init_ms = loaded.wall_ms;
    f.busy_init_cpu_ms = loaded.cpu_ms;
    f.failures += loaded.exit_code;
  }
  std::vector<double> holds;
  for (int i = 0; i < 7; ++i) holds.push_back(lock_hold_ms(db_path));
  std::sort(holds.begin(), holds.end());
  f.lock_ms = holds[holds.size() / 2];

  // 200 writers at once, each its own key: every one must succeed and be kept.
  std::vector<std::pair<pid_t, std::chrono::steady_clock::time_point>> writers;
  for (int i = 0; i < 200; ++i) {
    writers.emplace_back(spawn_corvane({"--db", db, "config", "set", fmt::format("BENCH_CONCURRENT_{:03d}", i), "v"}),
                         std::chrono::steady_clock::now());
  }
  for (const auto& [pid, start] : writers) f.concurrent_ok += finish(pid, start).exit_code == 0;
  {
    corvane::store::Db check = corvane::store::connect(db_path, true);
    f.concurrent_kept = static_cast<int>(
        check.query_value("SELECT count(*) FROM settings WHERE key LIKE 'BENCH_CONCURRENT_%'").as_int());
  }

  std::printf("  [%s] --version (reference)            %8.2f ms wall, %8.2f ms CPU\n", label, f.version_ms,
              version.cpu_ms);
  std::printf("  [%s] second init                      %8.2f ms wall, %8.2f ms CPU   (target <= 30 ms wall, <= 60 ms CPU)\n",
              label, f.init_ms, f.init_cpu_ms);
  std::printf("  [%s] second init, 8 busy processes    %8.2f ms wall, %8.2f ms CPU   (target <= 30 ms wall, <= 60 ms CPU)\n",
              label, f.busy_init_ms, f.busy_init_cpu_ms);
  std::printf("  [%s] config get                       %8.2f ms   (target <= 1.5 x %.2f + 10 = %.2f ms)\n", label,
              f.get_ms, f.version_ms, 1.5 * f.version_ms + 10.0);
  std::printf("  [%s] write lock held by config set    %8.2f ms   (target <= 20 ms)\n", label, f.lock_ms);
  std::printf("  [%s] 200 concurrent config set        %d succeeded, %d kept   (target 200, 200)\n", label,
              f.concurrent_ok, f.concurrent_kept);
  if (f.failures != 0) std::printf("  [%s] %d measured runs failed\n", label, f.failures);
  return f;
}

void BM_CommandFigures(benchmark::State& state) {
  for (auto _ : state) {
    const CommandFigures three = command_figures(applied_history().path, "3 years");
    const CommandFigures ten = command_figures(applied_ten_years().path, "10 years");
    std::printf("  growth from 3 to 10 years (target <= 1.5): second init %.2f, config get %.2f, lock hold %.2f,"
                " second init CPU %.2f\n",
                ten.init_ms / three.init_ms, ten.get_ms / three.get_ms, ten.lock_ms / three.lock_ms,
                ten.init_cpu_ms / three.init_cpu_ms);
  }
}
BENCHMARK(BM_CommandFigures)->Iterations(1)->Unit(benchmark::kMillisecond);

// (ours, reference): printed as ours / reference time, below 1 is faster.
const std::vector<std::pair<std::string, std::string>> kComparisons = {
    {"BM_JsonDumps", "BM_NlohmannDump"},
    {"BM_JsonLoads", "BM_NlohmannParse"},
    {"BM_MissingFetchCycle", "BM_RawBoundInsert"},
    {"BM_DbInsertInTransaction", "BM_RawInsertInTransaction"},
    {"BM_DoctorChatStore", "BM_IntegrityCheckChatStore"},
};

class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // The median of repetitions when there are several, else the single run.
    for (const auto& run : runs) {
      bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (median || (run.run_type == Run::RT_Iteration && !medians_.count(run.run_name.str()))) {
        times_[run.run_name.str()] = run.GetAdjustedRealTime();
        if (median) medians_.insert(run.run_name.str());
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  const std::map<std::string, double>& times() const { return times_; }

 private:
  std::map<std::string, double> times_;
  std::set<std::string> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const auto& [ours, reference] : kComparisons) {
    auto a = reporter.times().find(ours);
    auto b = reporter.times().find(reference);
    if (a == reporter.times().end() || b == reporter.times().end() || b->second <= 0) continue;
    std::printf("ratio %s / %s = %.2f\n", ours.c_str(), reference.c_str(), a->second / b->second);
  }
  benchmark::Shutdown();
  return 0;
}
